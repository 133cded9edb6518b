// A Redis server written in the test, for the fleet's faults that a real one
// cannot be made to show on cue: it speaks the protocol with bytes written
// here, holds the keys of a fleet (the hash of responses, the stamps, the
// generation, the channel), says it is a master and, asked as a Sentinel,
// names itself; it lets a test answer a command with an error, leave it
// unanswered, hold its answer back until the test releases it, or drop every
// connection. It runs on the test's event base, beside the code under test,
// so the test decides when anything happens. Test thread only.
#pragma once

#include <arpa/inet.h>
#include <deque>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CFakeRedis
{
public:
    using Command = std::vector<std::string>;

    explicit CFakeRedis(event_base* pBase) : m_pBase(pBase)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_pListener = evconnlistener_new_bind(m_pBase, &CFakeRedis::OnAccept, this,
                                              LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 16,
                                              reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (m_pListener != nullptr)
            getsockname(evconnlistener_get_fd(m_pListener), reinterpret_cast<sockaddr*>(&bound), &len);
        m_wPort = ntohs(bound.sin_port);
    }
    ~CFakeRedis()
    {
        DropAll();
        if (m_pListener != nullptr)
            evconnlistener_free(m_pListener);
    }
    CFakeRedis(const CFakeRedis&) = delete;
    CFakeRedis& operator=(const CFakeRedis&) = delete;

    uint16_t Port() const { return m_wPort; }
    int Connections() const { return m_nAccepted; }

    // Closes every connection, as a Redis that went away does.
    void DropAll()
    {
        for (auto& connection : m_vecConnections)
            if (connection->m_pEvent != nullptr)
            {
                bufferevent_free(connection->m_pEvent);
                connection->m_pEvent = nullptr;
            }
    }

    // A Redis restarted without its data.
    void LoseData()
    {
        m_mapHash.clear();
        m_mapStamps.clear();
        m_generation.reset();
    }

    // The replies held back, not yet released.
    std::size_t Held() const
    {
        std::size_t n = 0;
        for (const auto& connection : m_vecConnections)
            for (const CQueued& queued : connection->m_queue)
                n += queued.m_nParts > 0 ? 1 : 0;
        return n;
    }

    // Sends the next part of the first reply held back, and what waits
    // behind it up to the next one held.
    void Release()
    {
        for (auto& connection : m_vecConnections)
        {
            if (connection->m_queue.empty() || connection->m_queue.front().m_nParts == 0)
                continue;
            CQueued& first = connection->m_queue.front();
            const std::size_t part = (first.m_strBytes.size() + first.m_nParts - 1) / first.m_nParts;
            Write(*connection, first.m_strBytes.substr(0, part));
            first.m_strBytes.erase(0, part);
            if (--first.m_nParts == 0 || first.m_strBytes.empty())
            {
                connection->m_queue.pop_front();
                Flush(*connection);
            }
            return;
        }
    }

    // Runs one command on the data as Redis would; the reply's bytes.
    std::string Execute(const Command& cmd, bool* pSubscribed = nullptr)
    {
        const std::string& name = cmd[0];
        if (name == "PING")
            return "+PONG\r\n";
        if (name == "SELECT")
            return "+OK\r\n";
        // A master, and its own Sentinel, which names it.
        if (name == "ROLE")
            return Array({Bulk("master"), ":0\r\n", "*0\r\n"});
        if (name == "SENTINEL" && cmd.size() == 3 && cmd[1] == "get-master-addr-by-name")
            return Array({Bulk("127.0.0.1"), Bulk(std::to_string(m_wPort))});
        if (name == "SUBSCRIBE")
        {
            if (pSubscribed != nullptr)
                *pSubscribed = true;
            return Array({Bulk("subscribe"), Bulk(cmd[1]), ":1\r\n"});
        }
        if (name == "SET" && cmd[1] == "kestrum:generation")
        {
            if (m_generation && cmd.size() > 3 && cmd[3] == "NX")
                return "$-1\r\n";
            m_generation = cmd[2];
            return "+OK\r\n";
        }
        if (name == "GET" && cmd[1] == "kestrum:generation")
            return m_generation ? Bulk(*m_generation) : "$-1\r\n";
        if (name == "GET")
            return "$-1\r\n";
        if (name == "HSCAN" || name == "HGETALL")
        {
            const std::map<std::string, std::string>& table = Table(cmd[1]);
            std::size_t from = name == "HSCAN" ? std::stoul(cmd[2]) : 0;
            std::size_t count = name == "HSCAN" && cmd.size() > 4 ? std::stoul(cmd[4]) : table.size();
            std::vector<std::string> items;
            std::size_t i = 0;
            for (const auto& entry : table)
            {
                if (i >= from && i < from + count)
                {
                    items.push_back(Bulk(entry.first));
                    items.push_back(Bulk(entry.second));
                }
                ++i;
            }
            if (name == "HGETALL")
                return Array(items);
            const std::string next = from + count >= table.size() ? "0" : std::to_string(from + count);
            return Array({Bulk(next), Array(items)});
        }
        if (name == "HGET")
        {
            const auto& table = Table(cmd[1]);
            auto it = table.find(cmd[2]);
            return it == table.end() ? "$-1\r\n" : Bulk(it->second);
        }
        if (name == "HSET")
        {
            Table(cmd[1])[cmd[2]] = cmd[3];
            return ":1\r\n";
        }
        if (name == "HDEL")
            return ":" + std::to_string(Table(cmd[1]).erase(cmd[2])) + "\r\n";
        if (name == "PUBLISH")
        {
            Publish(cmd[2]);
            return ":1\r\n";
        }
        if (name == "EVAL" && cmd.size() == 6)
        {
            // The read of one URL: its response and its stamp.
            auto value = m_mapHash.find(cmd[5]);
            auto stamp = m_mapStamps.find(cmd[5]);
            return Array({value == m_mapHash.end() ? "$-1\r\n" : Bulk(value->second),
                          stamp == m_mapStamps.end() ? "$-1\r\n" : Bulk(stamp->second)});
        }
        if (name == "EVAL" && cmd.size() >= 10)
            return Put(cmd);
        return "-ERR unknown command '" + name + "'\r\n";
    }

    void Publish(const std::string& url)
    {
        for (auto& connection : m_vecConnections)
            if (connection->m_pEvent != nullptr && connection->m_bSubscribed)
                Write(*connection, Array({Bulk("message"), Bulk("kestrum:changes"), Bulk(url)}));
    }

    static std::string Bulk(const std::string& text)
    {
        return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
    }
    static std::string Array(const std::vector<std::string>& items)
    {
        std::string out = "*" + std::to_string(items.size()) + "\r\n";
        for (const std::string& item : items)
            out += item;
        return out;
    }

    std::map<std::string, std::string> m_mapHash;   // kestrum:responses
    std::map<std::string, std::string> m_mapStamps; // kestrum:stamps
    std::optional<std::string> m_generation;        // kestrum:generation
    std::vector<Command> m_vecCommands;             // every command received, in order

    // Answers a command in place of Redis: the reply's bytes, or "" for a
    // connection that goes down before the answer (the command is not run
    // either, unless the function runs it with Execute), so that nothing is
    // answered on it any more. Nothing: Redis answers.
    std::function<std::optional<std::string>(const Command&)> m_fnAnswer;
    // How many releases a command's reply waits for (0: sent at once); the
    // replies after it on its connection wait behind it, as Redis sends them
    // in order.
    std::function<int(const Command&)> m_fnHoldParts;

private:
    struct CQueued
    {
        std::string m_strBytes;
        int m_nParts = 0; // releases still needed; 0: sent as soon as it is first in line
    };
    struct CConnection
    {
        CFakeRedis* m_pOwner = nullptr;
        bufferevent* m_pEvent = nullptr;
        std::string m_strInput;
        std::deque<CQueued> m_queue;
        bool m_bSubscribed = false;
        bool m_bSilent = false; // answers nothing any more
    };

    std::map<std::string, std::string>& Table(const std::string& key)
    {
        static std::map<std::string, std::string> s_none;
        if (key == "kestrum:responses")
            return m_mapHash;
        if (key == "kestrum:stamps")
            return m_mapStamps;
        s_none.clear();
        return s_none;
    }

    // The put of one URL with its stamp: refused (0) when the held stamp is
    // newer: a larger time, or the same time and a larger writer name.
    std::string Put(const Command& cmd)
    {
        const std::string& url = cmd[5];
        const long long ms = std::stoll(cmd[6]);
        const std::string& writer = cmd[7];
        auto held = m_mapStamps.find(url);
        if (held != m_mapStamps.end())
        {
            const std::size_t space = held->second.find(' ');
            const long long heldMs = std::stoll(held->second.substr(0, space));
            const std::string heldWriter = held->second.substr(space + 1);
            if (heldMs > ms || (heldMs == ms && heldWriter > writer))
                return ":0\r\n";
        }
        m_mapStamps[url] = cmd[6] + " " + writer;
        if (cmd[9] == "stamp")
            return ":1\r\n";
        if (cmd[9] == "response")
            m_mapHash[url] = cmd[10];
        else
            m_mapHash.erase(url);
        Publish(url);
        return ":1\r\n";
    }

    static void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg)
    {
        auto self = static_cast<CFakeRedis*>(arg);
        auto connection = std::make_unique<CConnection>();
        connection->m_pOwner = self;
        connection->m_pEvent = bufferevent_socket_new(self->m_pBase, fd, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(connection->m_pEvent, &CFakeRedis::OnRead, nullptr, &CFakeRedis::OnEvent,
                          connection.get());
        bufferevent_enable(connection->m_pEvent, EV_READ | EV_WRITE);
        ++self->m_nAccepted;
        self->m_vecConnections.push_back(std::move(connection));
    }

    static void OnEvent(bufferevent*, short what, void* arg)
    {
        auto connection = static_cast<CConnection*>(arg);
        if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0 && connection->m_pEvent != nullptr)
        {
            bufferevent_free(connection->m_pEvent);
            connection->m_pEvent = nullptr;
        }
    }

    static void OnRead(bufferevent* pEvent, void* arg)
    {
        auto connection = static_cast<CConnection*>(arg);
        evbuffer* input = bufferevent_get_input(pEvent);
        const std::size_t n = evbuffer_get_length(input);
        std::string chunk(n, '\0');
        evbuffer_remove(input, &chunk[0], n);
        connection->m_strInput += chunk;
        Command cmd;
        while (connection->m_pEvent != nullptr && TakeCommand(&connection->m_strInput, &cmd))
            connection->m_pOwner->OnCommand(*connection, cmd);
    }

    // One array of bulk strings from the front of *pInput, as clients send commands.
    static bool TakeCommand(std::string* pInput, Command* pOut)
    {
        std::size_t at = 0;
        auto line = [&](std::string* pLine)
        {
            const std::size_t end = pInput->find("\r\n", at);
            if (end == std::string::npos)
                return false;
            *pLine = pInput->substr(at, end - at);
            at = end + 2;
            return true;
        };
        std::string head;
        if (!line(&head) || head.empty() || head[0] != '*')
            return false;
        Command cmd;
        const long count = std::stol(head.substr(1));
        for (long i = 0; i < count; ++i)
        {
            std::string size;
            if (!line(&size) || size.empty() || size[0] != '$')
                return false;
            const std::size_t length = std::stoul(size.substr(1));
            if (pInput->size() < at + length + 2)
                return false;
            cmd.push_back(pInput->substr(at, length));
            at += length + 2;
        }
        pInput->erase(0, at);
        *pOut = std::move(cmd);
        return true;
    }

    void OnCommand(CConnection& connection, const Command& cmd)
    {
        m_vecCommands.push_back(cmd);
        if (connection.m_bSilent)
            return;
        std::optional<std::string> reply;
        if (m_fnAnswer)
            reply = m_fnAnswer(cmd);
        if (!reply)
            reply = Execute(cmd, &connection.m_bSubscribed);
        if (reply->empty())
        {
            connection.m_bSilent = true;
            return;
        }
        const int parts = m_fnHoldParts ? m_fnHoldParts(cmd) : 0;
        connection.m_queue.push_back(CQueued{*reply, parts});
        Flush(connection);
    }

    // Sends the replies in line until one that is held back.
    void Flush(CConnection& connection)
    {
        while (!connection.m_queue.empty() && connection.m_queue.front().m_nParts == 0)
        {
            Write(connection, connection.m_queue.front().m_strBytes);
            connection.m_queue.pop_front();
        }
    }

    static void Write(CConnection& connection, const std::string& bytes)
    {
        if (connection.m_pEvent != nullptr)
            bufferevent_write(connection.m_pEvent, bytes.data(), bytes.size());
    }

    event_base* m_pBase;
    evconnlistener* m_pListener = nullptr;
    uint16_t m_wPort = 0;
    int m_nAccepted = 0;
    std::vector<std::unique_ptr<CConnection>> m_vecConnections;
};
