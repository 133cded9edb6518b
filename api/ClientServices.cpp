#include "api/ClientServices.h"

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

    // The protocol starts before the port is published and the loop runs;
    // whatever it sends at once goes out through the socket directly.
    handler->Start();

    std::unique_ptr<CSharedMemInt> record(
        new CSharedMemInt(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false));
    // A server that bound nothing has no port to offer: publishing the last
    // port it tried would send every caller into the HTTP client's retries.
    if (localApi->IsListening())
        record->Write(localApi->GetPort());
    else
        DebugLog("Local API is not listening, no port published\n");

    timeval interval = {0, 500000};
    std::unique_ptr<CTimerEvent> stopPoll(new CTimerEvent(base, &interval, PollStopFlag, base, true));

    event_base_dispatch(base);

    record->Write(0);

    stopPoll.reset();
    record.reset();
    socket.reset();
    localApi.reset();
    handler.reset();
    terminationHandler.reset();
    interruptHandler.reset();
}
