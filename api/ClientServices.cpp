#include "api/ClientServices.h"

#include "api/ClientStatus.h"
#include "api/ClientThread.h"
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

// The local API port, the record it goes into, and the sign-in that waits for
// it: a client whose port is not the published one serves nobody, so it stays
// silent towards the server until it publishes. A 500 ms poll publishes once
// another client has withdrawn its own, and publishes afresh should the record
// lose its name (removed by another program) while this client publishes, as
// this process's callers no longer restart a running client. Client thread only.
class CPortPublication
{
public:
    CPortPublication(std::unique_ptr<CSharedMemInt> record, unsigned short port,
                     CUDPClientMsgHandler* handler)
        : m_pRecord(std::move(record)), m_nPort(port), m_pHandler(handler)
    {
    }

    // Publishes the port; the first success starts the sign-in. True when
    // the port is the published one.
    bool Publish()
    {
        if (!m_pRecord->Write(m_nPort))
            return false;
        if (!m_bStarted)
        {
            m_bStarted = true;
            m_pHandler->Start();
        }
        return true;
    }

    // Withdraws the port at the end of the loop.
    void Withdraw() { m_pRecord->Write(0); }

    // arg is the CPortPublication.
    static void PollCallback(void* arg)
    {
        CPortPublication* self = static_cast<CPortPublication*>(arg);
        if (self != nullptr)
            self->Poll();
    }

private:
    void Poll()
    {
        if (m_pRecord->IsPublisher())
        {
            if (m_pRecord->IsStillNamed())
                return;
            m_pRecord->Write(0);
            m_pRecord.reset(new CSharedMemInt(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false));
            if (Publish())
                DebugLog("The listen-port record lost its name; port %d published afresh\n",
                         static_cast<int>(m_nPort));
            return;
        }
        const bool bFirst = !m_bStarted;
        if (Publish())
            DebugLog(bFirst ? "Published port %d now that the other client withdrew its own; signing in\n"
                            : "Published port %d now that the other client withdrew its own\n",
                     static_cast<int>(m_nPort));
    }

    std::unique_ptr<CSharedMemInt> m_pRecord;
    unsigned short m_nPort;
    CUDPClientMsgHandler* m_pHandler; // not owned
    bool m_bStarted = false;          // the handler was started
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

    // The protocol starts as soon as the port is published, before the loop
    // runs; whatever it sends at once goes out through the socket directly.
    // While another live client publishes, this one waits, silent towards the
    // server, and publishes and signs in once that one has withdrawn its port.
    std::unique_ptr<CPortPublication> publication(new CPortPublication(
        std::unique_ptr<CSharedMemInt>(new CSharedMemInt(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false)),
        localApi->GetPort(), handler.get()));
    if (!publication->Publish())
        DebugLog("Another client publishes its port, port %d waits until it is withdrawn\n",
                 static_cast<int>(localApi->GetPort()));

    timeval interval = {0, 500000};
    std::unique_ptr<CTimerEvent> stopPoll(new CTimerEvent(base, &interval, PollStopFlag, base, true));
    std::unique_ptr<CTimerEvent> publicationPoll(
        new CTimerEvent(base, &interval, CPortPublication::PollCallback, publication.get(), true));

    event_base_dispatch(base);

    publication->Withdraw();

    publicationPoll.reset();
    stopPoll.reset();
    publication.reset();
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
