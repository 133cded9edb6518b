#include "ServerCore.h"

#include "ServerLog.h"

#include <algorithm>
#include <cstring>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace
{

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

std::string PushPrefix()
{
    Json::Value empty(Json::objectValue);
    empty["Cmd"] = "URLSubResp";
    empty["URLList"] = Json::Value(Json::arrayValue);
    const std::string text = CompactJson(empty); // {"Cmd":"URLSubResp","URLList":[]}
    return text.substr(0, text.size() - 2);      // without "]}"
}

const std::string kPushSuffix = "]}\n";

// The body of a push of these elements (the JSON text, its line feed and a zero
// byte), and where each element starts in it.
std::string PushBody(const std::vector<std::string>& elements, std::vector<std::size_t>* pAt)
{
    static const std::string prefix = PushPrefix();
    std::string body = prefix;
    pAt->clear();
    for (std::size_t i = 0; i < elements.size(); ++i)
    {
        if (i != 0)
            body.push_back(',');
        pAt->push_back(body.size());
        body += elements[i];
    }
    body += kPushSuffix;
    body.push_back('\0');
    return body;
}

// A reader for the clients' JSON messages; comments in them are not kept.
Json::CharReader* JsonReader()
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    return builder.newCharReader();
}

} // namespace

CServerCore::CServerCore(const CServerConfig& config, IDatagramSink* pSink,
                         std::function<uint32_t()> fnRandom)
    : m_config(config), m_pSink(pSink), m_fnRandom(std::move(fnRandom)),
      m_wNextSeq(static_cast<uint16_t>(m_fnRandom())), m_dups(kDuplicateKeepMs, kMaxDuplicateKeys),
      m_pJsonReader(JsonReader())
{
    NewSecret(m_arrSecret[0]);
    NewSecret(m_arrSecret[1]);
    m_nSecretSinceMs = INT64_MIN;
    m_counters.m_nUnheardLimit.Set(m_config.m_nMaxUnheardSessions);
}

CServerCore::~CServerCore() = default;

uint64_t CServerCore::AddrKey(const sockaddr_in& addr)
{
    return (uint64_t(addr.sin_addr.s_addr) << 16) | addr.sin_port;
}

CServerCore::CSession* CServerCore::FindSession(uint64_t key, uint32_t clientId)
{
    auto it = m_mapSessions.find(key);
    return it != m_mapSessions.end() && it->second->m_nClientId == clientId ? it->second.get() : nullptr;
}

void CServerCore::MarkHeard(CSession* pSession)
{
    if (pSession->m_bHeard)
        return;
    pSession->m_bHeard = true;
    m_lstUnheard.erase(pSession->m_itUnheard);
    m_counters.m_nUnheard.Set(m_lstUnheard.size());
}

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

void CServerCore::OnDatagram(const uint8_t* pData, std::size_t nLen, const CPeer& from, int64_t nowMs)
{
    m_nNowMs = nowMs;
    Refill(nowMs);
    wire::CWireMessage msg;
    std::string why;
    if (!wire::DecodeClientDatagram(pData, nLen, &msg, &why))
    {
        m_counters.m_nRefusedDatagrams.Add();
        SERVER_DEBUG("refused a datagram from %s: %s", AddrText(from.m_remote).c_str(), why.c_str());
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
        auto held = m_mapSessions.find(key);
        if (held != m_mapSessions.end() &&
            (held->second->m_nClientId != msg.m_nClientId || msg.m_wServerId != m_config.m_wServerId))
        {
            // The address and port hold a live session and this is not of it: a
            // forgery, or a stale retransmission of an earlier session here (a
            // client ends those when it signs in again). A reject would throw the
            // live client offline. A client whose own message this was gets no
            // acknowledgement and signs in again once its retransmissions run out.
            m_counters.m_nStrayDropped.Add();
            SERVER_DEBUG("dropped a %s from %s: client id %08X with server id %04X is not the session held "
                         "for this address, client %08X",
                         TypeName(msg.m_byType), AddrText(from.m_remote).c_str(), msg.m_nClientId,
                         msg.m_wServerId, held->second->m_nClientId);
            return;
        }
        pSession = held != m_mapSessions.end() ? held->second.get() : nullptr;
        if (pSession == nullptr)
        {
            // The client believes it is signed in; the reject makes it sign in again.
            m_counters.m_nNotSignedIn.Add();
            SERVER_DEBUG("refused a %s from %s: client id %08X with server id %04X is not signed in here; "
                         "sent a sign-in reject",
                         TypeName(msg.m_byType), AddrText(from.m_remote).c_str(), msg.m_nClientId,
                         msg.m_wServerId);
            Reject(from);
            return;
        }
        pSession->m_nLastHeardMs = nowMs;
        MarkHeard(pSession);
        pSession->m_peer.m_local = from.m_local;
    }

    // Only a session's messages are acknowledged and remembered, under that
    // session: a client sends its requests for a challenge and a sign-in without
    // the ack bit, so one that carries it is not a client's and earns nothing
    // (no ack, no key that a client's later message could collide with). Only a
    // message sent reliably is sent again; the others need no memory.
    if (msg.m_bNeedsAck && pSession != nullptr)
    {
        wire::CWireMessage ack;
        ack.m_byType = wire::MSG_Ack;
        ack.m_wSeq = msg.m_wSeq;
        m_pSink->SendDatagram(from, wire::EncodeDatagram(ack));
        if (m_dups.IsDuplicate(pSession->m_nSerial, msg.m_wSeq, nowMs))
        {
            m_counters.m_nDuplicates.Add();
            SERVER_DEBUG("dropped a repeated %s seq %u from %s", TypeName(msg.m_byType), msg.m_wSeq,
                         AddrText(from.m_remote).c_str());
            return;
        }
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
        OnHeartbeat(pSession);
        break;
    case wire::MSG_Signout:
        SERVER_DEBUG("client %08X at %s signed out", pSession->m_nClientId, AddrText(from.m_remote).c_str());
        m_counters.m_nSignouts.Add();
        DropSession(key, nullptr);
        break;
    case wire::MSG_Json:
        OnJson(pSession, msg);
        break;
    default:
        break;
    }
}

void CServerCore::OnAck(uint16_t seq, const CPeer& from)
{
    const uint64_t sessionKey = AddrKey(from.m_remote);
    auto it = m_mapPending.find(PendingKey(sessionKey, seq));
    if (it == m_mapPending.end())
    {
        SERVER_DEBUG("ignored an acknowledgement from %s of seq %u, which is not waiting for one",
                     AddrText(from.m_remote).c_str(), seq);
        return;
    }
    const uint32_t clientId = it->second.m_nClientId;
    m_mapPending.erase(it);
    m_counters.m_nAcks.Add();
    m_counters.m_nPushesInFlight.Set(m_mapPending.size());
    CSession* pSession = FindSession(sessionKey, clientId);
    if (pSession == nullptr)
        return;
    SERVER_DEBUG("client %08X acknowledged push seq %u", clientId, seq);
    pSession->m_nLastHeardMs = m_nNowMs;
    MarkHeard(pSession);
    auto& inFlight = pSession->m_vecInFlight;
    inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), seq), inFlight.end());
    PushPending(pSession);
}

int64_t CServerCore::ChallengeLifetimeMs() const
{
    // The client may answer one heartbeat interval later and retry for a while.
    return (2 * std::max<int64_t>(60, m_config.m_nHeartbeatSec) + 60) * 1000;
}

void CServerCore::NewSecret(uint8_t* pSecret)
{
    for (int i = 0; i < 32; i += 4)
    {
        const uint32_t r = m_fnRandom();
        for (int b = 0; b < 4; ++b)
            pSecret[i + b] = static_cast<uint8_t>(r >> (8 * b));
    }
}

uint8_t CServerCore::StatelessChallenge(const uint8_t* pSecret, const sockaddr_in& addr) const
{
    // A keyed hash of the address and port: only this server can tell it, and
    // only a client that received it can answer it.
    uint8_t data[6];
    std::memcpy(data, &addr.sin_addr.s_addr, 4);
    std::memcpy(data + 4, &addr.sin_port, 2);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (HMAC(EVP_sha256(), pSecret, 32, data, sizeof data, digest, &digestLen) == nullptr || digestLen == 0)
        return pSecret[0];
    return digest[0];
}

void CServerCore::OnGetRand(const CPeer& from, int64_t nowMs)
{
    const uint64_t key = AddrKey(from.m_remote);
    uint8_t random = 0;
    auto it = m_mapChallenges.find(key);
    if (it != m_mapChallenges.end() || m_mapChallenges.size() < m_config.m_nMaxChallenges)
    {
        // One challenge per address and port. A new request gets the same one,
        // renewed: requests that crossed an answer on the way (a client's
        // retries, or requests queued while the server started) do not make the
        // answer wrong, and a forged request cannot change a client's challenge.
        auto inserted = m_mapChallenges.emplace(key, CChallenge{});
        CChallenge& challenge = inserted.first->second;
        if (inserted.second)
            challenge.m_itExpiry = m_lstChallengeExpiry.insert(m_lstChallengeExpiry.end(), key);
        else
            m_lstChallengeExpiry.splice(m_lstChallengeExpiry.end(), m_lstChallengeExpiry,
                                        challenge.m_itExpiry);
        if (inserted.second || challenge.m_nExpiresMs < nowMs)
            challenge.m_byRandom = static_cast<uint8_t>(m_fnRandom());
        challenge.m_nExpiresMs = nowMs + ChallengeLifetimeMs();
        random = challenge.m_byRandom;
        m_counters.m_nChallengesHeld.Set(m_mapChallenges.size());
    }
    else
    {
        // The table is full (a flood of requests, perhaps from forged addresses):
        // this challenge is not stored, so it pushes out no one else's.
        random = StatelessChallenge(m_arrSecret[0], from.m_remote);
        m_nLastStatelessMs = nowMs;
        m_counters.m_nStatelessChallenges.Add();
    }
    m_counters.m_nChallenges.Add();
    SendShort(from, wire::MSG_GetRandReply, 0, uint32_t(random) << 24);
    SERVER_DEBUG("sent a random challenge to %s", AddrText(from.m_remote).c_str());
}

void CServerCore::OnSigninReq(const wire::CWireMessage& msg, const CPeer& from, int64_t nowMs)
{
    const std::string& body = msg.m_strBody;
    if (body.size() < 2 || body.back() != '\0')
    {
        RefuseSignin(from, "the body is not an answer and a machine id ending in a zero byte");
        return;
    }
    const uint8_t answer = static_cast<uint8_t>(body[0]);
    const uint64_t key = AddrKey(from.m_remote);

    // The client repeats its request every 10 s until a reply arrives; if the
    // reply was lost, the same request gets the same reply.
    auto existing = m_mapSessions.find(key);
    if (existing != m_mapSessions.end())
    {
        CSession* pOld = existing->second.get();
        if (!pOld->m_bHeard && pOld->m_byAnswer == answer &&
            nowMs - pOld->m_nSignedInMs <= ChallengeLifetimeMs())
        {
            m_counters.m_nSigninRepeats.Add();
            SendShort(from, wire::MSG_SigninReply, pOld->m_nClientId, m_config.m_nHeartbeatSec);
            SERVER_DEBUG("client %08X at %s repeated its sign-in request; sent the reply again",
                         pOld->m_nClientId, AddrText(from.m_remote).c_str());
            return;
        }
    }

    // A challenge is used once: answered right or wrong, it is gone.
    bool held = false;
    bool right = false;
    auto challenge = m_mapChallenges.find(key);
    if (challenge != m_mapChallenges.end())
    {
        held = challenge->second.m_nExpiresMs >= nowMs;
        right = held && static_cast<uint8_t>(challenge->second.m_byRandom + m_config.m_byAddend) == answer;
        m_lstChallengeExpiry.erase(challenge->second.m_itExpiry);
        m_mapChallenges.erase(challenge);
        m_counters.m_nChallengesHeld.Set(m_mapChallenges.size());
    }
    if (!right && nowMs - m_nLastStatelessMs <= 2 * ChallengeLifetimeMs())
    {
        for (const uint8_t* pSecret : {m_arrSecret[0], m_arrSecret[1]})
            right = right || static_cast<uint8_t>(StatelessChallenge(pSecret, from.m_remote) +
                                                  m_config.m_byAddend) == answer;
    }
    if (!right)
    {
        RefuseSignin(from, held ? "wrong answer to the challenge" : "no current challenge for this address");
        return;
    }
    std::string machine = body.substr(1, body.size() - 2);
    machine = machine.substr(0, machine.find('\0'));

    if (existing != m_mapSessions.end())
        DropSession(key, "it signs in again");
    // Sessions never heard from are bounded: a forger whose guess was right by
    // chance is never heard from again, and a flood of such guesses must not
    // grow without limit. A real client is heard from within one heartbeat
    // interval and leaves this list then, so the oldest go first.
    while (!m_lstUnheard.empty() && m_lstUnheard.size() >= m_config.m_nMaxUnheardSessions)
    {
        m_counters.m_nUnheardDropped.Add();
        DropSession(m_lstUnheard.front(), "not heard from since its sign-in, and newer sign-ins need room");
    }

    uint32_t clientId = 0;
    do
        clientId = m_fnRandom();
    while (clientId == 0 || m_setClientIds.count(clientId) != 0);

    auto session = std::make_unique<CSession>();
    session->m_nSerial = ++m_nSessionsMade;
    session->m_nClientId = clientId;
    session->m_peer = from;
    session->m_nLastHeardMs = nowMs;
    session->m_nSignedInMs = nowMs;
    session->m_byAnswer = answer;
    session->m_itUnheard = m_lstUnheard.insert(m_lstUnheard.end(), key);
    m_setClientIds.insert(clientId);
    m_queueSilence.push({nowMs + 3 * int64_t(m_config.m_nHeartbeatSec) * 1000, key, clientId});
    m_mapSessions[key] = std::move(session);
    if (m_queueSilence.size() > 2 * m_mapSessions.size() + 64)
        RebuildSilence();
    m_counters.m_nSignins.Add();
    m_counters.m_nOnline.Set(m_mapSessions.size());
    m_counters.m_nUnheard.Set(m_lstUnheard.size());
    SendShort(from, wire::MSG_SigninReply, clientId, m_config.m_nHeartbeatSec);
    SERVER_DEBUG("client %08X signed in from %s, machine %s, heartbeat %u s", clientId,
                 AddrText(from.m_remote).c_str(), Printable(machine, 64).c_str(), m_config.m_nHeartbeatSec);
}

void CServerCore::RefuseSignin(const CPeer& from, const char* why)
{
    auto held = m_mapSessions.find(AddrKey(from.m_remote));
    if (held != m_mapSessions.end())
    {
        // The address and port hold a live session: a forged request, or one of
        // the client's own new attempts that failed, which it gives up by its
        // own retry count. A reject would throw a signed-in client offline.
        m_counters.m_nStrayDropped.Add();
        SERVER_DEBUG("dropped a sign-in request from %s: %s; the address holds the session of client %08X",
                     AddrText(from.m_remote).c_str(), why, held->second->m_nClientId);
        return;
    }
    m_counters.m_nSigninRefused.Add();
    SERVER_DEBUG("refused a sign-in request from %s: %s; sent a sign-in reject",
                 AddrText(from.m_remote).c_str(), why);
    Reject(from);
}

void CServerCore::OnHeartbeat(CSession* pSession)
{
    SERVER_DEBUG("heartbeat from client %08X at %s", pSession->m_nClientId,
                 AddrText(pSession->m_peer.m_remote).c_str());
    if (!pSession->m_bResyncDue)
        return;
    // Pushes were given up, or listed URLs have no response here: push what
    // this client may hold that differs from the server, empty ones included.
    pSession->m_bResyncDue = false;
    for (const auto& entry : pSession->m_mapUrls)
        if (entry.second == kNotPushed)
            pSession->m_setDirty.insert(entry.first);
    pSession->m_bWithdraw = true;
    PushPending(pSession);
}

void CServerCore::OnJson(CSession* pSession, const wire::CWireMessage& msg)
{
    // The body is the JSON text, a line feed and a zero byte.
    const std::size_t end = std::min(msg.m_strBody.find('\0'), msg.m_strBody.size());
    Json::Value root;
    bool parsed = false;
    try
    {
        parsed = m_pJsonReader->parse(msg.m_strBody.data(), msg.m_strBody.data() + end, &root, nullptr);
    }
    catch (const std::exception&)
    {
        // The reader throws for nesting deeper than its limit.
        parsed = false;
    }
    if (!parsed || !root.isObject())
    {
        m_counters.m_nRefusedDatagrams.Add();
        SERVER_DEBUG("refused a JSON message from client %08X: not a JSON object", pSession->m_nClientId);
        return;
    }
    const Json::Value& cmd = static_cast<const Json::Value&>(root)["Cmd"];
    if (!cmd.isString() || cmd.asString() != "URLSubReq")
    {
        SERVER_DEBUG("ignored a JSON message from client %08X with command \"%s\"", pSession->m_nClientId,
                     cmd.isString() ? Printable(cmd.asString()).c_str() : "");
        return;
    }
    OnURLSubReq(pSession, root);
}

void CServerCore::OnURLSubReq(CSession* pSession, const Json::Value& root)
{
    const Json::Value& list = root["URLList"];
    if (!list.isNull() && !list.isArray())
    {
        m_counters.m_nRefusedDatagrams.Add();
        SERVER_DEBUG("refused a URLSubReq from client %08X: URLList is neither a list nor null; the previous "
                     "list stays",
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
        SERVER_DEBUG("client %08X lists %zu URLs; skipped %zu elements without a URL text",
                     pSession->m_nClientId, urls.size(), skipped);
    else
        SERVER_DEBUG("client %08X lists %zu URLs", pSession->m_nClientId, urls.size());
    m_counters.m_nLists.Add();

    // The list replaces the previous one. URLs that stay keep what was pushed
    // for them, so a client that never went away is not pushed them again.
    auto& known = pSession->m_mapUrls;
    for (auto it = known.begin(); it != known.end();)
    {
        if (urls.count(it->first) != 0)
        {
            ++it;
            continue;
        }
        pSession->m_setDirty.erase(it->first);
        Unlisten(pSession, it->first);
        it = known.erase(it);
    }
    for (const std::string& url : urls)
    {
        if (known.emplace(url, kNotPushed).second)
        {
            Listen(pSession, url);
            pSession->m_setDirty.insert(url);
        }
    }
    PushPending(pSession);
}

void CServerCore::Refill(int64_t nowMs)
{
    if (m_nRefilledMs == INT64_MIN || nowMs < m_nRefilledMs)
        m_dTokens = m_config.m_nPushBurst;
    else
        m_dTokens =
            std::min<double>(m_config.m_nPushBurst, m_dTokens + double(m_config.m_nPushRate) *
                                                                    double(nowMs - m_nRefilledMs) / 1000.0);
    m_nRefilledMs = nowMs;
}

void CServerCore::Queue(CSession* pSession)
{
    if (pSession->m_bQueued)
        return;
    pSession->m_bQueued = true;
    m_lstPushQueue.emplace_back(AddrKey(pSession->m_peer.m_remote), pSession->m_nClientId);
}

void CServerCore::ServeQueue()
{
    while (!m_lstPushQueue.empty() && m_dTokens >= 1)
    {
        const auto next = m_lstPushQueue.front();
        m_lstPushQueue.pop_front();
        CSession* pSession = FindSession(next.first, next.second);
        if (pSession == nullptr)
            continue;
        pSession->m_bQueued = false;
        PushPending(pSession);
    }
}

void CServerCore::PushPending(CSession* pSession)
{
    static const std::string prefix = PushPrefix();
    const std::size_t fixed = wire::kHeaderLen + prefix.size() + kPushSuffix.size() + 1;

    std::vector<std::string> elements;
    std::vector<std::pair<std::string, uint64_t>> items;
    std::size_t size = fixed;
    auto& dirty = pSession->m_setDirty;
    for (auto it = dirty.begin(); it != dirty.end();)
    {
        // A datagram is begun only when the client may take one more and the
        // budget has one more.
        if (elements.empty() && (pSession->m_vecInFlight.size() >= kMaxInFlight || m_dTokens < 1))
            break;
        const std::string& url = *it;
        auto state = pSession->m_mapUrls.find(url);
        if (state == pSession->m_mapUrls.end())
        {
            it = dirty.erase(it);
            continue;
        }
        auto found = m_mapResponses.find(url);
        const CStoredResponse* pResponse = found != m_mapResponses.end() ? found->second.get() : nullptr;
        std::string text;
        uint64_t version = kWithdrawn;
        if (pResponse != nullptr)
        {
            if (state->second == pResponse->m_nVersion)
            {
                it = dirty.erase(it);
                continue;
            }
            text = pResponse->m_strText;
            version = pResponse->m_nVersion;
        }
        else if (state->second == kWithdrawn)
        {
            it = dirty.erase(it);
            continue; // it holds an empty one already
        }
        else if (state->second == kNotPushed && !pSession->m_bWithdraw)
        {
            // The client may hold an old response from before it signed in (to
            // this or an earlier server): it is pushed an empty one on its next
            // heartbeat, which leaves a fetch of the URL time to answer first.
            pSession->m_bResyncDue = true;
            it = dirty.erase(it);
            continue;
        }
        Json::Value element;
        element["URL"]["Address"] = url;
        element["URL"]["Response"] = text;
        std::string encoded = CompactJson(element);
        if (fixed + encoded.size() > wire::kMaxDatagram)
        {
            SERVER_DEBUG(
                "cannot push the response for \"%s\" to client %08X: %zu bytes do not fit one datagram",
                Printable(url).c_str(), pSession->m_nClientId, text.size());
            state->second = version;
            it = dirty.erase(it);
            continue;
        }
        const std::size_t grown = size + encoded.size() + (elements.empty() ? 0 : 1);
        if (grown > wire::kMaxDatagram)
        {
            SendPush(pSession, elements, std::move(items));
            elements.clear();
            items.clear();
            size = fixed;
            continue; // this URL starts the next datagram, if one may be begun
        }
        size = grown;
        elements.push_back(std::move(encoded));
        items.emplace_back(url, version);
        it = dirty.erase(it);
    }
    if (!elements.empty())
        SendPush(pSession, elements, std::move(items));
    if (dirty.empty())
        pSession->m_bWithdraw = false;
    else if (pSession->m_vecInFlight.size() < kMaxInFlight)
        Queue(pSession); // out of budget: the pace timer goes on with it
}

void CServerCore::SendPush(CSession* pSession, const std::vector<std::string>& elements,
                           std::vector<std::pair<std::string, uint64_t>> items)
{
    std::vector<std::size_t> at;
    wire::CWireMessage msg;
    msg.m_byType = wire::MSG_Json;
    msg.m_bNeedsAck = true;
    msg.m_nClientId = pSession->m_nClientId;
    msg.m_wServerId = m_config.m_wServerId;
    // A client orders the pushes of one session by their numbers and drops a
    // number it has seen as a repeat: numbered in a row per client, they come
    // round only after 65,536 pushes to it, not whenever the worker's counter,
    // which every client's messages draw from, does.
    if (!pSession->m_bPushSeqSet)
    {
        pSession->m_bPushSeqSet = true;
        pSession->m_wNextPushSeq = NextSeq();
    }
    msg.m_wSeq = pSession->m_wNextPushSeq++;
    msg.m_strBody = PushBody(elements, &at);

    const uint64_t sessionKey = AddrKey(pSession->m_peer.m_remote);
    const uint64_t key = PendingKey(sessionKey, msg.m_wSeq);
    auto old = m_mapPending.find(key);
    if (old != m_mapPending.end())
    {
        // The sequence numbers went round while this one was still unanswered.
        GiveUp(old->second, msg.m_wSeq);
        m_mapPending.erase(old);
    }
    for (const auto& item : items)
    {
        auto state = pSession->m_mapUrls.find(item.first);
        if (state != pSession->m_mapUrls.end())
            state->second = item.second;
    }
    CPending& pending = m_mapPending[key];
    pending.m_strBytes = wire::EncodeDatagram(msg);
    pending.m_peer = pSession->m_peer;
    pending.m_nSessionKey = sessionKey;
    pending.m_nClientId = pSession->m_nClientId;
    pending.m_nSendCount = 1;
    pending.m_nLastSendMs = m_nNowMs;
    pending.m_vecItems.clear();
    for (std::size_t i = 0; i < items.size(); ++i)
        pending.m_vecItems.push_back(
            {std::move(items[i].first), items[i].second, wire::kHeaderLen + at[i], elements[i].size()});
    pSession->m_vecInFlight.push_back(msg.m_wSeq);
    m_lstRetransmit.emplace_back(m_nNowMs + kRetransmitMs, key);
    m_dTokens -= 1;
    m_counters.m_nPushes.Add();
    m_counters.m_nPushesInFlight.Set(m_mapPending.size());
    m_pSink->SendDatagram(pending.m_peer, pending.m_strBytes);
    SERVER_DEBUG("pushed %zu responses to client %08X (seq %u, %zu bytes)", elements.size(),
                 pSession->m_nClientId, msg.m_wSeq, pending.m_strBytes.size());
}

void CServerCore::GiveUp(const CPending& pending, uint16_t seq)
{
    m_counters.m_nGiveUps.Add();
    CSession* pSession = FindSession(pending.m_nSessionKey, pending.m_nClientId);
    if (pSession == nullptr)
        return;
    // Not delivered: these responses are pushed again on the client's next heartbeat.
    for (const CPushItem& item : pending.m_vecItems)
    {
        auto state = pSession->m_mapUrls.find(item.m_strUrl);
        if (state != pSession->m_mapUrls.end() && state->second == item.m_nVersion)
            state->second = kNotPushed;
    }
    auto& inFlight = pSession->m_vecInFlight;
    inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), seq), inFlight.end());
    pSession->m_bResyncDue = true;
}

bool CServerCore::LeaveOutSuperseded(CPending& pending, uint16_t seq)
{
    // What the session holds for each URL is what it was pushed last. A
    // response of this push that differs from it was replaced by a later push
    // (or its URL left the list): sent again, it would take the client back to
    // an older state, so it is left out. The rest goes again with the same
    // number, so a client that did get the first transmission drops it as a repeat.
    const CSession* pSession = FindSession(pending.m_nSessionKey, pending.m_nClientId);
    if (pSession == nullptr)
        return false;
    std::vector<std::string> elements;
    std::vector<CPushItem> kept;
    for (const CPushItem& item : pending.m_vecItems)
    {
        auto state = pSession->m_mapUrls.find(item.m_strUrl);
        if (state == pSession->m_mapUrls.end() || state->second != item.m_nVersion)
            continue;
        elements.push_back(pending.m_strBytes.substr(item.m_nAt, item.m_nLen));
        kept.push_back(item);
    }
    if (kept.size() == pending.m_vecItems.size())
        return true;
    SERVER_DEBUG("push seq %u to client %08X: %zu of %zu responses were pushed anew since; %s", seq,
                 pending.m_nClientId, pending.m_vecItems.size() - kept.size(), pending.m_vecItems.size(),
                 kept.empty() ? "not sent again" : "sent again without them");
    if (kept.empty())
        return false;
    std::vector<std::size_t> at;
    wire::CWireMessage msg;
    msg.m_byType = wire::MSG_Json;
    msg.m_bNeedsAck = true;
    msg.m_nClientId = pending.m_nClientId;
    msg.m_wServerId = m_config.m_wServerId;
    msg.m_wSeq = seq;
    msg.m_strBody = PushBody(elements, &at);
    for (std::size_t i = 0; i < kept.size(); ++i)
        kept[i].m_nAt = wire::kHeaderLen + at[i];
    pending.m_strBytes = wire::EncodeDatagram(msg);
    pending.m_vecItems = std::move(kept);
    return true;
}

void CServerCore::Retransmit()
{
    while (!m_lstRetransmit.empty() && m_lstRetransmit.front().first <= m_nNowMs)
    {
        const auto due = m_lstRetransmit.front();
        auto it = m_mapPending.find(due.second);
        if (it == m_mapPending.end() || it->second.m_nLastSendMs + kRetransmitMs != due.first)
        {
            m_lstRetransmit.pop_front(); // acknowledged, or sent again since
            continue;
        }
        CPending& pending = it->second;
        if (pending.m_nSendCount >= kMaxTransmissions)
        {
            m_lstRetransmit.pop_front();
            SERVER_DEBUG("gave up on push seq %u to client %08X after %u transmissions",
                         static_cast<unsigned>(due.second & 0xFFFF), pending.m_nClientId,
                         pending.m_nSendCount);
            GiveUp(pending, static_cast<uint16_t>(due.second & 0xFFFF));
            m_mapPending.erase(it);
            m_counters.m_nPushesInFlight.Set(m_mapPending.size());
            continue;
        }
        if (m_dTokens < 1)
            break;
        m_lstRetransmit.pop_front();
        const uint16_t seq = static_cast<uint16_t>(due.second & 0xFFFF);
        if (!LeaveOutSuperseded(pending, seq))
        {
            // Later pushes carry all it held: it ends, neither acknowledged nor given up.
            const uint64_t sessionKey = pending.m_nSessionKey;
            const uint32_t clientId = pending.m_nClientId;
            m_mapPending.erase(it);
            m_counters.m_nPushesInFlight.Set(m_mapPending.size());
            if (CSession* pSession = FindSession(sessionKey, clientId))
            {
                auto& inFlight = pSession->m_vecInFlight;
                inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), seq), inFlight.end());
                PushPending(pSession);
            }
            continue;
        }
        ++pending.m_nSendCount;
        pending.m_nLastSendMs = m_nNowMs;
        m_dTokens -= 1;
        m_counters.m_nRepeats.Add();
        m_lstRetransmit.emplace_back(m_nNowMs + kRetransmitMs, due.second);
        m_pSink->SendDatagram(pending.m_peer, pending.m_strBytes);
    }
}

void CServerCore::Pace(int64_t nowMs)
{
    m_nNowMs = nowMs;
    Refill(nowMs);
    Retransmit();
    ServeQueue();
}

bool CServerCore::HasPaceWork(int64_t nowMs) const
{
    return !m_lstPushQueue.empty() || (!m_lstRetransmit.empty() && m_lstRetransmit.front().first <= nowMs);
}

void CServerCore::OnTick(int64_t nowMs)
{
    m_nNowMs = nowMs;
    if (m_nSecretSinceMs == INT64_MIN)
    {
        m_nSecretSinceMs = nowMs;
    }
    else if (nowMs - m_nSecretSinceMs >= ChallengeLifetimeMs())
    {
        // A stateless challenge is answerable under the secret it was made with
        // and the next one: for one to two lifetimes.
        std::memcpy(m_arrSecret[1], m_arrSecret[0], sizeof m_arrSecret[0]);
        NewSecret(m_arrSecret[0]);
        m_nSecretSinceMs = nowMs;
    }

    const int64_t silentMs = 3 * int64_t(m_config.m_nHeartbeatSec) * 1000;
    while (!m_queueSilence.empty() && m_queueSilence.top().m_nAtMs < nowMs)
    {
        const CDeadline deadline = m_queueSilence.top();
        m_queueSilence.pop();
        CSession* pSession = FindSession(deadline.m_nKey, deadline.m_nClientId);
        if (pSession == nullptr)
            continue;
        const int64_t at = pSession->m_nLastHeardMs + silentMs;
        if (at < nowMs)
        {
            m_counters.m_nForgotten.Add();
            DropSession(deadline.m_nKey, "no heartbeat for three intervals");
        }
        else
        {
            m_queueSilence.push({at, deadline.m_nKey, deadline.m_nClientId});
        }
    }

    while (!m_lstChallengeExpiry.empty())
    {
        auto it = m_mapChallenges.find(m_lstChallengeExpiry.front());
        if (it != m_mapChallenges.end() && it->second.m_nExpiresMs >= nowMs)
            break;
        if (it != m_mapChallenges.end())
            m_mapChallenges.erase(it);
        m_lstChallengeExpiry.pop_front();
    }
    m_counters.m_nChallengesHeld.Set(m_mapChallenges.size());
    m_dups.Expire(nowMs);
    Pace(nowMs);
}

void CServerCore::RebuildSilence()
{
    // The deadlines of sessions that are gone (pushed out, replaced, signed out)
    // stay queued until they come due, which is three intervals for each
    // sign-in; rebuilt from the sessions held once they outnumber them, so the
    // queue stays within twice the sessions, at a cost spread over the sign-ins
    // that grew it.
    const int64_t silentMs = 3 * int64_t(m_config.m_nHeartbeatSec) * 1000;
    std::vector<CDeadline> deadlines;
    deadlines.reserve(m_mapSessions.size());
    for (const auto& entry : m_mapSessions)
        deadlines.push_back(
            {entry.second->m_nLastHeardMs + silentMs, entry.first, entry.second->m_nClientId});
    m_queueSilence = decltype(m_queueSilence)(std::greater<CDeadline>(), std::move(deadlines));
}

void CServerCore::OnResponsesChanged(const CResponseChanges& changes, int64_t nowMs)
{
    m_nNowMs = nowMs;
    Refill(nowMs);
    for (const CResponseChange& change : changes)
    {
        if (change.m_pResponse)
            m_mapResponses[change.m_strUrl] = change.m_pResponse;
        else
            m_mapResponses.erase(change.m_strUrl);
        auto listeners = m_mapListeners.find(change.m_strUrl);
        if (listeners == m_mapListeners.end())
            continue;
        for (CSession* pSession : listeners->second)
        {
            pSession->m_setDirty.insert(change.m_strUrl);
            Queue(pSession);
        }
    }
    ServeQueue();
}

std::set<std::string> CServerCore::ListedUrls() const
{
    std::set<std::string> urls;
    for (const auto& entry : m_mapListeners)
        urls.insert(entry.first);
    return urls;
}

void CServerCore::Listen(CSession* pSession, const std::string& url)
{
    auto& sessions = m_mapListeners[url];
    sessions.insert(pSession);
    if (sessions.size() == 1)
    {
        m_counters.m_nListedUrls.Set(m_mapListeners.size());
        if (m_fnListedChanged)
            m_fnListedChanged(url, true);
    }
}

void CServerCore::Unlisten(CSession* pSession, const std::string& url)
{
    auto it = m_mapListeners.find(url);
    if (it == m_mapListeners.end())
        return;
    it->second.erase(pSession);
    if (!it->second.empty())
        return;
    m_mapListeners.erase(it);
    m_counters.m_nListedUrls.Set(m_mapListeners.size());
    if (m_fnListedChanged)
        m_fnListedChanged(url, false);
}

void CServerCore::DropSession(uint64_t key, const char* why)
{
    auto it = m_mapSessions.find(key);
    if (it == m_mapSessions.end())
        return;
    CSession* pSession = it->second.get();
    if (why != nullptr)
        SERVER_DEBUG("forgot client %08X at %s: %s", pSession->m_nClientId,
                     AddrText(pSession->m_peer.m_remote).c_str(), why);
    for (uint16_t seq : pSession->m_vecInFlight)
        m_mapPending.erase(PendingKey(key, seq));
    for (const auto& entry : pSession->m_mapUrls)
        Unlisten(pSession, entry.first);
    if (!pSession->m_bHeard)
    {
        m_lstUnheard.erase(pSession->m_itUnheard);
        m_counters.m_nUnheard.Set(m_lstUnheard.size());
    }
    m_setClientIds.erase(pSession->m_nClientId);
    m_mapSessions.erase(it);
    m_counters.m_nOnline.Set(m_mapSessions.size());
    m_counters.m_nPushesInFlight.Set(m_mapPending.size());
}
