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

// The local API port and the record it goes into; a retry timer publishes it
// once another client has withdrawn its own. Client thread only.
class CPortPublication
{
public:
    CPortPublication(CSharedMemInt* record, unsigned short port) : m_pRecord(record), m_nPort(port) {}

    bool Publish() { return m_nPort != 0 && m_pRecord->Write(m_nPort); }

    // arg is the CPortPublication.
    static void RetryCallback(void* arg)
    {
        CPortPublication* self = static_cast<CPortPublication*>(arg);
        if (self == nullptr || self->m_pRecord->IsPublisher())
            return;
        if (self->Publish())
            DebugLog("Published port %d now that the other client withdrew its own\n",
                     static_cast<int>(self->m_nPort));
    }

private:
    CSharedMemInt* m_pRecord; // not owned
    unsigned short m_nPort;   // 0 when the local API is not listening
};

} // namespace

void RunClientServices(event_base* base)
{
    if (base == nullptr)
        return;

    // Built in this order, destroyed in the reverse order; every pointer a
    // constructor receives refers to an object built earlier.
    std::unique_ptr<CSignalHandler> interruptHandler(new CSignalHandler(base, SIGINT));
    std::unique_ptr<CSignalHandler> terminationHandler(new CSignalHandler(base, SIGTERM));

    // The URL subscription handler owns the URL response cache store that the
    // local API server answers from.
    std::unique_ptr<CKestrumClientMsgHandler> handler(new CKestrumClientMsgHandler(base));
    std::unique_ptr<CUserInteractSvr> localApi(new CUserInteractSvr(base, 0, handler->GetURLCache()));
    std::unique_ptr<CClientReliableUDPSocket> socket(new CClientReliableUDPSocket(
        base, handler.get(), GetSettingServerHost(), CClientReliableUDPSocket::kServerPort));
    handler->SetSocket(socket.get());
    // "/Status" reads the handler and the socket; it goes before them.
    std::unique_ptr<CClientStatus> status(
        new CClientStatus(handler.get(), socket.get(), localApi->GetPort()));
    localApi->SetStatusSource(status.get());

    // The protocol starts before the port is published and the loop runs;
    // whatever it sends at once goes out through the socket directly.
    handler->Start();

    std::unique_ptr<CSharedMemInt> record(
        new CSharedMemInt(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false));
    // A server that bound nothing has no port to offer: publishing the last
    // port it tried would send every caller into the HTTP client's retries.
    // While another live client publishes, this one waits and publishes once
    // that one has withdrawn its port.
    CPortPublication publication(record.get(), localApi->IsListening() ? localApi->GetPort() : 0);
    if (!localApi->IsListening())
        DebugLog("Local API is not listening, no port published\n");
    else if (!publication.Publish())
        DebugLog("Another client publishes its port, port %d waits until it is withdrawn\n",
                 static_cast<int>(localApi->GetPort()));

    timeval interval = {0, 500000};
    std::unique_ptr<CTimerEvent> stopPoll(new CTimerEvent(base, &interval, PollStopFlag, base, true));
    std::unique_ptr<CTimerEvent> publishRetry;
    if (localApi->IsListening() && !record->IsPublisher())
        publishRetry.reset(
            new CTimerEvent(base, &interval, CPortPublication::RetryCallback, &publication, true));

    event_base_dispatch(base);

    record->Write(0);

    publishRetry.reset();
    stopPoll.reset();
    record.reset();
    localApi->SetStatusSource(nullptr);
    status.reset();
    socket.reset();
    localApi.reset();
    handler.reset();
    terminationHandler.reset();
    interruptHandler.reset();
}
