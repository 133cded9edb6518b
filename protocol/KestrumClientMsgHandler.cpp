#include "protocol/KestrumClientMsgHandler.h"

#include "events/EasyTimerHolder.h"
#include "protocol/JsonText.h"
#include "support/DebugLog.h"
#include "transport/ClientReliableUDPSocket.h"
#include "transport/KwTxMessage.h"

#include <cstring>
#include <string>
#include <utility>

namespace
{

// The member of an object, or null when value is not an object.
const Json::Value& Member(const Json::Value& value, const char* name)
{
    // Never destroyed: the client loop may still run while the process's exit
    // destroys static objects (a host that stops us from an early exit handler).
    static const Json::Value* const s_pNull = new Json::Value();
    return value.isObject() ? value[name] : *s_pNull;
}

// A member read as text: a missing or null member is the empty text, a
// string or a boolean its text. Numbers, arrays and objects are refused.
bool ReadText(const Json::Value& value, std::string& out)
{
    if (value.isNull())
        out.clear();
    else if (value.isString() || value.isBool())
        out = value.asString();
    else
        return false;
    return true;
}

} // namespace

CKestrumClientMsgHandler::CKestrumClientMsgHandler(event_base* base)
    : CUDPClientMsgHandler(base), m_hSubscribeTimer(nullptr), m_pCache(new CURLCache(base))
{
}

CKestrumClientMsgHandler::~CKestrumClientMsgHandler()
{
    CancelTimer(&m_hSubscribeTimer);
    m_pCache.reset();
}

void CKestrumClientMsgHandler::Start()
{
    CUDPClientMsgHandler::Start();
}

void CKestrumClientMsgHandler::OnReset(const FSMEvent_t* ev)
{
    CUDPClientMsgHandler::OnReset(ev);
    m_pCache->ResetListed();
    m_bListPending = false;
    m_pushOrder.Reset();
}

void CKestrumClientMsgHandler::OnOnline(const FSMEvent_t*)
{
    DebugLog("CKestrumClientMsgHandler: Transit to online\n");
    CancelTimer(&m_hSubscribeTimer);
    m_hSubscribeTimer =
        AddTimer(g_nHeartbeatInterval, &CKestrumClientMsgHandler::SubscribeTimerCallback, this, false);
}

void CKestrumClientMsgHandler::OnOffline(const FSMEvent_t*)
{
    DebugLog("CKestrumClientMsgHandler: Transit to offline\n");
}

void CKestrumClientMsgHandler::SubscribeTimerCallback(void* arg)
{
    if (!arg)
        return;
    CKestrumClientMsgHandler* self = static_cast<CKestrumClientMsgHandler*>(arg);
    if (!self->IsOnline() || !self->m_pCache->HasUnlistedChanges())
        return;
    self->SendURLList();
}

Json::Value CKestrumClientMsgHandler::BuildURLSubReq(CURLCache& cache, unsigned* pLeftOut)
{
    Json::Value list;
    const unsigned count = cache.BuildURLList(list);

    // One datagram must hold the whole request: header, text, line feed and
    // zero byte. List the URLs that fit, in their usual order.
    static constexpr char kFrame[] = "{\"Cmd\":\"URLSubReq\",\"URLList\":[]}";
    const size_t limit = kMaxDatagram - KW_HEADER_SIZE - 2; // text without the line feed and the zero
    size_t length = sizeof(kFrame) - 1;
    Json::ArrayIndex fit = 0;
    if (pLeftOut != nullptr)
        *pLeftOut = 0;
    for (auto it = list.begin(), end = list.end(); it != end; ++it, ++fit)
    {
        const size_t element = CompactJsonLength(*it) + (fit > 0 ? 1 : 0);
        if (length + element > limit)
            break;
        length += element;
    }
    if (fit < count)
    {
        Json::Value kept;
        for (Json::ArrayIndex i = 0; i < fit; ++i)
            kept.append(list[i]);
        list = std::move(kept); // null when not even the first URL fits
        DebugLog("URLSubReq: %u of %u URLs left out: the list does not fit in one datagram of %u bytes\n",
                 count - fit, count, static_cast<unsigned>(kMaxDatagram));
        if (pLeftOut != nullptr)
            *pLeftOut = count - fit;
    }

    Json::Value request;
    request["Cmd"] = "URLSubReq";
    request["URLList"] = std::move(list);
    return request;
}

void CKestrumClientMsgHandler::SendURLList()
{
    unsigned leftOut = 0;
    const Json::Value request = BuildURLSubReq(*m_pCache, &leftOut);
    std::unique_ptr<CKwTxMessage> msg = MakeJsonMessage(request);
    if (msg && msg->GetSendLen() > kMaxDatagram)
    {
        DebugLog("URLSubReq of %u bytes not sent: larger than one datagram\n", msg->GetSendLen());
        return;
    }
    if (!m_pSocket || !msg)
        return;
    // Each list replaces the one before, so an older list still being
    // retransmitted must not reach the server after this one.
    const size_t ended = m_pSocket->DropPending(&CKestrumClientMsgHandler::IsURLSubReq);
    if (ended > 0)
        DebugLog("URLSubReq: retransmission of %u older list(s) ended\n", static_cast<unsigned>(ended));
    m_bListSent = true;
    m_nListSentTick = GetTicks();
    m_nListURLs = request["URLList"].size();
    m_nListLeftOut = leftOut;
    m_bListPending = true;
    m_wListSeq = static_cast<uint16_t>(msg->GetSeq());
    m_nListListing = m_pCache->GetListingCount();
    m_pSocket->SendReliable(std::move(msg));
}

void CKestrumClientMsgHandler::OnAcked(CKwTxMessage* msg)
{
    if (msg == nullptr || !m_bListPending || msg->GetSeq() != m_wListSeq || !IsURLSubReq(*msg))
        return;
    m_bListPending = false;
    m_pCache->ListingDelivered(m_nListListing);
}

bool CKestrumClientMsgHandler::IsURLSubReq(const CKwTxMessage& msg)
{
    // The writer orders members by name, so every request starts so.
    static const char kPrefix[] = "{\"Cmd\":\"URLSubReq\",";
    const size_t prefixLen = sizeof(kPrefix) - 1;
    return msg.GetType() == MSG_Json && msg.GetBuffer() != nullptr && msg.GetBufSize() >= prefixLen &&
           std::memcmp(msg.GetBuffer() + KW_HEADER_SIZE, kPrefix, prefixLen) == 0;
}

bool CKestrumClientMsgHandler::GetLastList(uint32_t& seconds, unsigned& listed, unsigned& leftOut) const
{
    m_threadChecker.Check();
    if (!m_bListSent)
        return false;
    seconds = GetTicks() - m_nListSentTick;
    listed = m_nListURLs;
    leftOut = m_nListLeftOut;
    return true;
}

void CKestrumClientMsgHandler::OnJsonMessage(CKwMessage* msg, const Json::Value& body)
{
    if (!body.isObject())
    {
        DebugLog("Ignored a JSON message whose body is not an object\n");
        return;
    }
    std::string cmd;
    if (!ReadText(body["Cmd"], cmd) || cmd != "URLSubResp")
        return;

    const Json::Value list = body["URLList"];
    if (!list.isNull() && !list.isArray())
    {
        DebugLog("Ignored a URLSubResp whose URLList is not an array\n");
        return;
    }
    ++m_nPushes;
    const Json::ArrayIndex n = list.size();
    for (Json::ArrayIndex i = 0; i < n; ++i)
    {
        if (!list[i].isObject())
        {
            DebugLog("Ignored URLSubResp element %u: it is not an object\n", static_cast<unsigned>(i));
            continue;
        }
        const Json::Value url = list[i]["URL"];
        std::string address, response;
        if (!(url.isNull() || url.isObject()) || !ReadText(Member(url, "Address"), address) ||
            !ReadText(Member(url, "Response"), response))
        {
            DebugLog("Ignored URLSubResp element %u: its URL, Address or Response is of the wrong kind\n",
                     static_cast<unsigned>(i));
            continue;
        }
        if (msg != nullptr && !address.empty() && m_pushOrder.IsLate(address, msg->GetSeq(), GetTicks()))
        {
            DebugLog("Ignored URLSubResp element %u: push %u came after a later push had set \"%s\"\n",
                     static_cast<unsigned>(i), static_cast<unsigned>(msg->GetSeq()), address.c_str());
            continue;
        }
        DebugLog("Set \"%s\" to \"%s\"\n", address.c_str(), response.c_str());
        if (m_pCache->SetResponse(address, response))
            ++m_nResponsesStored;
    }
}
