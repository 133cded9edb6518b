#include "api/ClientServices.h"

#include "api/ClientStatus.h"
#include "api/ClientThread.h"
#include "api/ResponseTablePublisher.h"
#include "api/SharedMemInt.h"
#include "events/SignalHandler.h"
#include "events/TimerEvent.h"
#include "http/UserInteractSvr.h"
#include "protocol/KestrumClientMsgHandler.h"
#include "protocol/URLCache.h"
#include "support/DebugLog.h"
#include "support/Settings.h"
#include "transport/ClientReliableUDPSocket.h"

#include <csignal>
#include <event2/event.h>
#include <memory>

const char kListenPortRecordName[] = "KestrumClientListenPort";

namespace
{

// How often the publication looks at the record: while another live client
// publishes, often enough that this one takes the record over well within a
// caller's five look-ups (400 ms from the first to the last), so a host that
// starts as the publisher goes finds this client's port and starts no client
// of its own; otherwise (publishing, or the record not to be had) at the pace
// of the stop poll.
const long kWaitingPollMicroseconds = 50000;
const long kPollMicroseconds = 500000;

// The local API port, the record it goes into, and the sign-in that waits for
// it: a client whose port is not the published one serves nobody, so it stays
// silent towards the server until it publishes. Its poll publishes once
// another client has withdrawn its own, publishes afresh should the record
// lose its name (removed by another program) while this client publishes, and
// opens the record again when it could not be opened (something else stood
// under its names for a moment, no descriptor was free), as this process's
// callers leave a running client alone. Owns the record and its poll timer;
// client thread only.
class CPortPublication
{
public:
    CPortPublication(event_base* base, unsigned short port, CUDPClientMsgHandler* handler)
        : m_pBase(base), m_pRecord(OpenRecord()), m_nPort(port), m_pHandler(handler)
    {
    }

    // Publishes the port if it can (the sign-in starts with it) and starts
    // the poll.
    void Start()
    {
        if (!m_pRecord->IsOpen())
            DebugLog("The listen-port record could not be opened; port %d waits until it can be\n",
                     static_cast<int>(m_nPort));
        else if (!Publish())
            DebugLog("Another client publishes its port, port %d waits until it is withdrawn\n",
                     static_cast<int>(m_nPort));
        ArmPoll();
    }

    // Withdraws the port at the end of the loop; the poll ends. The table
    // goes first, so that no host answers from it once the port is gone.
    void Withdraw()
    {
        m_pPoll.reset();
        if (m_pTable != nullptr)
            m_pTable->Withdraw();
        m_pRecord->Write(0);
    }

    // The response table that goes with the port (not owned; null: none).
    void SetTable(CResponseTablePublisher* table) { m_pTable = table; }

    // arg is the CPortPublication.
    static void PollCallback(void* arg)
    {
        CPortPublication* self = static_cast<CPortPublication*>(arg);
        if (self != nullptr)
            self->Poll();
    }

private:
    static std::unique_ptr<CSharedMemInt> OpenRecord()
    {
        return std::unique_ptr<CSharedMemInt>(
            new CSharedMemInt(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false));
    }

    // Publishes the port, and with it the response table unless asked not
    // to (the caller then publishes it with PublishTable, after its log line);
    // the first success starts the sign-in. True when the port is the
    // published one.
    bool Publish(bool bWithTable = true)
    {
        if (!m_pRecord->Write(m_nPort))
            return false;
        if (bWithTable)
            PublishTable();
        if (!m_bStarted)
        {
            m_bStarted = true;
            m_pHandler->Start();
        }
        return true;
    }

    void Poll()
    {
        if (m_pRecord->IsPublisher())
        {
            if (m_pRecord->IsStillNamed())
                return;
            if (m_pTable != nullptr)
                m_pTable->Withdraw();
            m_pRecord->Write(0);
            m_pRecord = OpenRecord();
            // The line goes out with the port, the table after it.
            if (Publish(false))
            {
                DebugLog("The listen-port record lost its name; port %d published afresh\n",
                         static_cast<int>(m_nPort));
                PublishTable();
            }
        }
        else if (!m_pRecord->IsOpen())
        {
            m_pRecord = OpenRecord();
            if (m_pRecord->IsOpen())
            {
                const bool bFirst = !m_bStarted;
                if (Publish(false))
                {
                    DebugLog(bFirst ? "The listen-port record is open now; port %d published, signing in\n"
                                    : "The listen-port record is open now; port %d published\n",
                             static_cast<int>(m_nPort));
                    PublishTable();
                }
                else
                    DebugLog("The listen-port record is open now; another client publishes its port, port "
                             "%d waits until it is withdrawn\n",
                             static_cast<int>(m_nPort));
            }
        }
        // While another live client publishes, nothing is tried: reading the
        // record costs one question to the system, a claim several.
        else if (m_pRecord->Read() == 0)
        {
            const bool bFirst = !m_bStarted;
            if (Publish(false))
            {
                DebugLog(bFirst ? "Published port %d now that the other client withdrew its own; signing in\n"
                                : "Published port %d now that the other client withdrew its own\n",
                         static_cast<int>(m_nPort));
                PublishTable();
            }
        }
        ArmPoll();
    }

    // The table lives beside the record the port went into: machine-wide
    // when that is the machine-wide record, else this user's.
    void PublishTable()
    {
        if (m_pTable == nullptr || m_pTable->IsPublished())
            return;
        const bool bMachineWide =
            m_pRecord->GetObjectName() == CSharedMemInt::GlobalName(kListenPortRecordName);
        m_pTable->Publish(bMachineWide);
    }

    // (Re)makes the poll timer when the pace it needs has changed. Called
    // from the poll itself too: freeing the timer whose callback runs is
    // safe on the loop's own thread, and nothing touches it after the call.
    void ArmPoll()
    {
        const long microseconds =
            m_pRecord->IsOpen() && !m_pRecord->IsPublisher() ? kWaitingPollMicroseconds : kPollMicroseconds;
        if (m_pPoll && microseconds == m_nPollMicroseconds)
            return;
        m_nPollMicroseconds = microseconds;
        timeval interval = {0, static_cast<decltype(timeval().tv_usec)>(microseconds)};
        m_pPoll.reset(new CTimerEvent(m_pBase, &interval, PollCallback, this, true));
    }

    event_base* m_pBase; // not owned
    std::unique_ptr<CSharedMemInt> m_pRecord;
    CResponseTablePublisher* m_pTable = nullptr; // not owned
    unsigned short m_nPort;
    CUDPClientMsgHandler* m_pHandler; // not owned
    bool m_bStarted = false;          // the handler was started
    std::unique_ptr<CTimerEvent> m_pPoll;
    long m_nPollMicroseconds = 0; // the pace m_pPoll was made with
};

} // namespace

void RunClientServices(event_base* base)
{
    if (base == nullptr)
        return;

    // Built in this order, destroyed in the reverse order; every pointer a
    // constructor receives refers to an object built earlier. The signal
    // handlers catch SIGINT and SIGTERM for this loop only while they live,
    // keeping the host's own choice for them (events/SignalHandler.h).
    std::unique_ptr<CSignalHandler> interruptHandler(new CSignalHandler(base, SIGINT));
    std::unique_ptr<CSignalHandler> terminationHandler(new CSignalHandler(base, SIGTERM));

    // The URL subscription handler owns the URL response cache store that the
    // local API server answers from.
    std::unique_ptr<CKestrumClientMsgHandler> handler(new CKestrumClientMsgHandler(base));
    std::unique_ptr<CUserInteractSvr> localApi(new CUserInteractSvr(base, 0, handler->GetURLCache()));
    // A server that bound nothing has no port to offer: publishing the last
    // port it tried would send every caller into the HTTP client's retries.
    // Nor does such a client sign in, as nobody could reach it: the thread
    // ends, and the next caller that finds no port starts a new one.
    if (!localApi->IsListening())
    {
        DebugLog("Local API is not listening, no port published\n");
        return;
    }
    std::unique_ptr<CClientReliableUDPSocket> socket(new CClientReliableUDPSocket(
        base, handler.get(), GetSettingServerHost(), CClientReliableUDPSocket::kServerPort));
    handler->SetSocket(socket.get());
    // "/Status" reads the handler and the socket; it goes before them.
    std::unique_ptr<CClientStatus> status(
        new CClientStatus(handler.get(), socket.get(), localApi->GetPort()));
    localApi->SetStatusSource(status.get());

    // The shared response table, from which hosts answer hits without the
    // local API; published with the port.
    std::unique_ptr<CResponseTablePublisher> table;
    if (GetSettingResponseTable())
        table.reset(new CResponseTablePublisher(handler->GetURLCache(), GetSettingResponseTableBytes(),
                                                localApi->GetPort()));
    status->SetResponseTable(table.get());

    // The protocol starts as soon as the port is published, before the loop
    // runs; whatever it sends at once goes out through the socket directly.
    // While another live client publishes, this one waits, silent towards the
    // server, and publishes and signs in once that one has withdrawn its port.
    std::unique_ptr<CPortPublication> publication(
        new CPortPublication(base, localApi->GetPort(), handler.get()));
    publication->SetTable(table.get());
    publication->Start();

    timeval interval = {0, 500000};
    std::unique_ptr<CTimerEvent> stopPoll(new CTimerEvent(base, &interval, PollStopFlag, base, true));

    event_base_dispatch(base);

    publication->Withdraw();

    stopPoll.reset();
    publication.reset();
    status->SetResponseTable(nullptr);
    table.reset();
    localApi->SetStatusSource(nullptr);
    status.reset();
    socket.reset();
    localApi.reset();
    handler.reset();
    // Last, with the port withdrawn and every service gone: a signal that
    // ended the loop goes on to the host's own disposition as each handler
    // goes (where the host left the default, the process ends by it here).
    terminationHandler.reset();
    interruptHandler.reset();
}
