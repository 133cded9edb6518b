// A redis-server of the test's own, for the tests of a fleet: Debian's
// redis-server run as a child process on a free loopback port, without saved
// data, and a blocking hiredis connection for the test's own commands. Test
// thread only.
#pragma once

#include "ServerProcess.h"

#include <hiredis/hiredis.h>
#include <string>
#include <vector>

namespace servertest
{

// A redis-server of the test's own on a free loopback port, without saved data.
class CRedisServer
{
public:
    explicit CRedisServer(const std::string& logPath, std::vector<std::string> extra = {})
        : m_wPort(FreePort(SOCK_STREAM, INADDR_LOOPBACK)), m_strLog(logPath), m_vecExtra(std::move(extra))
    {
    }
    ~CRedisServer() { Stop(); }

    // Starts it and waits (bounded) until it answers; false when it cannot run.
    bool Start()
    {
        m_nPid = fork();
        if (m_nPid == 0)
        {
            const int log = open(m_strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, 1);
            dup2(log, 2);
            const std::string port = std::to_string(m_wPort);
            // Any file it writes (a replica keeps what it received) stays beside its log.
            const std::size_t slash = m_strLog.rfind('/');
            std::vector<std::string> args = {"redis-server", "--port", port,           "--bind", "127.0.0.1",
                                             "--save",       "",       "--appendonly", "no"};
            args.insert(args.end(), {"--dir", slash == std::string::npos ? "." : m_strLog.substr(0, slash),
                                     "--dbfilename", m_strLog.substr(slash + 1) + ".rdb"});
            args.insert(args.end(), m_vecExtra.begin(), m_vecExtra.end());
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            execvp("redis-server", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 100; ++i)
        {
            if (Command("PING") == "PONG")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Stop()
    {
        if (m_nPid <= 0)
            return;
        kill(m_nPid, SIGKILL);
        waitpid(m_nPid, nullptr, 0);
        m_nPid = -1;
    }

    // One command with its arguments as binary-safe strings; the reply as text
    // ("" for nil, "ERR ..." for an error, the number for an integer).
    std::string Command(const std::vector<std::string>& args)
    {
        redisContext* pContext = redisConnect("127.0.0.1", m_wPort);
        std::string out = "(no connection)";
        if (pContext != nullptr && pContext->err == 0 && !m_strPassword.empty())
            freeReplyObject(redisCommand(pContext, "AUTH %s", m_strPassword.c_str()));
        if (pContext != nullptr && pContext->err == 0)
        {
            std::vector<const char*> argv;
            std::vector<size_t> lengths;
            for (const std::string& arg : args)
            {
                argv.push_back(arg.data());
                lengths.push_back(arg.size());
            }
            auto pReply = static_cast<redisReply*>(
                redisCommandArgv(pContext, static_cast<int>(args.size()), argv.data(), lengths.data()));
            out = "(no reply)";
            if (pReply != nullptr)
            {
                out = pReply->type == REDIS_REPLY_INTEGER ? std::to_string(pReply->integer)
                      : pReply->str != nullptr            ? std::string(pReply->str, pReply->len)
                                                          : "";
                freeReplyObject(pReply);
            }
        }
        if (pContext != nullptr)
            redisFree(pContext);
        return out;
    }
    std::string Command(const std::string& word) { return Command(std::vector<std::string>{word}); }

    uint16_t Port() const { return m_wPort; }

    // Sets requirepass; later commands authenticate with it.
    void RequirePassword(const std::string& password)
    {
        Command({"CONFIG", "SET", "requirepass", password});
        m_strPassword = password;
    }

private:
    uint16_t m_wPort = 0;
    std::string m_strPassword;
    std::string m_strLog;
    std::vector<std::string> m_vecExtra;
    pid_t m_nPid = -1;
};

} // namespace servertest
