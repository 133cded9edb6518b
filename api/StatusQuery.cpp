#include "api/StatusQuery.h"

#include "api/ClientServices.h"
#include "api/SharedMemInt.h"
#include "http/HTTPClient.h"
#include "platform/PlatformSocket.h"

#include <cstdint>
#include <cstdio>

namespace
{

const char kSuccessPrefix[] = "APIResult;00;";
const size_t kSuccessPrefixLength = sizeof(kSuccessPrefix) - 1;

} // namespace

StatusQuery_t QueryClientStatus(std::string& document, long timeoutMs)
{
    document.clear();
    int32_t port = 0;
    {
        CSharedMemInt record(SMS_GLOBAL_OR_LOCAL, kListenPortRecordName, false);
        port = record.Read();
    }
    if (port <= 0 || port > 65535)
        return STATUSQ_NoClient;
    char url[64];
    std::snprintf(url, sizeof(url), "http://127.0.0.1:%d/Status", static_cast<int>(port));
    // The client that answers runs in another process, so this one may not
    // have started its socket library yet (Windows); left started for the
    // rest of the process, as the exports leave it.
    if (!platform::StartSocketLibrary())
        return STATUSQ_NoClient;
    std::string reply;
    // One attempt: a client that refuses or drops the connection is not
    // there, and one that does not answer in time is hung or stopped.
    if (!HTTPGetOnceWithin(url, timeoutMs, &reply))
        return STATUSQ_TimedOut;
    if (reply.empty())
        return STATUSQ_NoClient;
    if (reply.compare(0, kSuccessPrefixLength, kSuccessPrefix) != 0)
        return STATUSQ_NotUnderstood;
    document = reply.substr(kSuccessPrefixLength);
    return STATUSQ_Answered;
}
