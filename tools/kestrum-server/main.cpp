// kestrum-server: the reference Kestrum cache server.
#include "RedisValues.h"
#include "ServerApp.h"
#include "ServerOptions.h"
#include "support/Settings.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    CServerOptions options;
    std::string error;
    switch (ParseServerOptions(argc, argv, GetSettingSigninAddend(), &options, &error))
    {
    case EParseResult::Help:
        std::fputs(ServerUsage(), stdout);
        return 0;
    case EParseResult::Version:
        std::fputs(ServerVersion(), stdout);
        return 0;
    case EParseResult::Error:
        std::fprintf(stderr, "kestrum-server: %s\nTry 'kestrum-server --help'.\n", error.c_str());
        return 2;
    case EParseResult::Run:
        break;
    }
    // The service's settings file sets the fleet's Redis in the environment.
    const char* redis = std::getenv("KESTRUM_REDIS");
    if (options.m_strRedis.empty() && redis != nullptr && *redis != '\0')
    {
        CRedisAddress address;
        if (!ParseRedisAddress(redis, &address, &error))
        {
            std::fprintf(stderr,
                         "kestrum-server: KESTRUM_REDIS needs redis://[USER@]HOST[:PORT][/DB] or "
                         "redis+sentinel://[USER@]HOST[:PORT][,HOST[:PORT]...]/MASTER[/DB]: %s\n",
                         error.c_str());
            return 2;
        }
        options.m_strRedis = redis;
    }
    // The password never comes from the command line, which other users can read.
    if (!options.m_strRedisPasswordFile.empty() && options.m_strRedis.empty())
    {
        std::fputs("kestrum-server: --redis-password-file needs --redis (or KESTRUM_REDIS)\n", stderr);
        return 2;
    }
    if (!options.m_strRedis.empty())
    {
        if (!LoadRedisPassword(options.m_strRedisPasswordFile, std::getenv("KESTRUM_REDIS_PASSWORD"),
                               &options.m_strRedisPassword, &error))
        {
            std::fprintf(stderr, "kestrum-server: %s\n", error.c_str());
            return 2;
        }
        CRedisAddress address;
        ParseRedisAddress(options.m_strRedis, &address, &error);
        if (!address.m_strUser.empty() && options.m_strRedisPassword.empty())
        {
            std::fprintf(stderr,
                         "kestrum-server: the Redis user %s needs a password (KESTRUM_REDIS_PASSWORD or "
                         "--redis-password-file)\n",
                         address.m_strUser.c_str());
            return 2;
        }
    }
    // A scraper of /metrics, an origin or Redis may close its end while the
    // server writes to it: the write then fails with EPIPE and that
    // connection alone ends, instead of the signal ending the process. Set
    // before any thread starts, so every thread inherits it.
    std::signal(SIGPIPE, SIG_IGN);
    CServerApp app(options);
    return app.Run();
}
