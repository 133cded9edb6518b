// What one received datagram costs the client socket in memory: the receive
// buffer grows only for a message the socket takes, and never beyond the
// datagram that is waiting, whatever body length the header announces. The
// array allocations of this program are counted by the replacement operators
// below (every message buffer is an array of bytes). ThreadSanitizer's run-time
// defines those operators itself, so under it nothing is counted and the
// fixture skips.
#include "common/EventBaseTest.h"
#include "common/ScriptedUdpPeer.h"
#include "transport/ClientReliableUDPSocket.h"
#include "transport/MessageSink.h"

#include <cstdlib>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KESTRUM_COUNTS_ARRAYS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRUM_COUNTS_ARRAYS 0
#endif
#endif
#ifndef KESTRUM_COUNTS_ARRAYS
#define KESTRUM_COUNTS_ARRAYS 1
#endif

namespace
{

// The largest array requested since the last reset; this test's one thread
// and the operators below only.
size_t g_nLargestArray = 0;

#if KESTRUM_COUNTS_ARRAYS
void* CountedAlloc(size_t size)
{
    if (size > g_nLargestArray)
        g_nLargestArray = size;
    return std::malloc(size == 0 ? 1 : size);
}
#endif

} // namespace

#if KESTRUM_COUNTS_ARRAYS
void* operator new[](size_t size)
{
    void* p = CountedAlloc(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return CountedAlloc(size);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#endif

namespace
{

class CBodySink final : public CMessageSink
{
public:
    bool OnReceive(CKwMessage* msg) override
    {
        const size_t room = msg->GetBufSize(); // the body capacity
        const size_t len = msg->GetBodyLen() < room ? msg->GetBodyLen() : room;
        m_vecBodies.emplace_back(msg->GetBuffer() + 14, len);
        return true;
    }
    void OnSendTimeout(CKwTxMessage*) override {}
    void OnAcked(CKwTxMessage*) override {}

    std::vector<std::string> m_vecBodies;
};

class ReceiveBufferTest : public CEventBaseTest
{
protected:
    void SetUp() override
    {
        if (!KESTRUM_COUNTS_ARRAYS)
            GTEST_SKIP() << "ThreadSanitizer's own allocation operators: nothing is counted";
        CEventBaseTest::SetUp();
        m_pSocket.reset(new CClientReliableUDPSocket(m_pBase, &m_sink, "127.0.0.1", m_server.Port()));
        m_wPort = LocalPortOf(m_pSocket->GetFd());
    }
    void TearDown() override
    {
        m_pSocket.reset();
        CEventBaseTest::TearDown();
    }

    // from sends bytes; the socket reads them. The largest array allocated
    // meanwhile.
    size_t Read(CScriptedUdpPeer& from, const UdpBytes& bytes)
    {
        EXPECT_TRUE(from.SendTo(m_wPort, bytes));
        EXPECT_TRUE(WaitReadable(m_pSocket->GetFd(), 2000));
        g_nLargestArray = 0;
        m_pSocket->OnEvent(m_pSocket->GetFd(), EV_READ);
        const size_t largest = g_nLargestArray;
        EXPECT_FALSE(WaitReadable(m_pSocket->GetFd(), 0)) << "the datagram was taken off";
        return largest;
    }

    CBodySink m_sink;
    CScriptedUdpPeer m_server;
    CScriptedUdpPeer m_stranger; // same address, another port
    std::unique_ptr<CClientReliableUDPSocket> m_pSocket;
    uint16_t m_wPort = 0;
};

constexpr uint32_t kMost = 10000000; // the largest body a header may announce
constexpr size_t kFreshBuffer = 79;  // header, 64 body bytes, one spare byte

TEST_F(ReceiveBufferTest, StrangersDatagramCostsNoMoreThanAPlainOne)
{
    const size_t plain = Read(m_stranger, KwDatagram(0x10, 0, 0, 1, 0));
    EXPECT_LE(plain, kFreshBuffer);
    const UdpBytes announcing[] = {
        KwDatagram(0x18, 7, 1, 2, kMost),                        // a bare header
        KwDatagram(0x18, 7, 1, 3, kMost, std::string(986, 'x')), // 1,000 bytes
        KwDatagram(0x16, 7, 1, 4, kMost, std::string(986, 'x')),
    };
    for (const UdpBytes& bytes : announcing)
        EXPECT_EQ(plain, Read(m_stranger, bytes)) << bytes.size() << " bytes";
    EXPECT_TRUE(m_sink.m_vecBodies.empty());
    EXPECT_EQ(0u, m_stranger.DrainQueued()) << "nor acknowledged";
}

TEST_F(ReceiveBufferTest, ServersBufferGrowsOnlyToTheDatagramWaiting)
{
    EXPECT_LE(Read(m_server, KwDatagram(0x08, 7, 1, 1, kMost)), kFreshBuffer) << "a bare header";
    const std::string body(986, 'b');
    const size_t largest = Read(m_server, KwDatagram(0x08, 7, 1, 2, kMost, body));
    EXPECT_GE(largest, 1000u);
    EXPECT_LE(largest, 1001u) << "the datagram and one zero byte";
    ASSERT_EQ(2u, m_sink.m_vecBodies.size());
    EXPECT_EQ(64u, m_sink.m_vecBodies[0].size()) << "what a fresh buffer holds";
    EXPECT_EQ(body.size(), m_sink.m_vecBodies[1].size());
    EXPECT_TRUE(body == m_sink.m_vecBodies[1]) << "the whole body arrives";

    // Longer than its announced message: dropped before any growth.
    EXPECT_LE(Read(m_server, KwDatagram(0x08, 7, 1, 3, 500, body)), kFreshBuffer);
    EXPECT_EQ(2u, m_sink.m_vecBodies.size());
}

} // namespace
