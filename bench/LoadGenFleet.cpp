/*
 * Runs a share of the simulated clients on one epoll loop: each turn of Run reads the shared
 * command, starts clients, drains readable sockets and then fires due timers. A CSimClient is a
 * state machine moved on by datagrams (OnDatagram) and by time (OnTimer), from the random-number
 * request through sign-in to online, and after a failure back to the start. A change that can
 * bring a client's due time forward must be followed by CFleetThread::Schedule, whose heap leads
 * back to OnTimer. Open has to succeed before Run. Results go out through the atomics of
 * SClientStats and SControl.
 */
#include "LoadGenFleet.h"

#include "LoadGenWire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loadgen
{

// Indexed by ECounter, so the order here must follow the enum. A missing name would not fail to
// compile: it would shift the later ones and leave a null pointer at the end.
const char* const kCounterNames[kCounterCount] = {
    "signins",        "rejects_online",  "rejects_signin", "give_ups",    "getrand_repeats",
    "signin_repeats", "signin_failures", "heartbeats",     "retransmits", "pushes",
    "push_repeats",   "fanout_repeats",  "bad_datagrams",
};

namespace
{

constexpr int64_t kMs = 1000000;
constexpr int64_t kRequestRepeatNs = 10000 * kMs; // GetRand and SigninReq, unanswered
constexpr int kRequestTries = 5;
constexpr int64_t kRetransmitNs = 900 * kMs;
constexpr int kMaxTransmissions = 10;

std::string CompactJson(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The list a client sends: the fan-out URL first, then URLs of its own.
std::string ListText(const SOptions& o, uint32_t index)
{
    Json::Value list(Json::arrayValue);
    for (uint32_t j = 0; j < o.m_nUrls; ++j)
    {
        Json::Value e;
        e["URL"] = j == 0 ? o.m_strFanoutUrl
                          : "http://bench.example/c" + std::to_string(index) + "/" + std::to_string(j);
        list.append(e);
    }
    Json::Value req;
    req["Cmd"] = "URLSubReq";
    req["URLList"] = list;
    // The zero byte is appended as a one-character string because a "\n\0" literal would end at
    // the zero when converted.
    return CompactJson(req) + "\n" + std::string(1, '\0');
}

// A list of one URL of the client's own, padded so the datagram is `size` bytes.
std::string PaddedListText(uint32_t index, uint32_t size)
{
    auto text = [index](const std::string& pad)
    {
        Json::Value e;
        e["URL"] = "http://bench.example/b" + std::to_string(index) + "/" + pad;
        Json::Value req;
        req["Cmd"] = "URLSubReq";
        req["URLList"].append(e);
        return CompactJson(req) + "\n" + std::string(1, '\0');
    };
    // Measures the datagram with no padding first. An 'x' needs no JSON escape, so each one adds
    // exactly one byte: with a bare size of 90 and a wanted size of 200, 110 are added. A size
    // below the bare one gets no padding, and the datagram is then longer than asked.
    const std::size_t bare = lgwire::kHeaderLen + text("").size();
    return text(std::string(size > bare ? size - bare : 0, 'x'));
}

// Twenty hexadecimal digits, distinct for each index and the same at every sign-in of that client:
// index 255 gives "02", "00000000FF" and "4B455354" joined.
std::string MachineId(uint32_t index)
{
    char text[32];
    std::snprintf(text, sizeof text, "02%010X%08X", index, 0x4B455354u);
    return text;
}

} // namespace

// Monotonic time does not jump when the wall clock is set, and processes on one machine read the
// same clock, so m_nStartNs can be compared with it directly.
int64_t MonoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- the client -------------------------------------------------------------

void CSimClient::Start(CFleetThread& t, int64_t now)
{
    // Spreads the first sequence numbers over the 16-bit range by client and by time, so a restart
    // does not normally reuse the numbers of the attempt before. Overflow just wraps.
    m_wSeq = static_cast<uint16_t>(m_nIndex * 7919u + static_cast<uint32_t>(now));
    // The guess applies to a first start only. A client that comes back from kFailed keeps the
    // interval its last sign-in reply gave it.
    if (m_nIntervalSec == 0 || m_eState == kIdle)
        m_nIntervalSec = t.m_opts.m_nIntervalGuessSec;
    m_eState = kWaitRand;
    // The request sent just below counts as the first try.
    m_nTries = 1;
    m_wServerId = 0;
    SendGetRand(t);
    m_nStateDueNs = now + kRequestRepeatNs;
    t.Schedule(*this);
}

void CSimClient::SendGetRand(CFleetThread& t)
{
    uint8_t b[lgwire::kShortLen];
    lgwire::PutShort(b, lgwire::kGetRand, false, 0, m_wServerId, m_wSeq++);
    t.Send(*this, b, sizeof b);
}

void CSimClient::SendSignin(CFleetThread& t)
{
    // The sum wraps at one byte: a random byte of 0xF0 plus the addend 0x5A gives 0x4A.
    const uint8_t answer = static_cast<uint8_t>(m_byRandom + t.m_opts.m_byAddend);
    const std::string d = lgwire::MakeLong(lgwire::kSigninReq, false, 0, m_wServerId, m_wSeq++,
                                           lgwire::SigninBody(answer, MachineId(m_nIndex)), true);
    t.Send(*this, d.data(), d.size());
}

void CSimClient::SendHeartbeat(CFleetThread& t, int64_t now)
{
    // Counts on through failures and new sign-ins. With m_nAckEvery at 3, heartbeats 3, 6, 9 and
    // so on ask for an acknowledgement; at 0 none does.
    ++m_byHeartbeatCount;
    const bool reliable = t.m_opts.m_nAckEvery != 0 && m_byHeartbeatCount % t.m_opts.m_nAckEvery == 0;
    const uint16_t seq = m_wSeq++;
    uint8_t b[lgwire::kShortLen];
    lgwire::PutShort(b, lgwire::kHeartbeat, reliable, m_nClientId, m_wServerId, seq);
    t.Send(*this, b, sizeof b);
    Count(kHeartbeats);
    if (reliable)
    {
        // There is a single slot, so a new reliable heartbeat takes the place of one still
        // unacknowledged and its transmissions are counted from one again.
        m_heartbeat.m_bUsed = true;
        m_heartbeat.m_wSeq = seq;
        m_heartbeat.m_nSendCount = 1;
        m_heartbeat.m_nLastSendNs = now;
    }
}

// The caller supplies the sequence number so that a retransmission carries the number of the first
// copy and an acknowledgement of either one matches m_list.
void CSimClient::SendList(CFleetThread& t, uint16_t seq)
{
    const std::string d = lgwire::MakeLong(lgwire::kJson, true, m_nClientId, m_wServerId, seq,
                                           ListText(t.m_opts, m_nIndex), false);
    t.Send(*this, d.data(), d.size());
}

void CSimClient::GoOnline(CFleetThread& t, uint32_t clientId, uint16_t serverId, uint32_t interval,
                          int64_t now)
{
    m_nClientId = clientId;
    m_wServerId = serverId;
    m_nIntervalSec = interval;
    m_eState = kOnline;
    // A new session may receive the current fan-out response again without its being counted as a
    // repeat.
    m_nSessionFanoutGen = 0;
    Count(kSignins);
    // Kept from the first sign-in of all; later sessions change only m_nOnlineSinceNs.
    if (m_pStats->m_nFirstOnlineNs.load(std::memory_order_relaxed) == 0)
        m_pStats->m_nFirstOnlineNs.store(now, std::memory_order_relaxed);
    m_pStats->m_nOnlineSinceNs.store(now, std::memory_order_relaxed);
    m_nHeartbeatDueNs = now + IntervalNs();
    m_nListDueNs = 0;
    // A due time of 0 means that no list is to be sent. With a negative delay and an interval of
    // 60 s the list goes out 60 s after sign-in; a delay of 0 makes it due at once.
    if (t.m_opts.m_nUrls > 0)
    {
        const int64_t delay = t.m_opts.m_nListDelayMs >= 0 ? t.m_opts.m_nListDelayMs * kMs : IntervalNs();
        m_nListDueNs = now + delay;
    }
    t.Schedule(*this);
}

// Ends the session or the sign-in attempt and plans the next Start one interval from now. It does
// not touch the heap: the caller must call Schedule afterwards, or the client may not wake for its
// restart. Online time is added to the total only if the client was online or blasting.
void CSimClient::Fail(int64_t now)
{
    if (m_eState == kOnline || m_eState == kBlasting)
    {
        const int64_t since = m_pStats->m_nOnlineSinceNs.load(std::memory_order_relaxed);
        m_pStats->m_nOnlineTotalNs.fetch_add(now - since, std::memory_order_relaxed);
        m_pStats->m_nOnlineSinceNs.store(0, std::memory_order_relaxed);
    }
    m_eState = kFailed;
    m_heartbeat.m_bUsed = false;
    m_list.m_bUsed = false;
    m_nListDueNs = 0;
    m_nStateDueNs = now + IntervalNs();
}

void CSimClient::OnDatagram(CFleetThread& t, const uint8_t* p, std::size_t n, int64_t now)
{
    if (t.m_opts.m_bEcho)
    {
        // An echo returns our own bytes: the sequence number is at offset 8.
        if (n >= lgwire::kShortLen)
            MatchBlast(t, static_cast<uint16_t>((p[8] << 8) | p[9]), now);
        return;
    }
    lgwire::CHeader h;
    if (!lgwire::Decode(p, n, &h))
    {
        Count(kBadDatagrams);
        return;
    }
    switch (h.m_byType)
    {
    // An acknowledgement is matched by sequence number alone. One that fits no slot, such as a
    // second copy or one for a message already replaced, changes nothing. While blasting, the
    // window takes them all.
    case lgwire::kAck:
        if (m_eState == kBlasting)
        {
            MatchBlast(t, h.m_wSeq, now);
        }
        else if (m_heartbeat.m_bUsed && m_heartbeat.m_wSeq == h.m_wSeq)
        {
            m_heartbeat.m_bUsed = false;
        }
        else if (m_list.m_bUsed && m_list.m_wSeq == h.m_wSeq)
        {
            m_list.m_bUsed = false;
            // Keeps the time of the first acknowledged list; lists of later sessions leave it
            // alone.
            if (m_pStats->m_nSubscribedNs.load(std::memory_order_relaxed) == 0)
                m_pStats->m_nSubscribedNs.store(now, std::memory_order_relaxed);
        }
        break;
    case lgwire::kGetRandReply:
        // Taken in every state, so a late second reply also changes the answer that a repeated
        // sign-in request will carry.
        m_byRandom = static_cast<uint8_t>(h.m_nData >> 24);
        if (m_eState == kWaitRand)
        {
            m_eState = kGotRand;
            m_nStateDueNs = now + t.m_opts.m_nSigninDelayMs * kMs;
            // Without a delay the state is due already, so OnTimer sends the sign-in request
            // within this call instead of waiting for a pass through the heap.
            if (t.m_opts.m_nSigninDelayMs <= 0)
                OnTimer(t, now);
            else
                t.Schedule(*this);
        }
        break;
    case lgwire::kSigninReply:
        // The server's interval is taken from 1 to 3600 s; 0 or 3601 becomes 60. The state test
        // keeps a repeated reply from opening a second session.
        if (m_eState == kWaitSignin)
            GoOnline(t, h.m_nClientId, h.m_wServerId, h.m_nData >= 1 && h.m_nData <= 3600 ? h.m_nData : 60,
                     now);
        break;
    case lgwire::kSigninReject:
        if (m_eState == kOnline || m_eState == kBlasting)
        {
            Count(kRejectsOnline);
            Fail(now);
            t.Schedule(*this);
        }
        else if (m_eState == kWaitRand || m_eState == kWaitSignin)
        {
            Count(kRejectsSignin);
            Fail(now);
            t.Schedule(*this);
        }
        break;
    case lgwire::kJson:
        // Acknowledged before OnPush looks for repeats: a push that comes again may mean that the
        // earlier acknowledgement was lost, so it needs another.
        if (h.m_bAck)
        {
            uint8_t b[lgwire::kShortLen];
            lgwire::PutShort(b, lgwire::kAck, false, 0, 0, h.m_wSeq);
            t.Send(*this, b, sizeof b);
        }
        OnPush(t, h.m_pBody, h.m_nData, h.m_wSeq, now);
        break;
    default:
        break;
    }
}

void CSimClient::OnPush(CFleetThread& t, const uint8_t* body, std::size_t len, uint16_t seq, int64_t now)
{
    // Remembers the last 16 sequence numbers in a ring, which is not cleared at sign-in. The
    // seventeenth new push overwrites the oldest, so a number repeated after that counts as a new
    // push.
    for (int i = 0; i < m_nRecentCount; ++i)
        if (m_aRecent[i] == seq)
        {
            Count(kPushRepeats);
            return;
        }
    m_aRecent[m_nRecentPos] = seq;
    m_nRecentPos = static_cast<uint8_t>((m_nRecentPos + 1) % kRecent);
    if (m_nRecentCount < kRecent)
        ++m_nRecentCount;
    Count(kPushes);

    Json::Value root;
    if (!t.ParseJson(body, len, &root) || !root.isObject())
        return;
    // A missing member reads as null, which fails the array test below.
    const Json::Value& list = root["URLList"];
    if (!list.isArray())
        return;
    const std::string& prefix = t.m_opts.m_strFanoutPrefix;
    for (const Json::Value& e : list)
    {
        // The type has to be checked before a lookup by name, because JsonCpp raises an error for
        // one on a value that is neither an object nor null.
        if (!e.isObject() || !e["URL"].isObject())
            continue;
        const Json::Value& url = e["URL"];
        if (!url["Address"].isString() || url["Address"].asString() != t.m_opts.m_strFanoutUrl ||
            !url["Response"].isString())
            continue;
        const std::string response = url["Response"].asString();
        if (response.compare(0, prefix.size(), prefix) != 0)
            continue;
        // "fanout-7" gives 7 with the default prefix; a text without digits after the prefix gives
        // 0.
        const uint32_t gen =
            static_cast<uint32_t>(std::strtoul(response.c_str() + prefix.size(), nullptr, 10));
        // The same response again in one online period is a repeat; after a new
        // sign-in the server rightly pushes it once more.
        if (m_nSessionFanoutGen == gen + 1)
            Count(kFanoutRepeats);
        // Stored one higher so that generation 0 differs from "none received".
        m_nSessionFanoutGen = gen + 1;
        // Only a newer generation moves the time, so a repeat keeps the first arrival. The test
        // for a zero time lets generation 0 in, which is not greater than the initial 0.
        if (gen > m_pStats->m_nFanoutGen.load(std::memory_order_relaxed) ||
            m_pStats->m_nFanoutNs.load(std::memory_order_relaxed) == 0)
        {
            m_pStats->m_nFanoutNs.store(now, std::memory_order_relaxed);
            // Stored after the time and with release order: a reader that loads this generation
            // with acquire order sees an arrival time at least as new.
            m_pStats->m_nFanoutGen.store(gen, std::memory_order_release);
        }
    }
}

// Can be called before anything is due, since an acknowledgement or a change of state may have
// moved the due time back while the old heap entry stayed. So each branch tests its own time
// again, and the Schedule at the end enters the real one.
void CSimClient::OnTimer(CFleetThread& t, int64_t now)
{
    switch (m_eState)
    {
    case kWaitRand:
    case kWaitSignin:
        if (now >= m_nStateDueNs)
        {
            const bool rand = m_eState == kWaitRand;
            rand ? SendGetRand(t) : SendSignin(t);
            Count(rand ? kGetRandRepeats : kSigninRepeats);
            // As a client does: the fifth unanswered request ends the attempt.
            if (++m_nTries >= kRequestTries)
            {
                // Start or kGotRand counted the first request as 1, and repeats at about 10, 20,
                // 30 and 40 s bring it to 5. The attempt thus ends as the fifth request leaves,
                // with no wait for its reply. Each of the two requests has its own five tries.
                Count(kSignInFailures);
                Fail(now);
            }
            else
            {
                m_nStateDueNs = now + kRequestRepeatNs;
            }
        }
        break;
    case kGotRand:
        if (now >= m_nStateDueNs)
        {
            m_eState = kWaitSignin;
            m_nTries = 1;
            SendSignin(t);
            m_nStateDueNs = now + kRequestRepeatNs;
        }
        break;
    case kIdle: // a start spread over the storm
    case kFailed:
        if (now >= m_nStateDueNs)
        {
            // Start schedules the client itself, hence the return.
            Start(t, now);
            return;
        }
        break;
    case kOnline:
    {
        if (now >= m_nHeartbeatDueNs)
        {
            SendHeartbeat(t, now);
            // Advances from the due time, not from now, so that small delays do not add up. With a
            // 5 s interval and a heartbeat due at 100 s, sending at 101 s makes the next due at
            // 105 s. Sending at 107 s makes it 112 s, which avoids a burst to catch up.
            m_nHeartbeatDueNs += IntervalNs();
            if (m_nHeartbeatDueNs <= now)
                m_nHeartbeatDueNs = now + IntervalNs();
        }
        if (m_nListDueNs != 0 && now >= m_nListDueNs)
        {
            m_nListDueNs = 0;
            m_list.m_bUsed = true;
            m_list.m_wSeq = m_wSeq++;
            m_list.m_nSendCount = 1;
            // Set to now, so the retransmission loop below passes over the list just sent.
            m_list.m_nLastSendNs = now;
            SendList(t, m_list.m_wSeq);
        }
        for (CPending* p : {&m_heartbeat, &m_list})
        {
            if (!p->m_bUsed || now - p->m_nLastSendNs < kRetransmitNs)
                continue;
            if (p == &m_heartbeat)
            {
                uint8_t b[lgwire::kShortLen];
                // The sequence number stays the same, so an acknowledgement of any copy clears the
                // slot.
                lgwire::PutShort(b, lgwire::kHeartbeat, true, m_nClientId, m_wServerId, p->m_wSeq);
                t.Send(*this, b, sizeof b);
            }
            else
            {
                SendList(t, p->m_wSeq);
            }
            Count(kRetransmits);
            p->m_nLastSendNs = now;
            // As a client does: given up right after the tenth transmission.
            if (++p->m_nSendCount >= kMaxTransmissions)
            {
                // The first send counted as 1, so nine retransmissions 900 ms apart reach ten,
                // about 8.1 s after the first. Fail clears both slots, which leaves nothing for
                // the loop to do.
                Count(kGiveUps);
                Fail(now);
                break;
            }
        }
        break;
    }
    default:
        break;
    }
    t.Schedule(*this);
}

// The earliest time at which OnTimer has work. Idle and blasting clients have none, and Schedule
// never enters INT64_MAX in the heap. An idle client is therefore started by Run, directly or
// through an entry made there.
int64_t CSimClient::NextDue() const
{
    switch (m_eState)
    {
    case kWaitRand:
    case kGotRand:
    case kWaitSignin:
    case kFailed:
        return m_nStateDueNs;
    case kOnline:
    {
        int64_t due = m_nHeartbeatDueNs;
        if (m_nListDueNs != 0 && m_nListDueNs < due)
            due = m_nListDueNs;
        for (const CPending* p : {&m_heartbeat, &m_list})
            if (p->m_bUsed && p->m_nLastSendNs + kRetransmitNs < due)
                due = p->m_nLastSendNs + kRetransmitNs;
        return due;
    }
    default:
        return INT64_MAX;
    }
}

// Fills the window, after which each reply or timeout sends the next request. A client that is not
// online stays out unless in echo mode, where nobody signs in. Leaving kOnline also stops the
// regular heartbeats and retransmissions.
void CSimClient::StartBlast(CFleetThread& t, int64_t now)
{
    if (!t.m_opts.m_bEcho && m_eState != kOnline)
        return;
    if (t.m_opts.m_bEcho)
        m_wSeq = static_cast<uint16_t>(m_nIndex * 7919u);
    m_eState = kBlasting;
    const uint32_t window = t.m_opts.m_nWindow < kMaxWindow ? t.m_opts.m_nWindow : kMaxWindow;
    for (uint32_t i = 0; i < window; ++i)
        SendBlast(t, m_aWindow[i], now);
}

// Each request takes a new sequence number, even in a slot whose last one was lost, so a late
// reply to the old number finds no match and is not counted.
void CSimClient::SendBlast(CFleetThread& t, COutstanding& slot, int64_t now)
{
    slot.m_wSeq = m_wSeq++;
    slot.m_nSentNs = now;
    const uint32_t size = t.m_opts.m_nSize;
    // Small sizes go out as a reliable heartbeat of kShortLen bytes, whatever smaller size was
    // asked for.
    if (size <= lgwire::kShortLen || (t.m_opts.m_bEcho && size < lgwire::kHeaderLen))
    {
        uint8_t b[lgwire::kShortLen];
        lgwire::PutShort(b, lgwire::kHeartbeat, true, m_nClientId, m_wServerId, slot.m_wSeq);
        t.Send(*this, b, sizeof b);
        return;
    }
    // Longer requests: a one-URL list of the client's own, which the server
    // acknowledges and answers with nothing else (no response is known for it).
    const std::string d = lgwire::MakeLong(lgwire::kJson, true, m_nClientId, m_wServerId, slot.m_wSeq,
                                           PaddedListText(m_nIndex, size), false);
    t.Send(*this, d.data(), d.size());
}

bool CSimClient::MatchBlast(CFleetThread& t, uint16_t seq, int64_t now)
{
    for (COutstanding& slot : m_aWindow)
        if (slot.m_nSentNs != 0 && slot.m_wSeq == seq)
        {
            t.CountBlastReply();
            SendBlast(t, slot, now);
            return true;
        }
    return false;
}

// Timeouts are looked for by Run about every 20 ms, so a loss is noticed that much after
// m_nBlastTimeoutMs at times: with 200 ms, up to roughly 220 ms.
void CSimClient::CheckBlast(CFleetThread& t, int64_t now)
{
    if (m_eState != kBlasting)
        return;
    for (COutstanding& slot : m_aWindow)
        if (slot.m_nSentNs != 0 && now - slot.m_nSentNs > t.m_opts.m_nBlastTimeoutMs * kMs)
        {
            t.CountBlastLost();
            SendBlast(t, slot, now);
        }
}

// ---- the thread -------------------------------------------------------------

CFleetThread::CFleetThread(const SOptions& opts, SControl* pControl, SClientStats* pStats, int threadSlot,
                           uint32_t firstIndex, uint32_t count)
    : m_opts(opts), m_pControl(pControl), m_pStats(pStats), m_nSlot(threadSlot), m_nFirst(firstIndex),
      m_nCount(count)
{
    Json::CharReaderBuilder b;
    m_pJson.reset(b.newCharReader());
}

// A descriptor of -1 was never opened, so this also cleans up after an Open that stopped halfway.
CFleetThread::~CFleetThread()
{
    for (CSimClient& c : m_vecClients)
        if (c.m_fd >= 0)
            close(c.m_fd);
    if (m_epoll >= 0)
        close(m_epoll);
}

bool CFleetThread::Open()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
    {
        std::perror("loadgen: epoll_create1");
        return false;
    }
    // Sized once, here. The heap and epoll hold indexes into this vector and Schedule works out an
    // index from a client's address.
    m_vecClients.resize(m_nCount);
    for (uint32_t i = 0; i < m_nCount; ++i)
    {
        CSimClient& c = m_vecClients[i];
        c.m_nIndex = m_nFirst + i;
        // The stats array is indexed across all processes, whereas the epoll data below holds the
        // index within this thread.
        c.m_pStats = &m_pStats[c.m_nIndex];
        c.m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.m_fd < 0)
        {
            std::fprintf(stderr, "loadgen: socket for client %u: %s\n", c.m_nIndex, std::strerror(errno));
            return false;
        }
        // Source addresses 127.0.0.2 and up, a share of clients each, so that
        // the ephemeral ports of one address are never exhausted.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // With 20000 clients per address, client 45000 gets 127.0.0.4. The port is left at 0 for
        // the kernel to choose.
        local.sin_addr.s_addr = htonl(0x7F000002u + c.m_nIndex / m_opts.m_nPerAddress);
        if (bind(c.m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(c.m_fd, reinterpret_cast<const sockaddr*>(&ServerOf(c.m_nIndex)), sizeof(sockaddr_in)) !=
                0)
        {
            std::fprintf(stderr, "loadgen: bind or connect for client %u: %s\n", c.m_nIndex,
                         std::strerror(errno));
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = i;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.m_fd, &ev) != 0)
        {
            std::perror("loadgen: epoll_ctl");
            return false;
        }
    }
    return true;
}

// The socket is connected, so no address is needed. The result is dropped on purpose: timers
// repeat the requests that matter.
void CFleetThread::Send(CSimClient& c, const void* p, std::size_t n)
{
    // A full send buffer or a refused port loses the datagram, as the network would.
    (void)!send(c.m_fd, p, n, 0);
}

// Adds an entry only when the client is due earlier than its present one, and never removes any. A
// later due time needs no entry yet: the earlier one wakes the client and OnTimer schedules it
// afresh. The client must be an element of m_vecClients.
void CFleetThread::Schedule(CSimClient& c)
{
    const int64_t due = c.NextDue();
    if (due < c.m_nHeapDueNs)
    {
        c.m_nHeapDueNs = due;
        m_heap.emplace(due, static_cast<uint32_t>(&c - m_vecClients.data()));
    }
}

// pValue must point to a Json::Value. The parser can throw instead of returning false, for
// instance on nesting that is too deep, and both count as a failed parse.
bool CFleetThread::ParseJson(const uint8_t* p, std::size_t n, void* pValue)
{
    // The body is the text, a line feed and a zero byte.
    const char* begin = reinterpret_cast<const char*>(p);
    const char* end = static_cast<const char*>(std::memchr(begin, '\0', n));
    if (end == nullptr)
        end = begin + n;
    std::string errors;
    try
    {
        return m_pJson->parse(begin, end, static_cast<Json::Value*>(pValue), &errors);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Reads at most 64 times, so that one busy client cannot hold up the others; epoll is
// level-triggered here and reports what is left on the next turn. The buffer holds the largest UDP
// datagram, so none is cut short.
void CFleetThread::Drain(CSimClient& c, int64_t now)
{
    uint8_t buf[65536];
    for (int i = 0; i < 64; ++i)
    {
        const ssize_t n = recv(c.m_fd, buf, sizeof buf, 0);
        if (n < 0)
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            continue; // a refused port reported on this socket: read on
        }
        c.OnDatagram(*this, buf, static_cast<std::size_t>(n), now);
    }
}

void CFleetThread::Run()
{
    m_pControl->m_nReadyThreads.fetch_add(1);
    bool started = false;
    uint32_t nextStart = 0; // the clients before it have been started (or are of another wave)
    int wave = -1;          // the wave being started; -1: all at once
    bool blasting = false;
    int64_t nextBlastCheck = 0;
    std::vector<epoll_event> events(512);
    for (;;)
    {
        const int cmd = m_pControl->m_nCommand.load(std::memory_order_acquire);
        if (cmd == kCmdStop)
            break;
        int64_t now = MonoNs();
        const int64_t startNs = m_pControl->m_nStartNs.load(std::memory_order_acquire);
        // A wave is taken up only after the last one has been sent in full, and only if its number
        // is higher. m_nStartNs plays no part in this mode.
        if (m_opts.m_bWaves && cmd == kCmdRun && !(started && nextStart < m_nCount))
        {
            // The previous wave is all sent: take up the next when the controller says.
            const int want = m_pControl->m_nWave.load(std::memory_order_acquire);
            if (want > wave)
            {
                wave = want;
                started = true;
                nextStart = 0;
            }
        }
        else if (!started && cmd >= kCmdRun && startNs != 0 && now >= startNs && !m_opts.m_bEcho &&
                 !m_opts.m_bWaves)
        {
            started = true;
            // Spread: each client waits in the heap, idle, for its share of the time.
            for (uint32_t i = 0; m_opts.m_nStormSpreadMs > 0 && i < m_nCount; ++i)
            {
                CSimClient& c = m_vecClients[i];
                // The global index spreads the starts over all processes: with 10000 ms and 1000
                // clients, client 250 starts after 2.5 s. The entry is made by hand because
                // NextDue gives an idle client no time.
                c.m_nHeapDueNs = startNs + m_opts.m_nStormSpreadMs * 1000000 * c.m_nIndex / m_opts.m_nClients;
                m_heap.emplace(c.m_nHeapDueNs, i);
            }
            if (m_opts.m_nStormSpreadMs > 0)
                nextStart = m_nCount;
        }
        // At once: as fast as the thread can send, a batch at a time, with the
        // replies that have come meanwhile read between batches, so that the
        // first sign-ins are not held up behind the whole thread's requests.
        const bool starting = started && nextStart < m_nCount;
        // Only clients actually started count towards the 128; those of other waves are passed
        // over. With 300 clients started at once, the turns send 128, 128 and 44.
        for (uint32_t sent = 0; starting && nextStart < m_nCount && sent < 128; ++nextStart)
            if (wave < 0 || WaveOf(m_vecClients[nextStart].m_nIndex) == wave)
            {
                m_vecClients[nextStart].Start(*this, now);
                ++sent;
            }
        if (!blasting && cmd == kCmdBlast)
        {
            blasting = true;
            // Read again because sending the starts may have taken time, and the blast timeouts
            // run from this value.
            now = MonoNs();
            for (CSimClient& c : m_vecClients)
                c.StartBlast(*this, now);
        }

        // At most 10 ms, so that a new command is noticed soon even when no datagram comes.
        int timeoutMs = 10;
        if (starting)
            timeoutMs = 0;
        else if (blasting)
            timeoutMs = 1;
        else if (!started && startNs != 0)
            timeoutMs =
                static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(10, (startNs - now) / 1000000)));
        else if (!m_heap.empty())
            timeoutMs = static_cast<int>(
                std::max<int64_t>(0, std::min<int64_t>(10, (m_heap.top().first - now) / 1000000 + 1)));
        const int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
        now = MonoNs();
        // Datagrams come before timers, so an acknowledgement that has already arrived prevents a
        // retransmission due in the same turn.
        for (int i = 0; i < n; ++i)
            Drain(m_vecClients[events[i].data.u32], now);

        while (!m_heap.empty() && m_heap.top().first <= now)
        {
            const CHeapEntry top = m_heap.top();
            m_heap.pop();
            CSimClient& c = m_vecClients[top.second];
            if (c.m_nHeapDueNs != top.first)
                continue; // superseded by an earlier entry
            // Cleared before OnTimer, whose Schedule would otherwise find the next due time no
            // earlier than the entry just removed and add none, leaving the client asleep.
            c.m_nHeapDueNs = INT64_MAX;
            c.OnTimer(*this, now);
        }
        if (blasting && now >= nextBlastCheck)
        {
            nextBlastCheck = now + 20 * 1000000;
            for (CSimClient& c : m_vecClients)
                c.CheckBlast(*this, now);
        }
    }
}

} // namespace loadgen
