// A protocol handler of type Handler wired to a client socket whose server is
// a CScriptedServer on loopback. Nothing runs by itself: the test ticks the
// handler's timer table and the socket's retransmission by hand and lets the
// socket read what the server sent. Debug log, addend and identity are the
// test's own. Test thread only.
#pragma once

#include "common/ScriptedServer.h"
#include "common/TestDir.h"
#include "events/EasyTimerHolder.h"
#include "protocol/UDPClientMsgHandler.h"
#include "support/DebugLog.h"
#include "support/MachineIdentity.h"
#include "transport/ClientReliableUDPSocket.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// An identity source with one gatewayed adapter 00-1A-2B-3C-4D-5E and the
// volume serial 0A0B0C0D, or no adapter when m_bWithAdapter is false.
class CFixedIdentity : public CMachineIdentitySource
{
public:
    bool ListAdapters(std::vector<platform::NetAdapter>& out) override
    {
        out.clear();
        if (m_bWithAdapter)
        {
            platform::NetAdapter a;
            const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
            std::memcpy(a.byHwAddr, mac, 6);
            a.nHwAddrLen = 6;
            a.vecGateways.push_back("192.0.2.1");
            out.push_back(a);
        }
        return true;
    }
    bool VolumeSerial(const char*, uint32_t* pSerial) override
    {
        *pSerial = 0x0A0B0C0D;
        return true;
    }
    bool m_bWithAdapter = true;
};

// The sign-in addend the link tests run with.
constexpr unsigned kTestAddend = 0x11;

template <class Handler> class CScriptedServerLink
{
public:
    CScriptedServerLink()
    {
        CTestDir::Write(m_dir.File("marker"), "");
        TestSetEnv("KESTRUM_DEBUG_MARKER", m_dir.File("marker").c_str());
        TestSetEnv("KESTRUM_LOG_FILE", m_dir.File("client.log").c_str());
        TestSetEnv("KESTRUM_SIGNIN_ADDEND", "0x11");
        ResetDebugLogSwitchForTest();
        SetMachineIdentitySource(&m_identity);
        g_nHeartbeatInterval = 60;
        g_nGetRandTries = 0;
        g_nSigninTries = 0;
        g_byHeartbeatCount = 0;

        m_pHandler.reset(new Handler(nullptr));
        m_pSocket.reset(
            new CClientReliableUDPSocket(nullptr, m_pHandler.get(), "127.0.0.1", m_server.Port()));
        m_pHandler->SetSocket(m_pSocket.get());
    }
    ~CScriptedServerLink()
    {
        m_pSocket.reset();
        m_pHandler.reset();
        SetMachineIdentitySource(nullptr);
    }

    Handler& H() { return *m_pHandler; }
    CClientReliableUDPSocket& Socket() { return *m_pSocket; }
    scripted::CScriptedServer& Server() { return m_server; }
    CFixedIdentity& Identity() { return m_identity; }

    // n ticks of the handler's one-second timer table.
    void Tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; ++i)
            CEasyTimerHolder::OnTimerTick(static_cast<CEasyTimerHolder*>(m_pHandler.get()));
    }
    // n ticks of the socket's 100 ms retransmission.
    void RetransTick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; ++i)
            m_pSocket->OnRetransTimer();
    }

    // Sends bytes from the server to the client (the peer of the server's
    // last received datagram) and lets the client socket read everything waiting.
    void Deliver(const std::string& bytes)
    {
        ASSERT_TRUE(m_server.SendToPeer(bytes));
        ASSERT_TRUE(scripted::WaitReadable(m_pSocket->GetFd(), 1000));
        while (scripted::WaitReadable(m_pSocket->GetFd(), 0))
            m_pSocket->OnEvent(m_pSocket->GetFd(), EV_READ);
    }

    // The next datagram from the client, which must be of the given type.
    std::string Expect(unsigned type)
    {
        std::string d;
        if (!m_server.Receive(d, 1000))
        {
            ADD_FAILURE() << "no datagram, expected type " << type;
            return d;
        }
        EXPECT_EQ(type, scripted::Type(d)) << "datagram of " << d.size() << " bytes";
        return d;
    }
    // Whether the client has sent nothing more.
    bool Quiet() const { return !m_server.HasDatagram(); }

    // Ticks until the client sends something, at most limit ticks; the number
    // of ticks it took, or 0 when nothing came.
    unsigned TicksUntilSent(unsigned limit)
    {
        for (unsigned i = 1; i <= limit; ++i)
        {
            Tick();
            if (m_server.HasDatagram())
                return i;
        }
        return 0;
    }

    void AckOf(const std::string& d) { Deliver(scripted::Datagram(0x01, 0, 0, scripted::Seq(d), 0)); }
    void GetRandReply(unsigned char random, uint16_t seq = 100)
    {
        Deliver(scripted::Datagram(0x03, 0, 0, seq, static_cast<uint32_t>(random) << 24));
    }
    void SigninReply(uint32_t clientId, uint16_t serverId, uint32_t interval, uint16_t seq = 200)
    {
        Deliver(scripted::Datagram(0x04, clientId, serverId, seq, interval));
    }

    // From a machine that has just sent MSG_GetRand: the random value, the
    // wait, the sign-in request, the reply. Returns the MSG_SigninReq sent.
    std::string CompleteSignin(unsigned char random, uint32_t clientId, uint16_t serverId, uint32_t interval)
    {
        GetRandReply(random, NextServerSeq());
        Tick(g_nHeartbeatInterval > 1 ? g_nHeartbeatInterval : 1);
        std::string req = Expect(MSG_SigninReq);
        SigninReply(clientId, serverId, interval, NextServerSeq());
        EXPECT_TRUE(m_pHandler->IsOnline());
        return req;
    }

    // A fresh sequence number for a server message, so none is taken for a repeat.
    uint16_t NextServerSeq() { return ++m_nServerSeq; }

    std::string Log() const { return CTestDir::Read(m_dir.File("client.log")); }
    // Occurrences of text in the log.
    size_t LogCount(const std::string& text) const
    {
        const std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++count;
        return count;
    }
    // The log's message texts after their prefixes, in order.
    std::vector<std::string> LogMessages() const
    {
        std::vector<std::string> out;
        const std::string log = Log();
        size_t start = 0;
        while (start < log.size())
        {
            size_t end = log.find('\n', start);
            if (end == std::string::npos)
                end = log.size();
            const std::string line = log.substr(start, end - start);
            const size_t body = line.find(": ");
            out.push_back(body == std::string::npos ? line : line.substr(body + 2));
            start = end + 1;
        }
        return out;
    }

private:
    CTestDir m_dir;
    CFixedIdentity m_identity;
    scripted::CScriptedServer m_server;
    std::unique_ptr<Handler> m_pHandler;
    std::unique_ptr<CClientReliableUDPSocket> m_pSocket;
    uint16_t m_nServerSeq = 1000;
};
