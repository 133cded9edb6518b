// A keep-alive HTTP server for tests, written with plain sockets (Winsock or
// POSIX, through common/TestSocket.h): it listens on 127.0.0.1 (a free port,
// or a given one), serves any number of requests on each connection, and asks
// a script what to do with each request: send some bytes and keep the
// connection, close it without a reply, or stay silent. One serving thread
// (a poll over the listener and every connection); the test thread reads what
// was received and may close every connection at once or send bytes nobody
// asked for on all of them.
#pragma once

#include "common/TestSocket.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CKeepAliveHTTPPeer
{
public:
    struct Action
    {
        std::string bytes;   // sent in full
        bool close = false;  // then close the connection
        bool silent = false; // send nothing, keep the connection open
    };
    // connection: 0 for the first accepted, 1 for the next, ...; request: the
    // number of the request on that connection, from 0.
    typedef std::function<Action(int connection, int request, const std::string& target)> Script;

    explicit CKeepAliveHTTPPeer(Script script, unsigned short port = 0) : m_script(std::move(script))
    {
        m_nListen = TestListenLoopback(128, port);
        if (m_nListen < 0)
            return;
        m_nPort = LocalPortOf(m_nListen);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CKeepAliveHTTPPeer() { Stop(); }

    // Stops listening and closes every connection.
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        TestCloseSocket(m_nListen);
        m_nListen = -1;
    }

    unsigned short Port() const { return m_nPort; }

    // A plain keep-alive reply.
    static std::string Reply(const std::string& body, int code = 200, const std::string& reason = "Client")
    {
        return "HTTP/1.1 " + std::to_string(code) + " " + reason +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static Action Send(const std::string& bytes)
    {
        Action a;
        a.bytes = bytes;
        return a;
    }
    static Action CloseWithoutReply()
    {
        Action a;
        a.close = true;
        return a;
    }
    static Action Silent()
    {
        Action a;
        a.silent = true;
        return a;
    }

    int Accepted() const { return m_nAccepted.load(); }
    // Connections whose peer (the client) has closed them.
    int ClosedByClient() const { return m_nClosedByClient.load(); }
    std::vector<std::string> Targets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecTargets;
    }
    std::vector<std::string> Heads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecHeads;
    }
    // Closes every open connection (an idle time-out of the server) and waits
    // until the serving thread has done it.
    void CloseAll()
    {
        int asked = ++m_nCloseAllAsked;
        while (m_nCloseAllDone.load() < asked)
            std::this_thread::yield();
    }
    // Sends bytes on every open connection, unasked (a later write after a
    // whole reply), and waits until the serving thread has sent them.
    void SendToAll(const std::string& bytes)
    {
        int asked;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strSendToAll = bytes;
            asked = ++m_nSendToAllAsked;
        }
        while (m_nSendToAllDone.load() < asked)
            std::this_thread::yield();
    }

private:
    struct Conn
    {
        TestSocketFd fd;
        int index;
        int requests = 0;
        std::string in;
    };

    void Serve()
    {
        std::vector<Conn> conns;
        int nextIndex = 0;
        while (!m_bStop)
        {
            int asked = m_nCloseAllAsked.load();
            if (asked != m_nCloseAllDone.load())
            {
                for (Conn& c : conns)
                    TestCloseSocket(c.fd);
                conns.clear();
                m_nCloseAllDone.store(asked);
            }
            asked = m_nSendToAllAsked.load();
            if (asked != m_nSendToAllDone.load())
            {
                std::string bytes;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    bytes = m_strSendToAll;
                }
                for (Conn& c : conns)
                    SendAllBytes(c.fd, bytes);
                m_nSendToAllDone.store(asked);
            }
            std::vector<TestSocketFd> fds;
            fds.push_back(m_nListen);
            for (Conn& c : conns)
                fds.push_back(c.fd);
            std::vector<bool> ready;
            if (!WaitAnyReadable(fds, 10, &ready))
                continue;
            if (ready[0])
            {
                TestSocketFd fd = TestAccept(m_nListen);
                if (fd >= 0)
                {
                    conns.push_back(Conn{fd, nextIndex++, 0, std::string()});
                    ++m_nAccepted;
                }
            }
            for (size_t i = 1; i < fds.size(); ++i)
            {
                if (!ready[i])
                    continue;
                Conn& c = conns[i - 1];
                char buf[8192];
                long n = TestRecv(c.fd, buf, sizeof(buf));
                if (n <= 0)
                {
                    TestCloseSocket(c.fd);
                    c.fd = -1;
                    ++m_nClosedByClient;
                    continue;
                }
                c.in.append(buf, static_cast<size_t>(n));
                size_t end;
                while (c.fd >= 0 && (end = c.in.find("\r\n\r\n")) != std::string::npos)
                {
                    std::string head = c.in.substr(0, end + 4);
                    c.in.erase(0, end + 4);
                    size_t sp = head.find(' ');
                    size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
                    std::string target = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_vecHeads.push_back(head);
                        m_vecTargets.push_back(target);
                    }
                    Action a = m_script(c.index, c.requests++, target);
                    if (a.silent)
                        continue;
                    SendAllBytes(c.fd, a.bytes);
                    if (a.close)
                    {
                        TestCloseSocket(c.fd);
                        c.fd = -1;
                    }
                }
            }
            std::vector<Conn> open;
            for (Conn& c : conns)
                if (c.fd >= 0)
                    open.push_back(c);
            conns.swap(open);
        }
        for (Conn& c : conns)
            TestCloseSocket(c.fd);
    }

    static void SendAllBytes(TestSocketFd fd, const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            long s = TestSend(fd, bytes.data() + sent, bytes.size() - sent);
            if (s <= 0)
                break;
            sent += static_cast<size_t>(s);
        }
    }

    Script m_script;
    TestSocketFd m_nListen = -1;
    unsigned short m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nAccepted{0};
    std::atomic<int> m_nClosedByClient{0};
    std::atomic<int> m_nCloseAllAsked{0};
    std::atomic<int> m_nCloseAllDone{0};
    std::atomic<int> m_nSendToAllAsked{0};
    std::atomic<int> m_nSendToAllDone{0};
    std::string m_strSendToAll; // under m_mutex
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_vecHeads;
    std::vector<std::string> m_vecTargets;
};
