// The server's command line: values, defaults and refusals.
#include "ServerOptions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace
{

EParseResult Parse(std::vector<std::string> args, CServerOptions* out, std::string* error)
{
    args.insert(args.begin(), "kestrum-server");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return ParseServerOptions(static_cast<int>(args.size()), argv.data(), 0x5A, out, error);
}

TEST(ServerOptionsTest, DefaultsAndValues)
{
    CServerOptions opts;
    std::string error;
    ASSERT_EQ(EParseResult::Run, Parse({}, &opts, &error));
    EXPECT_EQ(htons(915), opts.m_listen.sin_port);
    EXPECT_EQ(htonl(INADDR_ANY), opts.m_listen.sin_addr.s_addr);
    EXPECT_EQ(0x5A, opts.m_byAddend) << "the given default";
    EXPECT_EQ(60u, opts.m_nHeartbeatSec);
    EXPECT_EQ(300u, opts.m_nRefreshSec);
    EXPECT_FALSE(opts.m_bFetch);

    ASSERT_EQ(EParseResult::Run,
              Parse({"--listen=127.0.0.2:9000", "--addend", "0xff", "--heartbeat", "5", "--responses",
                     "r.tsv", "--fetch", "--refresh", "10", "--server-id", "65535"},
                    &opts, &error))
        << error;
    EXPECT_EQ(htons(9000), opts.m_listen.sin_port);
    EXPECT_EQ(htonl(0x7F000002), opts.m_listen.sin_addr.s_addr);
    EXPECT_EQ(0xFF, opts.m_byAddend);
    EXPECT_EQ(5u, opts.m_nHeartbeatSec);
    EXPECT_EQ("r.tsv", opts.m_strResponsesFile);
    EXPECT_TRUE(opts.m_bFetch);
    EXPECT_EQ(10u, opts.m_nRefreshSec);
    EXPECT_EQ(65535, opts.m_wServerId);
}

TEST(ServerOptionsTest, HeartbeatRangeIsWhatClientsAccept)
{
    for (const char* seconds : {"1", "3600"})
    {
        CServerOptions opts;
        std::string error;
        ASSERT_EQ(EParseResult::Run, Parse({"--heartbeat", seconds}, &opts, &error))
            << seconds << ": " << error;
        EXPECT_EQ(std::stoul(seconds), opts.m_nHeartbeatSec);
    }
    CServerOptions opts;
    std::string error;
    EXPECT_EQ(EParseResult::Error, Parse({"--heartbeat", "3601"}, &opts, &error));
    EXPECT_EQ("--heartbeat needs a number of seconds from 1 to 3600", error);
}

// The edges of the ranges are taken; one past them is refused (Refusals).
TEST(ServerOptionsTest, RangesTakeTheirEdges)
{
    const struct
    {
        std::vector<std::string> args;
        long (*fnRead)(const CServerOptions&);
        long want;
    } cases[] = {
        {{"--workers", "1"}, [](const CServerOptions& o) { return long(o.m_nWorkers); }, 1},
        {{"--workers", "256"}, [](const CServerOptions& o) { return long(o.m_nWorkers); }, 256},
        {{"--receive-buffer", "65536"},
         [](const CServerOptions& o) { return long(o.m_nReceiveBuffer); },
         65536},
        {{"--receive-buffer", "1073741824"},
         [](const CServerOptions& o) { return long(o.m_nReceiveBuffer); },
         1073741824},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CServerOptions opts;
        std::string error;
        ASSERT_EQ(EParseResult::Run, Parse(c.args, &opts, &error)) << error;
        EXPECT_EQ(c.want, c.fnRead(opts));
    }
}

TEST(ServerOptionsTest, RefreshNeedsFetch)
{
    CServerOptions opts;
    std::string error;
    EXPECT_EQ(EParseResult::Error, Parse({"--refresh", "600"}, &opts, &error));
    EXPECT_EQ("--refresh applies only with --fetch", error);
    EXPECT_EQ(EParseResult::Run, Parse({"--refresh", "600", "--fetch"}, &opts, &error)) << error;
    EXPECT_EQ(600u, opts.m_nRefreshSec);
}

TEST(ServerOptionsTest, Refusals)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1:0"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", ":915"},
        {"--listen", "1.2.3:915"},
        {"--heartbeat", "-1"},
        {"--heartbeat", "0"},
        {"--heartbeat", "3601"},
        {"--heartbeat", "4294967295"},
        {"--heartbeat", "5s"},
        {"--refresh", "0"},
        {"--workers", "0"},
        {"--workers", "257"},
        {"--receive-buffer", "65535"},
        {"--receive-buffer", "1073741825"},
        {"--addend", "0x"},
        {"--addend", "-1"},
        {"--server-id", "0"},
        {"--responses", ""},
        {"--heartbeat"},
        {"--unknown"},
        {"extra"},
    };
    for (const auto& args : cases)
    {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        CServerOptions opts;
        std::string error;
        EXPECT_EQ(EParseResult::Error, Parse(args, &opts, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(std::string::npos, error.find("0x5A")) << "no addend in messages";
    }
    CServerOptions opts;
    std::string error;
    EXPECT_EQ(EParseResult::Help, Parse({"--heartbeat", "5", "--help"}, &opts, &error));
    EXPECT_EQ(EParseResult::Version, Parse({"--version"}, &opts, &error));
}

// The fleet's Redis: both address forms, and the password only as a file's
// name; a password written into the address is refused without being repeated.
TEST(ServerOptionsTest, RedisAddressesAndThePasswordFile)
{
    CServerOptions opts;
    std::string error;
    ASSERT_EQ(EParseResult::Run, Parse({"--redis", "redis+sentinel://fleet@10.0.0.1,10.0.0.2:26380/main/2",
                                        "--redis-password-file", "/run/credentials/redis"},
                                       &opts, &error))
        << error;
    EXPECT_EQ("redis+sentinel://fleet@10.0.0.1,10.0.0.2:26380/main/2", opts.m_strRedis);
    EXPECT_EQ("/run/credentials/redis", opts.m_strRedisPasswordFile);
    EXPECT_EQ("", opts.m_strRedisPassword) << "never from the command line";

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--redis", "redis://fleet:Secret-9@cache"},
             {"--redis", "redis+sentinel://fleet:Secret-9@s1/main"},
             {"--redis", "redis+sentinel://s1"},
             {"--redis-password-file", ""},
             {"--redis-password-file"},
         })
    {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        EXPECT_EQ(EParseResult::Error, Parse(args, &opts, &error));
        EXPECT_NE(std::string::npos, error.find("redis")) << error;
        EXPECT_EQ(std::string::npos, error.find("Secret-9")) << error;
    }
}

} // namespace
