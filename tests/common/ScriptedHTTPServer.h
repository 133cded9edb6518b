// A scripted HTTP server for tests, written with plain sockets: it listens on
// 127.0.0.1 (any free port), reads each request head and answers with the raw
// bytes that the script returns for the request target, then closes. One
// serving thread; the test thread reads what was received.
#pragma once

#include "common/TestSocket.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CScriptedHTTPServer
{
public:
    // The script maps a request target (e.g. "/x?a=1") to a whole raw reply.
    typedef std::function<std::string(const std::string& target)> Script;

    explicit CScriptedHTTPServer(Script script) : m_script(std::move(script))
    {
        m_nListen = TestListenLoopback();
        if (m_nListen < 0)
            return;
        m_nPort = LocalPortOf(m_nListen);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CScriptedHTTPServer()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
        TestCloseSocket(m_nListen);
    }

    unsigned short Port() const { return m_nPort; }

    // The request heads received so far, in order (request line and headers).
    std::vector<std::string> Heads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecHeads;
    }
    std::vector<std::string> Targets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecTargets;
    }

    // Helpers for scripts.
    static std::string Reply(int code, const std::string& reason, const std::string& body,
                             const std::string& extraHeaders = "")
    {
        return "HTTP/1.1 " + std::to_string(code) + " " + reason +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
               extraHeaders + "\r\n" + body;
    }
    static std::string Redirect(int code, const std::string& location)
    {
        return Reply(code, code == 301 ? "Moved Permanently" : "Found", "", "Location: " + location + "\r\n");
    }

private:
    void Serve()
    {
        while (!m_bStop)
        {
            if (!WaitReadable(m_nListen, 50))
                continue;
            TestSocketFd fd = TestAccept(m_nListen);
            if (fd < 0)
                continue;
            std::string head;
            char buf[4096];
            // Bounded: at most 2 s for one request head.
            for (int i = 0; i < 40 && head.find("\r\n\r\n") == std::string::npos; ++i)
            {
                if (!WaitReadable(fd, 50))
                    continue;
                long n = TestRecv(fd, buf, sizeof(buf));
                if (n <= 0)
                    break;
                head.append(buf, static_cast<size_t>(n));
            }
            std::string target;
            size_t sp = head.find(' ');
            size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
            if (sp2 != std::string::npos)
                target = head.substr(sp + 1, sp2 - sp - 1);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vecHeads.push_back(head);
                m_vecTargets.push_back(target);
            }
            std::string reply = m_script(target);
            size_t sent = 0;
            while (sent < reply.size())
            {
                long n = TestSend(fd, reply.data() + sent, reply.size() - sent);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            TestShutdownWrite(fd);
            TestCloseSocket(fd);
        }
    }

    Script m_script;
    TestSocketFd m_nListen = -1;
    unsigned short m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_vecHeads;
    std::vector<std::string> m_vecTargets;
};
