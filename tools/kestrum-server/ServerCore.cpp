/*
 * Keeps the protocol state of the clients: sign-in challenges, sessions by remote address, and
 * pushes waiting for an acknowledgement. OnDatagram() checks, acknowledges and filters a message
 * before a handler sees it. PushPending() compares a session's URL list with the store and sends
 * what the client lacks; new lists, acknowledgements and store changes all lead there. OnTick()
 * repeats unanswered pushes and drops what has expired. The code takes no lock, so calls have to
 * come one at a time, and pushes are timed by the clock value last passed to OnDatagram() or
 * OnTick().
 */
#include "ServerCore.h"

#include "ResponseStore.h"
#include "ServerLog.h"

#include <algorithm>
#include <json/reader.h>
#include <json/writer.h>

namespace
{

// The position in the list is the type number, from 0 for a heartbeat to 8 for a JSON message, so
// the order must follow the wire types. A type from 9 up gives "unknown".
const char* TypeName(uint8_t type)
{
    static const char* const names[] = {"heartbeat",       "ack",         "GetRand",
                                        "GetRandReply",    "SigninReply", "SigninReject",
                                        "sign-in request", "sign-out",    "JSON message"};
    return type < sizeof names / sizeof names[0] ? names[type] : "unknown";
}

// Compact JSON text; bytes of strings are written as they are, so byte strings
// that are not UTF-8 reach the client unchanged.
std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Builds an empty message and cuts off its end, so that elements can be appended as ready text.
// The cut relies on URLList being written last, which holds because jsoncpp writes members in
// sorted order.
std::string PushPrefix()
{
    Json::Value empty(Json::objectValue);
    empty["Cmd"] = "URLSubResp";
    empty["URLList"] = Json::Value(Json::arrayValue);
    const std::string text = CompactJson(empty); // {"Cmd":"URLSubResp","URLList":[]}
    return text.substr(0, text.size() - 2);      // without "]}"
}

const std::string kPushSuffix = "]}\n";

} // namespace

// The first sequence number is drawn through the member, since the parameter has been moved from
// by then. For this m_fnRandom has to be declared before m_wNextSeq.
CServerCore::CServerCore(const CServerConfig& config, CResponseStore* pStore, IDatagramSink* pSink,
                         std::function<uint32_t()> fnRandom)
    : m_config(config), m_pStore(pStore), m_pSink(pSink), m_fnRandom(std::move(fnRandom)),
      m_wNextSeq(static_cast<uint16_t>(m_fnRandom())), m_dups(kDuplicateKeepMs, 100000)
{
}

CServerCore::~CServerCore() = default;

// Both parts stay in network byte order, 32 address bits above 16 port bits, so different senders
// get different keys. The key serves for lookup and is not turned back into an address.
uint64_t CServerCore::AddrKey(const sockaddr_in& addr)
{
    return (uint64_t(addr.sin_addr.s_addr) << 16) | addr.sin_port;
}

// Sends a message without a body and keeps no copy to repeat; a client that misses it has to ask
// again.
void CServerCore::SendShort(const CPeer& to, uint8_t type, uint32_t clientId, uint32_t typeData)
{
    wire::CWireMessage msg;
    msg.m_byType = type;
    msg.m_nClientId = clientId;
    msg.m_wServerId = m_config.m_wServerId;
    msg.m_wSeq = NextSeq();
    msg.m_nTypeData = typeData;
    m_pSink->SendDatagram(to, wire::EncodeDatagram(msg));
}

// The order of the checks matters. An acknowledgement is handled first and gets no answer; the
// session check comes before the server's own acknowledgement, so a client that is not signed in
// gets only a reject; the filter for repeats comes last before the handlers.
void CServerCore::OnDatagram(const uint8_t* pData, std::size_t nLen, const CPeer& from, int64_t nowMs)
{
    m_nNowMs = nowMs;
    const std::string addr = AddrText(from.m_remote);
    wire::CWireMessage msg;
    std::string why;
    if (!wire::DecodeClientDatagram(pData, nLen, &msg, &why))
    {
        ServerLog("refused a datagram from %s: %s", addr.c_str(), why.c_str());
        return;
    }
    if (msg.m_byType == wire::MSG_Ack)
    {
        OnAck(msg.m_wSeq, from);
        return;
    }

    const uint64_t key = AddrKey(from.m_remote);
    CSession* pSession = nullptr;
    const bool needsSession = msg.m_byType == wire::MSG_Heartbeat || msg.m_byType == wire::MSG_Signout ||
                              msg.m_byType == wire::MSG_Json;
    if (needsSession)
    {
        // The address, its current client id and this server's id must all match. After a new
        // sign-in from the same address, messages with the earlier id are rejected.
        auto it = m_mapSessions.find(key);
        if (it == m_mapSessions.end() || it->second->m_nClientId != msg.m_nClientId ||
            msg.m_wServerId != m_config.m_wServerId)
        {
            // The client believes it is signed in; the reject makes it sign in again.
            ServerLog("refused a %s from %s: client id %08X with server id %04X is not signed in here; "
                      "sent a sign-in reject",
                      TypeName(msg.m_byType), addr.c_str(), msg.m_nClientId, msg.m_wServerId);
            SendShort(from, wire::MSG_SigninReject, 0, 0);
            return;
        }
        pSession = it->second.get();
        // Also done for a repeated datagram, which shows just as well that the client is alive.
        // Later pushes use the new local side, while those already waiting keep the peer they were
        // first sent with.
        pSession->m_nLastHeardMs = nowMs;
        pSession->m_peer.m_local = from.m_local;
    }

    // This comes before the test for repeats: a client may be repeating because the first
    // acknowledgement got lost, and without another one it would go on.
    if (msg.m_bNeedsAck)
    {
        wire::CWireMessage ack;
        ack.m_byType = wire::MSG_Ack;
        ack.m_wSeq = msg.m_wSeq;
        m_pSink->SendDatagram(from, wire::EncodeDatagram(ack));
    }
    if (m_dups.IsDuplicate(from.m_remote.sin_addr.s_addr, from.m_remote.sin_port, msg.m_wSeq, nowMs))
    {
        ServerLog("dropped a repeated %s seq %u from %s", TypeName(msg.m_byType), msg.m_wSeq, addr.c_str());
        return;
    }

    switch (msg.m_byType)
    {
    case wire::MSG_GetRand:
        OnGetRand(from, nowMs);
        break;
    case wire::MSG_SigninReq:
        OnSigninReq(msg, from, nowMs);
        break;
    case wire::MSG_Heartbeat:
        ServerLog("heartbeat from client %08X at %s", pSession->m_nClientId, addr.c_str());
        // Set when a push was given up. The heartbeat shows that the client can be heard again, so
        // this is the moment to send what it lacks.
        if (pSession->m_bResync)
            PushPending(pSession);
        break;
    case wire::MSG_Signout:
        ServerLog("client %08X at %s signed out", pSession->m_nClientId, addr.c_str());
        // pSession points to freed memory after this call. The null reason avoids a second log
        // line.
        DropSession(key, nullptr);
        break;
    case wire::MSG_Json:
        OnJson(pSession, msg);
        break;
    default:
        break;
    }
}

// Takes a waiting push off the list and uses the freed slot. The number must be waiting at this
// very address, so the second acknowledgement of a repeated push finds nothing and is ignored.
void CServerCore::OnAck(uint16_t seq, const CPeer& from)
{
    auto it = m_mapPending.find({AddrKey(from.m_remote), seq});
    if (it == m_mapPending.end())
    {
        ServerLog("ignored an acknowledgement from %s of seq %u, which is not waiting for one",
                  AddrText(from.m_remote).c_str(), seq);
        return;
    }
    // Copied out because erase() destroys the entry.
    const uint64_t sessionKey = it->second.m_nSessionKey;
    const uint32_t clientId = it->second.m_nClientId;
    m_mapPending.erase(it);
    auto session = m_mapSessions.find(sessionKey);
    if (session == m_mapSessions.end() || session->second->m_nClientId != clientId)
        return;
    CSession* pSession = session->second.get();
    ServerLog("client %08X acknowledged push seq %u", clientId, seq);
    pSession->m_nLastHeardMs = m_nNowMs;
    if (pSession->m_nInFlight > 0)
        --pSession->m_nInFlight;
    // URLs that the in-flight limit held back can go out now.
    PushPending(pSession);
}

void CServerCore::OnGetRand(const CPeer& from, int64_t nowMs)
{
    const std::string addr = AddrText(from.m_remote);
    const uint64_t key = AddrKey(from.m_remote);
    // The limit bars new addresses only. An address that already has a challenge may replace it,
    // which does not enlarge the map.
    if (m_mapChallenges.size() >= kMaxChallenges && m_mapChallenges.count(key) == 0)
    {
        ServerLog("refused a GetRand from %s: %zu sign-ins are already waiting", addr.c_str(),
                  m_mapChallenges.size());
        return;
    }
    // The client may answer one heartbeat interval later and retry for a while.
    const int64_t lifetimeSec = 2 * std::max<int64_t>(60, m_config.m_nHeartbeatSec) + 60;
    // With a heartbeat of 30 s the lifetime is 2 * 60 + 60 = 180 s, with 300 s it is 660 s. A
    // second GetRand overwrites the random byte, and answers are judged by the new one from then
    // on.
    CChallenge& challenge = m_mapChallenges[key];
    challenge.m_byRandom = static_cast<uint8_t>(m_fnRandom());
    challenge.m_nExpiresMs = nowMs + lifetimeSec * 1000;
    // The random byte travels in the top byte of the field: 0x5A is sent as 0x5A000000.
    SendShort(from, wire::MSG_GetRandReply, 0, uint32_t(challenge.m_byRandom) << 24);
    ServerLog("sent a random challenge to %s", addr.c_str());
}

void CServerCore::OnSigninReq(const wire::CWireMessage& msg, const CPeer& from, int64_t nowMs)
{
    const std::string addr = AddrText(from.m_remote);
    const std::string& body = msg.m_strBody;
    // The shortest accepted body is two bytes, the answer and the closing zero, with an empty
    // machine id between them.
    if (body.size() < 2 || body.back() != '\0')
    {
        ServerLog("refused a sign-in request from %s: the body is not an answer and a machine id ending in a "
                  "zero byte; sent a sign-in reject",
                  addr.c_str());
        SendShort(from, wire::MSG_SigninReject, 0, 0);
        return;
    }
    const uint64_t key = AddrKey(from.m_remote);
    auto challenge = m_mapChallenges.find(key);
    if (challenge == m_mapChallenges.end() || challenge->second.m_nExpiresMs < nowMs)
    {
        ServerLog("refused a sign-in request from %s: no current challenge for this address; sent a sign-in "
                  "reject",
                  addr.c_str());
        SendShort(from, wire::MSG_SigninReject, 0, 0);
        return;
    }
    // The sum is cut to one byte: a random byte of 250 and an addend of 10 expect 4, not 260.
    const uint8_t expected = static_cast<uint8_t>(challenge->second.m_byRandom + m_config.m_byAddend);
    if (static_cast<uint8_t>(body[0]) != expected)
    {
        ServerLog("refused a sign-in request from %s: wrong answer to the challenge; sent a sign-in reject",
                  addr.c_str());
        SendShort(from, wire::MSG_SigninReject, 0, 0);
        return;
    }
    // The challenge stays until it expires: the client repeats an unanswered request.
    std::string machine = body.substr(1, body.size() - 2);
    // An inner zero byte ends the id early. Without one, find() gives npos and the text stays
    // whole.
    machine = machine.substr(0, machine.find('\0'));

    // An address has one session at most. Dropping the old one also removes its waiting pushes and
    // reports its list as gone before the new session takes the key.
    if (m_mapSessions.count(key) != 0)
        DropSession(key, "it signs in again");

    uint32_t clientId = 0;
    auto inUse = [this](uint32_t id)
    {
        for (const auto& entry : m_mapSessions)
            if (entry.second->m_nClientId == id)
                return true;
        return false;
    };
    // 0 is left out because rejects and challenges carry it. An id in use is drawn again, since
    // ids are what tells two sessions of one address apart.
    do
        clientId = m_fnRandom();
    while (clientId == 0 || inUse(clientId));

    auto session = std::make_unique<CSession>();
    session->m_nClientId = clientId;
    session->m_peer = from;
    session->m_nLastHeardMs = nowMs;
    m_mapSessions[key] = std::move(session);
    // Tells the client the interval by which OnTick() measures its silence. The new session lists
    // no URLs, so no push follows until a URLSubReq comes.
    SendShort(from, wire::MSG_SigninReply, clientId, m_config.m_nHeartbeatSec);
    ServerLog("client %08X signed in from %s, machine %s, heartbeat %u s", clientId, addr.c_str(),
              Printable(machine, 64).c_str(), m_config.m_nHeartbeatSec);
}

void CServerCore::OnJson(CSession* pSession, const wire::CWireMessage& msg)
{
    // The body is the JSON text, a line feed and a zero byte.
    const std::string text = msg.m_strBody.substr(0, msg.m_strBody.find('\0'));
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try
    {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    }
    catch (const std::exception&)
    {
        // The reader throws for nesting deeper than its limit.
        parsed = false;
    }
    if (!parsed || !root.isObject())
    {
        ServerLog("refused a JSON message from client %08X: not a JSON object", pSession->m_nClientId);
        return;
    }
    // The cast picks the const operator[], which gives null for a missing member where the other
    // one would add it to the object.
    const Json::Value& cmd = static_cast<const Json::Value&>(root)["Cmd"];
    if (!cmd.isString() || cmd.asString() != "URLSubReq")
    {
        ServerLog("ignored a JSON message from client %08X with command \"%s\"", pSession->m_nClientId,
                  cmd.isString() ? Printable(cmd.asString()).c_str() : "");
        return;
    }
    OnURLSubReq(pSession, root);
}

// The new list replaces the old one as a whole. A missing or null URLList counts as empty, and a
// URL named twice is kept once.
void CServerCore::OnURLSubReq(CSession* pSession, const Json::Value& root)
{
    const Json::Value& list = root["URLList"];
    if (!list.isNull() && !list.isArray())
    {
        ServerLog(
            "refused a URLSubReq from client %08X: URLList is neither a list nor null; the previous list "
            "stays",
            pSession->m_nClientId);
        return;
    }
    std::set<std::string> urls;
    std::size_t skipped = 0;
    for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i)
    {
        const Json::Value& element = list[i];
        if (!element.isObject() || !element["URL"].isString() || element["URL"].asString().empty())
        {
            ++skipped;
            continue;
        }
        urls.insert(element["URL"].asString());
    }
    if (skipped != 0)
        ServerLog("client %08X lists %zu URLs; skipped %zu elements without a URL text",
                  pSession->m_nClientId, urls.size(), skipped);
    else
        ServerLog("client %08X lists %zu URLs", pSession->m_nClientId, urls.size());

    // URLs that left the list are forgotten as sent, so a client that lists one again later gets
    // its response again. Those that stay keep their version and are not repeated. This needs the
    // new set, so it comes before the move.
    for (auto it = pSession->m_mapSent.begin(); it != pSession->m_mapSent.end();)
        it = urls.count(it->first) ? std::next(it) : pSession->m_mapSent.erase(it);
    pSession->m_setUrls = std::move(urls);
    ListsChanged();
    PushPending(pSession);
}

// Sends what the client has not been sent yet, packed into datagrams in URL order. m_mapSent holds
// the version last sent: with 7 there and 8 in the store the text goes out, with 8 in both it is
// skipped. A URL that was sent before and has no response now goes out with an empty text under
// kWithdrawn. At the in-flight limit the loop ends and leaves the remaining URLs unmarked, so a
// later call picks them up.
void CServerCore::PushPending(CSession* pSession)
{
    // Cleared at the start, because SendPush() below can set it again through GiveUp().
    pSession->m_bResync = false;
    uint64_t sessionKey = AddrKey(pSession->m_peer.m_remote);
    static const std::string prefix = PushPrefix();
    // What each push needs besides its elements; the 1 is the closing zero byte.
    const std::size_t fixed = wire::kHeaderLen + prefix.size() + kPushSuffix.size() + 1;

    std::vector<std::string> elements;
    std::vector<std::pair<std::string, uint64_t>> items;
    std::size_t size = fixed;
    for (const std::string& url : pSession->m_setUrls)
    {
        if (pSession->m_nInFlight >= kMaxInFlight)
            break;
        const CStoredResponse* pResponse = m_pStore->Find(url);
        auto sent = pSession->m_mapSent.find(url);
        std::string text;
        uint64_t version = kWithdrawn;
        if (pResponse != nullptr)
        {
            if (sent != pSession->m_mapSent.end() && sent->second == pResponse->m_nVersion)
                continue;
            text = pResponse->m_strText;
            version = pResponse->m_nVersion;
        }
        else if (sent == pSession->m_mapSent.end() || sent->second == kWithdrawn)
        {
            continue; // nothing to tell
        }
        Json::Value element;
        element["URL"]["Address"] = url;
        element["URL"]["Response"] = text;
        std::string encoded = CompactJson(element);
        // This element would not fit even alone. Recording its version as sent keeps the same text
        // from being tried and logged on each call, while a new version gets a new try.
        if (fixed + encoded.size() > wire::kMaxDatagram)
        {
            ServerLog("cannot push the response for \"%s\" to client %08X: %zu bytes do not fit one datagram",
                      Printable(url).c_str(), pSession->m_nClientId, text.size());
            pSession->m_mapSent[url] = version;
            continue;
        }
        // The 1 is the comma between elements: 100 and 200 bytes together make fixed + 301.
        const std::size_t grown = size + encoded.size() + (elements.empty() ? 0 : 1);
        if (grown > wire::kMaxDatagram)
        {
            // The full batch leaves first and the current element opens the next one. If that push
            // took the last slot, the element stays unsent and unmarked until a later call.
            SendPush(pSession, sessionKey, elements, std::move(items));
            elements.clear();
            // The vector was moved from, and clear() brings it back to a known empty state.
            items.clear();
            size = fixed;
            if (pSession->m_nInFlight >= kMaxInFlight)
                break;
        }
        size += encoded.size() + (elements.empty() ? 0 : 1);
        elements.push_back(std::move(encoded));
        items.emplace_back(url, version);
    }
    if (!elements.empty())
        SendPush(pSession, sessionKey, elements, std::move(items));
}

// Joins the elements into one message, registers it as waiting and sends it. The caller has
// checked the size and the in-flight limit; neither is tested here.
void CServerCore::SendPush(CSession* pSession, uint64_t sessionKey, const std::vector<std::string>& elements,
                           std::vector<std::pair<std::string, uint64_t>> items)
{
    static const std::string prefix = PushPrefix();
    std::string body = prefix;
    for (std::size_t i = 0; i < elements.size(); ++i)
    {
        if (i != 0)
            body.push_back(',');
        body += elements[i];
    }
    body += kPushSuffix;
    body.push_back('\0');

    wire::CWireMessage msg;
    msg.m_byType = wire::MSG_Json;
    msg.m_bNeedsAck = true;
    msg.m_nClientId = pSession->m_nClientId;
    msg.m_wServerId = m_config.m_wServerId;
    msg.m_wSeq = NextSeq();
    msg.m_strBody = std::move(body);

    auto key = std::make_pair(sessionKey, msg.m_wSeq);
    auto old = m_mapPending.find(key);
    if (old != m_mapPending.end())
    {
        // The sequence numbers went round while this one was still unanswered.
        GiveUp(old->second);
        m_mapPending.erase(old);
    }
    // Marked on sending and not on acknowledgement, so calls in the meantime do not push the same
    // version twice. It has to follow GiveUp() above, which could otherwise remove marks just
    // made.
    for (const auto& item : items)
        pSession->m_mapSent[item.first] = item.second;
    CPending& pending = m_mapPending[key];
    // The encoded bytes are kept, so each repeat has the same sequence number and one
    // acknowledgement settles them all.
    pending.m_strBytes = wire::EncodeDatagram(msg);
    pending.m_peer = pSession->m_peer;
    pending.m_nSessionKey = sessionKey;
    pending.m_nClientId = pSession->m_nClientId;
    pending.m_nSendCount = 1;
    pending.m_nLastSendMs = m_nNowMs;
    pending.m_vecItems = std::move(items);
    ++pSession->m_nInFlight;
    m_pSink->SendDatagram(pending.m_peer, pending.m_strBytes);
    ServerLog("pushed %zu responses to client %08X (seq %u, %zu bytes)", elements.size(),
              pSession->m_nClientId, msg.m_wSeq, pending.m_strBytes.size());
}

// Takes back what SendPush() noted in the session. The caller erases the entry in m_mapPending
// itself, and nothing is sent from here, since callers are walking that map or building a push. A
// session with another client id is left alone.
void CServerCore::GiveUp(const CPending& pending)
{
    auto session = m_mapSessions.find(pending.m_nSessionKey);
    if (session == m_mapSessions.end() || session->second->m_nClientId != pending.m_nClientId)
        return;
    CSession* pSession = session->second.get();
    // Not delivered: these responses are pushed again on the client's next sign of life.
    for (const auto& item : pending.m_vecItems)
    {
        auto sent = pSession->m_mapSent.find(item.first);
        // A mark with another version belongs to a later push and stays: if 7 is given up while 8
        // is under way, 8 remains marked.
        if (sent != pSession->m_mapSent.end() && sent->second == item.second)
            pSession->m_mapSent.erase(sent);
    }
    if (pSession->m_nInFlight > 0)
        --pSession->m_nInFlight;
    pSession->m_bResync = true;
}

void CServerCore::OnTick(int64_t nowMs)
{
    m_nNowMs = nowMs;
    for (auto it = m_mapPending.begin(); it != m_mapPending.end();)
    {
        CPending& pending = it->second;
        if (nowMs - pending.m_nLastSendMs < kRetransmitMs)
        {
            ++it;
            continue;
        }
        // SendPush() counted the first transmission as 1, so the limit includes it. The wait of
        // kRetransmitMs also applies after the last one, which leaves time for its
        // acknowledgement.
        if (pending.m_nSendCount >= kMaxTransmissions)
        {
            ServerLog("gave up on push seq %u to client %08X after %u transmissions", it->first.second,
                      pending.m_nClientId, pending.m_nSendCount);
            GiveUp(pending);
            it = m_mapPending.erase(it);
            continue;
        }
        ++pending.m_nSendCount;
        pending.m_nLastSendMs = nowMs;
        m_pSink->SendDatagram(pending.m_peer, pending.m_strBytes);
        ++it;
    }

    // With a heartbeat of 60 s a session is dropped after more than 180000 ms of silence. The cast
    // widens the value before the multiplication, so long intervals do not overflow.
    const int64_t silentMs = 3 * int64_t(m_config.m_nHeartbeatSec) * 1000;
    // Collected first, because DropSession() erases from the map walked here.
    std::vector<uint64_t> silent;
    for (const auto& entry : m_mapSessions)
        if (nowMs - entry.second->m_nLastHeardMs > silentMs)
            silent.push_back(entry.first);
    for (uint64_t key : silent)
        DropSession(key, "no heartbeat for three intervals");

    for (auto it = m_mapChallenges.begin(); it != m_mapChallenges.end();)
        it = it->second.m_nExpiresMs < nowMs ? m_mapChallenges.erase(it) : std::next(it);
    m_dups.Expire(nowMs);
}

// The store must already hold the changes. Sessions that are not affected find their versions
// equal and send nothing.
void CServerCore::OnResponsesChanged()
{
    for (auto& entry : m_mapSessions)
        PushPending(entry.second.get());
}

// Several sessions may list the same URL; it appears once and stays as long as one of them lists
// it.
std::set<std::string> CServerCore::ListedUrls() const
{
    std::set<std::string> urls;
    for (const auto& entry : m_mapSessions)
        urls.insert(entry.second->m_setUrls.begin(), entry.second->m_setUrls.end());
    return urls;
}

// Ends a session together with its waiting pushes. A sign-in challenge of the same address is not
// touched and runs until it expires.
void CServerCore::DropSession(uint64_t key, const char* why)
{
    auto it = m_mapSessions.find(key);
    if (it == m_mapSessions.end())
        return;
    if (why != nullptr)
        ServerLog("forgot client %08X at %s: %s", it->second->m_nClientId,
                  AddrText(it->second->m_peer.m_remote).c_str(), why);
    // Left in place, these pushes would go on being repeated to a client without a session.
    for (auto pending = m_mapPending.begin(); pending != m_mapPending.end();)
        pending = pending->second.m_nSessionKey == key ? m_mapPending.erase(pending) : std::next(pending);
    // Read before the session is erased and reported after it, so a callback that asks
    // ListedUrls() no longer sees these URLs.
    const bool hadUrls = !it->second->m_setUrls.empty();
    m_mapSessions.erase(it);
    if (hadUrls)
        ListsChanged();
}

// The callback is optional. It also runs when a client sends the list it already had, so the
// receiver has to compare for itself.
void CServerCore::ListsChanged()
{
    if (m_fnListsChanged)
        m_fnListsChanged();
}
