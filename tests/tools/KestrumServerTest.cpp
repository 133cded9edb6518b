// Runs the real kestrum-server and talks to it over loopback UDP with datagrams
// written byte by byte here, so the server's codec is checked by an
// independent peer.
#include "RedisServerProcess.h"
#include "ServerProcess.h"
#include "common/TestDir.h"

#include <atomic>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <json/json.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>

using namespace servertest;

namespace
{

const uint8_t kAddend = 0x5A;
const uint16_t kServerId = 7;
const uint32_t kHeartbeat = 2;
const char kMachine[] = "001A2B3C4D5E0A0B0C0D";

// One URLSubResp as the test reads it: header fields and Address -> Response.
struct CPush
{
    uint32_t m_nClientId = 0;
    uint16_t m_wServerId = 0;
    uint16_t m_wSeq = 0;
    bool m_bNeedsAck = false;
    std::map<std::string, std::string> m_mapResponses;
};

// A tiny HTTP origin on loopback, answering each GET with the next body from a
// list (status 200), or 404 for the path "/missing". Records the request lines.
class COrigin
{
public:
    explicit COrigin(std::vector<std::string> bodies) : m_vecBodies(std::move(bodies))
    {
        m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_nFd, 8);
        socklen_t len = sizeof addr;
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        m_thread = std::thread([this]() { Serve(); });
    }
    ~COrigin()
    {
        m_bStop = true;
        m_thread.join();
        close(m_nFd);
    }
    uint16_t Port() const { return m_nPort; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecRequests;
    }

private:
    void Serve()
    {
        std::size_t next = 0;
        while (!m_bStop)
        {
            pollfd pfd{m_nFd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            const int conn = accept(m_nFd, nullptr, nullptr);
            if (conn < 0)
                continue;
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos)
            {
                pollfd cfd{conn, POLLIN, 0};
                if (poll(&cfd, 1, 2000) <= 0)
                    break;
                const ssize_t n = read(conn, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_vecRequests.push_back(request);
            }
            std::string reply;
            if (request.compare(0, 13, "GET /missing ") == 0)
            {
                reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            }
            else
            {
                const std::string& body = m_vecBodies[std::min(next++, m_vecBodies.size() - 1)];
                reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
            }
            (void)!write(conn, reply.data(), reply.size());
            close(conn);
        }
    }

    std::vector<std::string> m_vecBodies;
    int m_nFd = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_vecRequests;
    std::thread m_thread;
};

class KestrumServerTest : public ::testing::Test
{
protected:
    void SetUp() override { m_nPort = FreeUdpPort(); }

    void WriteResponses(const std::string& text, int mtimeOffsetSec = 0)
    {
        CTestDir::Write(m_dir.File("responses.tsv"), text);
        if (mtimeOffsetSec != 0)
        {
            // A rewrite within the same clock tick still shows as a change.
            timespec times[2];
            clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec += mtimeOffsetSec;
            times[1] = times[0];
            utimensat(AT_FDCWD, m_dir.File("responses.tsv").c_str(), times, 0);
        }
    }

    // With bFile, the server reads responses.tsv.
    void StartServer(std::vector<std::string> extra = {}, bool bFile = true)
    {
        std::vector<std::string> args = {"--listen",    "127.0.0.1:" + std::to_string(m_nPort),
                                         "--heartbeat", std::to_string(kHeartbeat),
                                         "--addend",    std::to_string(kAddend),
                                         "--server-id", std::to_string(kServerId)};
        if (bFile)
            args.insert(args.end(), {"--responses", m_dir.File("responses.tsv")});
        args.insert(args.end(), extra.begin(), extra.end());
        m_pServer = std::make_unique<CServerProcess>(args, m_dir.File("server.log"));
        if (!AnswersAt(m_nPort))
            FAIL() << "server did not come up; log:\n" << Log();
    }

    // Whether a server answers a GetRand at port within about 5 s. The probe
    // is a socket of its own, to be dropped before the test's exchanges: a
    // datagram sent while the workers' sockets were still being bound went to
    // a worker chosen among the sockets bound so far, and the same address's
    // next datagram (its sign-in) may go to another, which holds no challenge
    // for it. Once a reply came, every socket is bound.
    static bool AnswersAt(uint16_t port)
    {
        CPeerSocket probe(port);
        for (int i = 0; i < 50; ++i)
        {
            probe.Send(Header(0x02, 0, 0, 1));
            if (probe.Receive(100))
                return true;
        }
        return false;
    }

    std::string Log() const { return CTestDir::Read(m_dir.File("server.log")); }

    // GetRand -> GetRandReply; returns the random byte.
    static uint8_t Challenge(CPeerSocket& peer, uint16_t seq)
    {
        peer.Send(Header(0x02, 0, 0, seq));
        auto reply = peer.Receive();
        EXPECT_TRUE(reply.has_value());
        if (!reply)
            return 0;
        EXPECT_EQ(14u, reply->size());
        EXPECT_EQ(0x03, static_cast<uint8_t>((*reply)[1]));
        return static_cast<uint8_t>((*reply)[10]);
    }

    static std::string SigninReq(uint8_t answer, uint16_t seq)
    {
        std::string body;
        body.push_back(static_cast<char>(answer));
        body += kMachine;
        body.push_back('\0');
        // The client sends one spare zero byte after the body.
        return Header(0x06, 0, 0, seq) + Be32(static_cast<uint32_t>(body.size())) + body +
               std::string(1, '\0');
    }

    // A full sign-in; returns the client id.
    static uint32_t SignIn(CPeerSocket& peer, uint16_t seq = 100)
    {
        const uint8_t random = Challenge(peer, seq);
        peer.Send(SigninReq(static_cast<uint8_t>(random + kAddend), static_cast<uint16_t>(seq + 1)));
        auto reply = peer.Receive();
        EXPECT_TRUE(reply.has_value());
        if (!reply || reply->size() != 14 || (*reply)[1] != 0x04)
        {
            ADD_FAILURE() << "no sign-in reply";
            return 0;
        }
        return Read32(*reply, 2);
    }

    static std::string Json(uint32_t clientId, uint16_t seq, const std::string& text, bool reliable = true)
    {
        std::string body = text + "\n";
        body.push_back('\0');
        return Header(reliable ? 0x18 : 0x08, clientId, kServerId, seq) +
               Be32(static_cast<uint32_t>(body.size())) + body;
    }

    static std::string Ack(uint16_t seq) { return Header(0x01, 0, 0, seq); }

    static bool IsAckOf(const std::optional<std::string>& d, uint16_t seq)
    {
        return d && d->size() == 10 && (*d)[1] == 0x01 && Read16(*d, 8) == seq && Read32(*d, 2) == 0;
    }

    // Decodes a datagram as a URLSubResp push; false when it is not one.
    static bool ParsePush(const std::optional<std::string>& d, CPush* out)
    {
        if (!d || d->size() < 16 || static_cast<uint8_t>((*d)[0]) != 0xAF || ((*d)[1] & 0x0F) != 8)
            return false;
        const uint32_t len = Read32(*d, 10);
        EXPECT_EQ(d->size(), 14u + len) << "body length field";
        EXPECT_LE(d->size(), 65507u);
        EXPECT_EQ(std::string("\n", 1) + std::string(1, '\0'), d->substr(d->size() - 2)) << "line feed, zero";
        out->m_nClientId = Read32(*d, 2);
        out->m_wServerId = Read16(*d, 6);
        out->m_wSeq = Read16(*d, 8);
        out->m_bNeedsAck = ((*d)[1] & 0x10) != 0;
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const std::string text = d->substr(14, len - 2);
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return false;
        EXPECT_EQ("URLSubResp", root["Cmd"].asString());
        for (const Json::Value& element : root["URLList"])
            out->m_mapResponses[element["URL"]["Address"].asString()] = element["URL"]["Response"].asString();
        return true;
    }

    // Receives pushes (acknowledging each) until `want` URLs were answered.
    static std::map<std::string, std::string>
    CollectPushes(CPeerSocket& peer, uint32_t clientId, std::size_t want, std::size_t* pMessages = nullptr)
    {
        std::map<std::string, std::string> all;
        std::size_t messages = 0;
        while (all.size() < want)
        {
            CPush push;
            auto d = peer.Receive();
            if (!d)
                break;
            if (!ParsePush(d, &push))
                continue;
            EXPECT_EQ(clientId, push.m_nClientId);
            EXPECT_EQ(kServerId, push.m_wServerId);
            EXPECT_TRUE(push.m_bNeedsAck);
            peer.Send(Ack(push.m_wSeq));
            ++messages;
            for (auto& entry : push.m_mapResponses)
                all[entry.first] = entry.second;
        }
        if (pMessages != nullptr)
            *pMessages = messages;
        return all;
    }

    CTestDir m_dir;
    uint16_t m_nPort = 0;
    std::unique_ptr<CServerProcess> m_pServer;
};

TEST_F(KestrumServerTest, GetRandIsAnsweredWithARandomByte)
{
    WriteResponses("");
    StartServer();
    CPeerSocket peer(m_nPort);
    peer.Send(Header(0x02, 0, 0, 0x1234));
    auto reply = peer.Receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(14u, reply->size());
    EXPECT_EQ(0xAF, static_cast<uint8_t>((*reply)[0]));
    EXPECT_EQ(0x03, static_cast<uint8_t>((*reply)[1])) << "GetRandReply without the ack bit";
    EXPECT_EQ(0u, Read32(*reply, 2));
    EXPECT_EQ(kServerId, Read16(*reply, 6));
    EXPECT_EQ(0, (*reply)[11] | (*reply)[12] | (*reply)[13]);
}

TEST_F(KestrumServerTest, RepliesComeFromTheAddressTheClientSentTo)
{
    WriteResponses("");
    // Free on every address: a port free only on 127.0.0.1 may be held on
    // another loopback address, where binding 0.0.0.0 would fail.
    m_nPort = FreeUdpPort(INADDR_ANY);
    StartServer({"--listen", "0.0.0.0:" + std::to_string(m_nPort)});
    // The peer sends from 127.0.0.1 to 127.0.0.2 and, like a client, takes
    // only replies whose source is the address it sent to.
    CPeerSocket peer(m_nPort, 0x7F000002);
    peer.Send(Header(0x02, 0, 0, 0x0E00));
    auto reply = peer.Receive();
    ASSERT_TRUE(reply.has_value()) << "no reply from 127.0.0.2";
    EXPECT_EQ(0x03, (*reply)[1]);
}

TEST_F(KestrumServerTest, SigninAnswerIsChecked)
{
    WriteResponses("");
    StartServer();
    struct Case
    {
        const char* name;
        bool challengeFirst;
        int answerOffset;
        uint8_t replyType;
    };
    const Case cases[] = {
        {"right answer", true, 0, 0x04},
        {"wrong answer", true, 1, 0x05},
        {"no challenge asked", false, 0, 0x05},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CPeerSocket peer(m_nPort);
        const uint8_t random = c.challengeFirst ? Challenge(peer, 10) : 0;
        peer.Send(SigninReq(static_cast<uint8_t>(random + kAddend + c.answerOffset), 11));
        auto reply = peer.Receive();
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(14u, reply->size());
        EXPECT_EQ(c.replyType, static_cast<uint8_t>((*reply)[1]));
        EXPECT_EQ(kServerId, Read16(*reply, 6));
        if (c.replyType == 0x04)
        {
            EXPECT_NE(0u, Read32(*reply, 2)) << "a client id is allocated";
            EXPECT_EQ(kHeartbeat, Read32(*reply, 10)) << "heartbeat interval, big-endian";
        }
    }
    // Without the random parts (time stamps, client ids, ports, sequence
    // numbers, and this test's folder, whose random name is in the line that
    // names the responses file), no line shows the addend in any form.
    const std::regex random(R"(^\S+ \S+ |client [0-9A-F]{8}|:[0-9]+|seq [0-9]+)");
    std::istringstream lines(Log());
    std::string line;
    while (std::getline(lines, line))
    {
        std::string text = line;
        for (size_t at = text.find(m_dir.Path()); at != std::string::npos; at = text.find(m_dir.Path(), at))
            text.erase(at, m_dir.Path().size());
        text = std::regex_replace(text, random, "");
        for (const char* form : {"5A", "5a", "90"})
            EXPECT_EQ(std::string::npos, text.find(form)) << line;
    }
}

TEST_F(KestrumServerTest, AddendComesFromTheEnvironmentWithoutTheOption)
{
    WriteResponses("");
    setenv("KESTRUM_SIGNIN_ADDEND", "0x33", 1);
    m_pServer = std::make_unique<CServerProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(m_nPort), "--server-id",
                                 std::to_string(kServerId)},
        m_dir.File("server.log"));
    unsetenv("KESTRUM_SIGNIN_ADDEND");
    ASSERT_TRUE(AnswersAt(m_nPort)) << Log();
    CPeerSocket peer(m_nPort);
    peer.Send(Header(0x02, 0, 0, 1));
    std::optional<std::string> reply = peer.Receive();
    ASSERT_TRUE(reply.has_value());
    peer.Send(SigninReq(static_cast<uint8_t>(static_cast<uint8_t>((*reply)[10]) + 0x33), 99));
    auto signin = peer.Receive();
    ASSERT_TRUE(signin.has_value());
    EXPECT_EQ(0x04, (*signin)[1]);
}

// The server as kestrum-server.service starts it: user nobody, CAP_NET_BIND_SERVICE
// as its one (ambient) capability, no new privileges, the addend only in its
// environment. Port 915 binds, and the addend is taken from the environment (a
// program given the capability with setcap is marked privileged at exec and
// takes no settings from its environment; an ambient capability is not).
TEST_F(KestrumServerTest, RunsAsItsServiceDoes)
{
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null && command -v ip >/dev/null") != 0)
        GTEST_SKIP() << "needs root, setpriv(1) and ip(8)";
    const std::string log = m_dir.File("service.log");
    const pid_t pid = fork();
    if (pid == 0)
    {
        // A network namespace of its own, so port 915 is free whatever else runs here.
        if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
            _exit(90);
        const pid_t server = fork();
        if (server == 0)
        {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            setenv("KESTRUM_SIGNIN_ADDEND", "0x21", 1);
            execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                   "--inh-caps=-all,+net_bind_service", "--ambient-caps=+net_bind_service",
                   "--bounding-set=-all,+net_bind_service", "--no-new-privs", KESTRUM_SERVER_PATH, "--listen",
                   "127.0.0.1:915", static_cast<char*>(nullptr));
            _exit(127);
        }
        int code = 91;
        if (AnswersAt(915))
        {
            CPeerSocket peer(915);
            peer.Send(Header(0x02, 0, 0, 1));
            const std::optional<std::string> challenge = peer.Receive();
            if (challenge && challenge->size() == 14)
            {
                peer.Send(SigninReq(static_cast<uint8_t>(static_cast<uint8_t>((*challenge)[10]) + 0x21), 99));
                const auto signin = peer.Receive();
                code = signin && signin->size() == 14 && (*signin)[1] == 0x04 ? 0 : 92;
            }
        }
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status))
        << "90: no namespace; 91: no challenge on port 915; 92: the environment's "
           "addend refused. Server log:\n"
        << CTestDir::Read(log);
}

TEST_F(KestrumServerTest, AcknowledgesAndDropsRepeats)
{
    WriteResponses("u1\tone\n");
    StartServer();
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);

    // A reliable heartbeat is acknowledged with the 10 bytes AF 01 0 0 seq.
    peer.Send(Header(0x10, id, kServerId, 0x0500));
    auto ack = peer.Receive();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(Header(0x01, 0, 0, 0x0500), *ack);

    // An unreliable one is not.
    peer.Send(Header(0x00, id, kServerId, 0x0501));
    peer.Send(Header(0x02, 0, 0, 0x0502));
    auto next = peer.Receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(0x03, (*next)[1]) << "the GetRandReply comes first: no ack for an unreliable message";
}

TEST_F(KestrumServerTest, RepeatedMessageIsAcknowledgedAgainButNotApplied)
{
    WriteResponses("u1\tone\n");
    StartServer();
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    const std::string listU1 = Json(id, 0x0600, R"({"Cmd":"URLSubReq","URLList":[{"URL":"u1"}]})");
    peer.Send(listU1);
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0600));
    EXPECT_EQ("one", CollectPushes(peer, id, 1)["u1"]);

    peer.Send(Json(id, 0x0601, R"({"Cmd":"URLSubReq","URLList":null})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0601));

    // Applied again, the repeat would list u1 anew and bring a push before the
    // GetRandReply; dropped, it brings only its ack.
    peer.Send(listU1);
    peer.Send(Header(0x02, 0, 0, 0x0602));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0600));
    auto next = peer.Receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(0x03, (*next)[1]) << "no push for the repeated list";

    // The same sequence number from another port is another sender's message.
    CPeerSocket other(m_nPort);
    const uint32_t otherId = SignIn(other);
    other.Send(Json(otherId, 0x0600, R"({"Cmd":"URLSubReq","URLList":[{"URL":"u1"}]})"));
    EXPECT_TRUE(IsAckOf(other.Receive(), 0x0600));
    EXPECT_EQ("one", CollectPushes(other, otherId, 1)["u1"]);
}

TEST_F(KestrumServerTest, PushesListedURLsThatHaveResponses)
{
    // Escapes in the file; a raw byte that is not UTF-8 passes unchanged.
    WriteResponses("# comment\n"
                   "http://a.test/x\tresponse A\n"
                   "http://b.test/y\tline1\\nline2\\ttab \\\\ back\xE9\n"
                   "http://c.test/z\tnot listed\n");
    StartServer();
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    peer.Send(Json(id, 0x0700,
                   R"({"Cmd":"URLSubReq","URLList":[{"URL":"http://a.test/x"},{"URL":"http://b.test/y"},)"
                   R"({"URL":"http://none.test/"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0700));
    auto got = CollectPushes(peer, id, 2);
    EXPECT_EQ((std::map<std::string, std::string>{{"http://a.test/x", "response A"},
                                                  {"http://b.test/y", "line1\nline2\ttab \\ back\xE9"}}),
              got);

    // An unacknowledged push comes again, byte for byte, with the same sequence number.
    peer.Send(Json(id, 0x0701, R"({"Cmd":"URLSubReq","URLList":[{"URL":"http://c.test/z"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0701));
    auto first = peer.Receive();
    auto again = peer.Receive(2500);
    CPush push;
    ASSERT_TRUE(ParsePush(first, &push));
    EXPECT_EQ("not listed", push.m_mapResponses["http://c.test/z"]);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*first, *again);
    peer.Send(Ack(push.m_wSeq));
}

TEST_F(KestrumServerTest, ChangedResponseFileBringsANewPush)
{
    WriteResponses("k1\tfirst\nk2\tstays\n");
    StartServer();
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    peer.Send(Json(id, 0x0800, R"({"Cmd":"URLSubReq","URLList":[{"URL":"k1"},{"URL":"k2"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0800));
    EXPECT_EQ(2u, CollectPushes(peer, id, 2).size());

    WriteResponses("k1\tsecond\nk2\tstays\n", 2);
    CPush push;
    ASSERT_TRUE(ParsePush(peer.Receive(4000), &push)) << Log();
    EXPECT_EQ((std::map<std::string, std::string>{{"k1", "second"}}), push.m_mapResponses)
        << "only the changed response";
    peer.Send(Ack(push.m_wSeq));

    // A withdrawn response is pushed as an empty one.
    WriteResponses("k1\tsecond\n", 4);
    CPush withdrawn;
    ASSERT_TRUE(ParsePush(peer.Receive(4000), &withdrawn)) << Log();
    EXPECT_EQ((std::map<std::string, std::string>{{"k2", ""}}), withdrawn.m_mapResponses);
    peer.Send(Ack(withdrawn.m_wSeq));
}

// A client that missed a push, then got the one that replaced one of its
// responses: the first push, sent again, no longer carries the replaced
// response, and still carries the other with its own number. Real time: the
// file is checked once a second and a push is sent again every 900 ms (about 4 s).
TEST_F(KestrumServerTest, PushSentAgainLeavesOutAResponseALaterPushReplaced)
{
    WriteResponses("u\tu1\nw\tw1\n");
    StartServer();
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    peer.Send(Json(id, 0x0900, R"({"Cmd":"URLSubReq","URLList":[{"URL":"u"},{"URL":"w"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0900));
    CPush first;
    ASSERT_TRUE(ParsePush(peer.Receive(), &first));
    ASSERT_EQ((std::map<std::string, std::string>{{"u", "u1"}, {"w", "w1"}}), first.m_mapResponses);

    // The client never acknowledges the first; the file changes u.
    WriteResponses("u\tu2\nw\tw1\n", 2);
    bool replaced = false;
    std::vector<std::map<std::string, std::string>> copiesAfter;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    while (std::chrono::steady_clock::now() < until)
    {
        CPush push;
        if (!ParsePush(peer.Receive(200), &push))
            continue;
        if (push.m_wSeq != first.m_wSeq)
        {
            EXPECT_EQ((std::map<std::string, std::string>{{"u", "u2"}}), push.m_mapResponses);
            peer.Send(Ack(push.m_wSeq));
            replaced = true;
        }
        else if (replaced)
        {
            copiesAfter.push_back(push.m_mapResponses);
        }
    }
    ASSERT_TRUE(replaced) << Log();
    ASSERT_FALSE(copiesAfter.empty()) << "the first push goes on being sent";
    for (const auto& copy : copiesAfter)
        EXPECT_EQ((std::map<std::string, std::string>{{"w", "w1"}}), copy) << "u's older text is left out";
    peer.Send(Ack(first.m_wSeq));
}

TEST_F(KestrumServerTest, LargeResponsesAreSpreadOverSeveralDatagrams)
{
    std::string file;
    for (int i = 0; i < 4; ++i)
        file += "big" + std::to_string(i) + "\t" + std::string(30000, char('a' + i)) + "\n";
    file += "huge\t" + std::string(70000, 'h') + "\n";
    WriteResponses(file);
    StartServer();
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    peer.Send(Json(id, 0x0900,
                   R"({"Cmd":"URLSubReq","URLList":[{"URL":"big0"},{"URL":"big1"},{"URL":"big2"},)"
                   R"({"URL":"big3"},{"URL":"huge"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0900));
    std::size_t messages = 0;
    auto got = CollectPushes(peer, id, 4, &messages);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(4u, messages) << "one 30000-byte response per datagram";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::string(30000, char('a' + i)), got["big" + std::to_string(i)]);
    EXPECT_NE(std::string::npos, Log().find("\"huge\"")) << "a response too large for one datagram is logged";
}

TEST_F(KestrumServerTest, FetchesListedHttpURLsFromTheirOriginAndRefreshesThem)
{
    COrigin origin({"fetched v1", "fetched v2"});
    const std::string base = "http://127.0.0.1:" + std::to_string(origin.Port());
    const std::string fetched = base + "/page?q=1";
    const std::string fromFile = base + "/file";
    WriteResponses(fromFile + "\tfrom the file\n");
    StartServer({"--fetch", "--refresh", "1"});
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    peer.Send(Json(id, 0x0D00,
                   R"({"Cmd":"URLSubReq","URLList":[{"URL":")" + fetched + R"("},{"URL":")" + fromFile +
                       R"("},{"URL":")" + base + R"(/missing"},{"URL":"ftp://x.test/"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0D00));
    auto got = CollectPushes(peer, id, 2);
    EXPECT_EQ((std::map<std::string, std::string>{{fetched, "fetched v1"}, {fromFile, "from the file"}}), got)
        << Log();

    // The refresh brings the origin's new text.
    CPush push;
    ASSERT_TRUE(ParsePush(peer.Receive(5000), &push)) << Log();
    EXPECT_EQ((std::map<std::string, std::string>{{fetched, "fetched v2"}}), push.m_mapResponses);
    peer.Send(Ack(push.m_wSeq));

    const auto requests = origin.Requests();
    std::size_t pageRequests = 0;
    for (const std::string& request : requests)
    {
        EXPECT_EQ(std::string::npos, request.find("GET /file ")) << "the file answers that URL";
        if (request.find("GET /page?q=1 HTTP/1.1\r\n") != 0)
            continue;
        ++pageRequests;
        EXPECT_NE(std::string::npos, request.find("Host: 127.0.0.1:" + std::to_string(origin.Port())))
            << request;
    }
    EXPECT_GE(pageRequests, 2u);
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("status 404"));
    EXPECT_NE(std::string::npos, log.find("ftp://x.test/"));

    // A clean exit also tells a sanitizer build that no connection leaked.
    const int status = m_pServer->StopWith(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << Log();
}

TEST_F(KestrumServerTest, BadDatagramsAreRefusedAndTheServerGoesOn)
{
    WriteResponses("");
    StartServer();
    CPeerSocket peer(m_nPort);
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"too short", std::string("\xAF\x02\x00\x00", 4)},
        {"wrong magic", std::string("\xAE") + Header(0x02, 0, 0, 1).substr(1)},
        {"type 9", Header(0x09, 0, 0, 1)},
        {"type 15 with ack bit", Header(0x1F, 0, 0, 1)},
        {"server-only type", Header(0x03, 0, 0, 1) + Be32(0)},
        {"short type, odd length", Header(0x02, 0, 0, 1) + "xy"},
        {"long type without length", Header(0x08, 1, kServerId, 1)},
        {"body shorter than its length", Header(0x08, 1, kServerId, 1) + Be32(50) + "{}\n"},
        {"body longer than its length", Header(0x08, 1, kServerId, 1) + Be32(2) + "{}\n\n\n"},
        {"length near 4 GiB", Header(0x06, 0, 0, 1) + Be32(0xFFFFFFF0u) + "x"},
        {"sign-in without zero byte", Header(0x06, 0, 0, 1) + Be32(3) + "abc"},
    };
    uint16_t probeSeq = 0x0C00;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        peer.Send(c.bytes);
        peer.Send(Header(0x02, 0, 0, probeSeq++));
        auto reply = peer.Receive();
        ASSERT_TRUE(reply.has_value()) << "the server still answers";
        // A sign-in body without its zero byte is answered with a reject first.
        if ((*reply)[1] == 0x05)
            reply = peer.Receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(0x03, (*reply)[1]);
    }
    const std::string log = Log();
    std::size_t refusals = 0;
    for (std::size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1))
        ++refusals;
    EXPECT_GE(refusals, sizeof cases / sizeof cases[0]) << log;
}

// A message whose address and port hold no session is rejected, which makes a
// client that believes it is signed in start over. One from the port of a live
// session that is not of that session (a forgery, or a stale retransmission of
// an earlier session) is dropped without a reply: a reject would throw the
// signed-in client offline.
TEST_F(KestrumServerTest, MessagesNotOfASessionAreRejectedOrAtASessionsPortDropped)
{
    WriteResponses("u\tr\n");
    StartServer();
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"unknown client id", Header(0x10, id + 1, kServerId, 0x0A00)},
        {"other server id", Header(0x10, id, kServerId + 1, 0x0A01)},
        {"list from unknown client",
         Json(id ^ 0xFFFF, 0x0A02, R"({"Cmd":"URLSubReq","URLList":[{"URL":"u"}]})")},
    };
    uint16_t probe = 0x0A10;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        peer.Send(c.bytes);
        peer.Send(Header(0x02, 0, 0, probe++));
        auto reply = peer.Receive();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(0x03, (*reply)[1]) << "no reject and no ack: the challenge asked after it comes first";
    }
    // The session went on: its own list is taken.
    peer.Send(Json(id, 0x0A20, R"({"Cmd":"URLSubReq","URLList":[{"URL":"u"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x0A20));
    EXPECT_EQ("r", CollectPushes(peer, id, 1)["u"]);

    // A signed-in client from another port cannot speak for this one; that port
    // holds no session, so it is told to sign in.
    CPeerSocket intruder(m_nPort);
    intruder.Send(Json(id, 0x0A03, R"({"Cmd":"URLSubReq","URLList":[{"URL":"u"}]})"));
    auto reply = intruder.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(0x05, (*reply)[1]);
}

TEST_F(KestrumServerTest, SignedOutClientIsForgotten)
{
    WriteResponses("");
    StartServer();
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    peer.Send(Header(0x07, id, kServerId, 0x0B00) + Be32(0) + std::string(1, '\0'));
    peer.Send(Header(0x10, id, kServerId, 0x0B01));
    auto reply = peer.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(0x05, (*reply)[1]);
}

TEST_F(KestrumServerTest, ExitsZeroOnSigintAndSigterm)
{
    WriteResponses("");
    for (int sig : {SIGINT, SIGTERM})
    {
        SCOPED_TRACE(sig);
        StartServer();
        const int status = m_pServer->StopWith(sig);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

// A peer that closes its end while the server writes to it (a scraper of
// /metrics, an origin, Redis) raises SIGPIPE; the server goes on. The signal
// is sent by hand here: a write to a closed connection does not raise it at a
// moment a test can choose.
TEST_F(KestrumServerTest, SigpipeDoesNotEndTheServer)
{
    WriteResponses("");
    StartServer();
    ASSERT_EQ(0, kill(m_pServer->Pid(), SIGPIPE));
    CPeerSocket peer(m_nPort);
    peer.Send(Header(0x02, 0, 0, 0x0E00));
    EXPECT_TRUE(peer.Receive().has_value()) << "the server ended";
}

TEST_F(KestrumServerTest, CommandLineIsChecked)
{
    struct
    {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"--version"}, 0},
        {{"--listen", "127.0.0.1"}, 2},
        {{"--listen", "localhost:915"}, 2},
        {{"--heartbeat", "0"}, 2},
        {{"--addend", "256"}, 2},
        {{"--refresh", "60"}, 2},
        {{"--bogus"}, 2},
        {{"stray"}, 2},
        {{"--listen", "127.0.0.1:" + std::to_string(m_nPort), "--responses", m_dir.File("missing.tsv")}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        CServerProcess server(c.args, m_dir.File("cli.log"));
        const int status = server.WaitExit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.status, WEXITSTATUS(status));
    }
}

// GET path from 127.0.0.1:port; the whole reply (head and body), empty on failure.
std::string HttpGet(uint16_t port, const std::string& path)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
        (void)!write(fd, request.data(), request.size());
        char chunk[4096];
        for (;;)
        {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 3000) <= 0)
                break;
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// The sum over the workers of one metric on the page, and how many workers have
// a non-zero value.
std::pair<uint64_t, int> Metric(const std::string& page, const std::string& name)
{
    std::istringstream lines(page);
    std::string line;
    uint64_t sum = 0;
    int nonZero = 0;
    const std::regex sample("^" + name + R"(\{worker="[0-9]+"\} ([0-9]+)$)");
    std::smatch m;
    while (std::getline(lines, line))
    {
        if (!std::regex_match(line, m, sample))
            continue;
        const uint64_t v = std::stoull(m[1]);
        sum += v;
        nonZero += v != 0;
    }
    return {sum, nonZero};
}

// Several workers, each with its own socket on the one port: every client stays
// with the worker that signed it in (its heartbeats and lists are taken, never
// refused), and /metrics counts them per worker.
TEST_F(KestrumServerTest, WorkersShareThePortAndKeepEachClient)
{
    WriteResponses("u\tshared\n");
    const uint16_t metricsPort = FreeUdpPort(); // a TCP port is free as well, nearly always
    StartServer({"--workers", "4", "--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)});
    const int kClients = 32;
    std::vector<std::unique_ptr<CPeerSocket>> peers;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kClients; ++i)
    {
        peers.push_back(std::make_unique<CPeerSocket>(m_nPort));
        ids.push_back(SignIn(*peers.back(), static_cast<uint16_t>(100 + 10 * i)));
    }
    for (int i = 0; i < kClients; ++i)
    {
        SCOPED_TRACE(i);
        const uint16_t seq = static_cast<uint16_t>(0x2000 + i);
        peers[i]->Send(Header(0x10, ids[i], kServerId, seq));
        EXPECT_TRUE(IsAckOf(peers[i]->Receive(), seq))
            << "a heartbeat reaches the worker that knows the client";
        peers[i]->Send(Json(ids[i], static_cast<uint16_t>(seq + 0x100),
                            R"({"Cmd":"URLSubReq","URLList":[{"URL":"u"}]})"));
        EXPECT_TRUE(IsAckOf(peers[i]->Receive(), static_cast<uint16_t>(seq + 0x100)));
        EXPECT_EQ("shared", CollectPushes(*peers[i], ids[i], 1)["u"]);
    }
    const std::string page = HttpGet(metricsPort, "/metrics");
    ASSERT_EQ(0u, page.find("HTTP/1.0 200")) << page;
    EXPECT_NE(std::string::npos, page.find("Content-Type: text/plain; version=0.0.4"));
    EXPECT_EQ(uint64_t(kClients), Metric(page, "kestrum_clients_online").first) << page;
    EXPECT_EQ(uint64_t(kClients), Metric(page, "kestrum_signins_total").first);
    EXPECT_EQ(uint64_t(kClients), Metric(page, "kestrum_acks_total").first);
    EXPECT_EQ(0u, Metric(page, "kestrum_rejects_total").first);
    EXPECT_GE(Metric(page, "kestrum_clients_online").second, 2) << "the clients are spread over the workers";
    const std::string other = HttpGet(metricsPort, "/other");
    EXPECT_EQ(" 404 ", other.substr(8, 5)) << other;

    // A second server on the port fails as it would with one socket, instead
    // of joining the first one's sockets.
    CServerProcess second({"--listen", "127.0.0.1:" + std::to_string(m_nPort), "--workers", "4"},
                          m_dir.File("second.log"));
    const int status = second.WaitExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << CTestDir::Read(m_dir.File("second.log"));
}

// The resident memory of a process in kB, from /proc; -1 when unknown.
long ResidentKb(pid_t pid)
{
    std::istringstream status(CTestDir::Read("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A header line that never ends, 8 MB of it, is refused once the head passes
// its limit, without the server keeping what it read; the next scraper gets
// the page.
TEST_F(KestrumServerTest, MetricsListenerRefusesAnEndlessHeadAndServesTheNextScrape)
{
    WriteResponses("");
    const uint16_t metricsPort = FreeUdpPort(); // a TCP port is free as well, nearly always
    StartServer({"--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)});
    ASSERT_EQ(0u, HttpGet(metricsPort, "/metrics").find("HTTP/1.0 200"));
    [[maybe_unused]] const long before = ResidentKb(m_pServer->Pid());

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(metricsPort);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    const std::string head = "GET /metrics HTTP/1.1\r\nX-Long: ";
    ASSERT_EQ(ssize_t(head.size()), send(fd, head.data(), head.size(), MSG_NOSIGNAL));
    const std::string chunk(64 * 1024, 'a');
    std::string reply;
    char buffer[4096];
    for (int i = 0; i < 128 && reply.empty(); ++i)
    {
        pollfd pfd{fd, POLLOUT | POLLIN, 0};
        if (poll(&pfd, 1, 3000) <= 0)
            break;
        if ((pfd.revents & POLLIN) != 0)
        {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                reply.assign(buffer, static_cast<std::size_t>(n));
            break;
        }
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
            break;
    }
    close(fd);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 431 ")) << "no refusal while 8 MB were sent: " << reply;
#if !defined(__SANITIZE_ADDRESS__)
    const long after = ResidentKb(m_pServer->Pid());
    // (AddressSanitizer keeps freed memory aside, so the reads the server drops
    // after its refusal grow it there.)
    EXPECT_LT(after - before, 1024) << "kB grown: from " << before << " to " << after;
#endif
    EXPECT_EQ(0u, HttpGet(metricsPort, "/metrics").find("HTTP/1.0 200"));
}

// The value of a metric without labels on the page, or -1 when it is missing.
int64_t Sample(const std::string& page, const std::string& name)
{
    std::smatch m;
    const std::regex sample("(^|\n)" + name + " ([0-9]+)\n");
    return std::regex_search(page, m, sample) ? std::stoll(m[2]) : -1;
}

// A server of a fleet, reading its responses from Redis alone, with several
// workers: a change made in Redis reaches the clients of every worker; a value
// no client could take is refused and counted, the response held stays; Redis
// restarted without its data: the server reconnects, reads the hash again and
// /metrics tells the connection and the reconnection.
TEST_F(KestrumServerTest, FleetChangesFromRedisReachTheClientsOfEveryWorker)
{
    CRedisServer redis(m_dir.File("redis.log"));
    if (!redis.Start())
        GTEST_SKIP() << "no redis-server to run (Debian package redis-server)";
    ASSERT_EQ("1", redis.Command({"HSET", "kestrum:responses", "u", "first"}));
    const uint16_t metricsPort = FreeUdpPort(); // a TCP port is free as well, nearly always
    StartServer({"--workers", "4", "--redis", "redis://127.0.0.1:" + std::to_string(redis.Port()),
                 "--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)},
                false);
    auto waitMetric = [&](const char* name, int64_t want)
    {
        std::string page;
        for (int i = 0; i < 100; ++i)
        {
            page = HttpGet(metricsPort, "/metrics");
            if (Sample(page, name) == want)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << name << " never became " << want << "; page:\n" << page << "\nlog:\n" << Log();
    };
    waitMetric("kestrum_redis_connected", 1);

    const int kClients = 16;
    std::vector<std::unique_ptr<CPeerSocket>> peers;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kClients; ++i)
    {
        SCOPED_TRACE(i);
        peers.push_back(std::make_unique<CPeerSocket>(m_nPort));
        ids.push_back(SignIn(*peers.back(), static_cast<uint16_t>(100 + 10 * i)));
        const uint16_t seq = static_cast<uint16_t>(0x3000 + i);
        peers[i]->Send(Json(ids[i], seq, R"({"Cmd":"URLSubReq","URLList":[{"URL":"u"}]})"));
        EXPECT_TRUE(IsAckOf(peers[i]->Receive(), seq));
        EXPECT_EQ("first", CollectPushes(*peers[i], ids[i], 1)["u"]);
    }
    ASSERT_GE(Metric(HttpGet(metricsPort, "/metrics"), "kestrum_clients_online").second, 2)
        << "the clients are spread over the workers";

    auto change = [&](const std::string& text)
    {
        redis.Command({"HSET", "kestrum:responses", "u", text});
        redis.Command({"PUBLISH", "kestrum:changes", "u"});
    };
    change("second");
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ("second", CollectPushes(*peers[i], ids[i], 1)["u"]) << "client " << i << "; log:\n"
                                                                      << Log();

    change(std::string("bad\0value", 9));
    waitMetric("kestrum_redis_refused_values_total", 1);
    EXPECT_FALSE(peers[0]->Receive(500).has_value()) << "no push for a refused value";
    EXPECT_NE(std::string::npos, Log().find("kestrum:responses \"u\"")) << Log();

    // Redis gone and back empty: what was held is served meanwhile; the next
    // value arrives whether the server had reconnected before it was set or not.
    redis.Stop();
    waitMetric("kestrum_redis_connected", 0);
    ASSERT_TRUE(redis.Start());
    change("third");
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ("third", CollectPushes(*peers[i], ids[i], 1)["u"]) << "client " << i << "; log:\n" << Log();
    waitMetric("kestrum_redis_reconnects_total", 1);
    waitMetric("kestrum_redis_connected", 1);
}

// A fleet's Redis that asks for a password, and ACL users with and without
// the rights an instance needs: each refusal is one error line that names what
// was refused but never the password, a count on /metrics, and attempts spaced
// by the back-off rather than a tight loop; the right credentials connect.
// The spacing is watched over two seconds of real time, since the process's
// own timers cannot be driven from here (the back-off itself is tested alone).
TEST_F(KestrumServerTest, FleetRedisRefusingCredentialsOrRightsIsLoggedCountedAndRetriedWithTheBackoff)
{
    CRedisServer redis(m_dir.File("redis.log"));
    if (!redis.Start())
        GTEST_SKIP() << "no redis-server to run (Debian package redis-server)";
    ASSERT_EQ("1", redis.Command({"HSET", "kestrum:responses", "u", "shared"}));
    const std::string reads[] = {"~kestrum:*", "&kestrum:changes", "+hscan", "+hget", "+get", "+set", "+eval",
                                 "+ping"};
    auto setUser = [&](const std::string& name, std::vector<std::string> rights)
    {
        std::vector<std::string> args = {"ACL", "SETUSER", name, "reset", "on", ">pw-of-" + name};
        args.insert(args.end(), rights.begin(), rights.end());
        ASSERT_EQ("OK", redis.Command(args));
    };
    std::vector<std::string> noSubscribe(std::begin(reads), std::end(reads));
    setUser("nosubscribe", noSubscribe);
    std::vector<std::string> noHashRead = {"~kestrum:*", "&kestrum:changes", "+hget", "+get", "+set", "+eval",
                                           "+ping",      "+subscribe"};
    setUser("nohscan", noHashRead);
    std::vector<std::string> reader = noSubscribe;
    reader.push_back("+subscribe");
    setUser("reader", reader);
    std::vector<std::string> writer = reader;
    writer.insert(writer.end(), {"+hset", "+hdel", "+publish"});
    setUser("writer", writer);
    redis.RequirePassword("pw-Zx81q");
    WriteResponses("w\twritten\n");

    struct
    {
        const char* user;
        const char* password;
        bool writer;
        bool connects;
        const char* log; // in the log when refused
    } cases[] = {
        {"", "pw-wrong-7Qk", false, false, "the password refused (AUTH refused: WRONGPASS"},
        {"", "pw-Zx81q", false, true, ""},
        {"reader", "pw-of-nobody", false, false,
         "user \"reader\" or its rights refused (AUTH refused: WRONGPASS"},
        {"reader", "pw-of-reader", false, true, ""},
        {"nosubscribe", "pw-of-nosubscribe", false, false,
         "user \"nosubscribe\" or its rights refused (NOPERM"},
        {"nohscan", "pw-of-nohscan", false, false,
         "user \"nohscan\" or its rights refused (HSCAN kestrum:stamps: NOPERM"},
        {"reader", "pw-of-reader", true, true,
         "cannot put \"w\" into kestrum:responses: ERR The user executing the script can't run this command"},
        {"writer", "pw-of-writer", true, true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.user) + (c.writer ? " writing" : "") + ", " + c.password);
        CTestDir::Write(m_dir.File("password"), std::string(c.password) + "\n");
        const uint16_t metricsPort = FreePort(SOCK_STREAM, INADDR_LOOPBACK);
        const std::string address = std::string("redis://") + c.user + (*c.user != '\0' ? "@" : "") +
                                    "127.0.0.1:" + std::to_string(redis.Port());
        m_pServer.reset();
        StartServer({"--redis", address, "--redis-password-file", m_dir.File("password"), "--metrics-listen",
                     "127.0.0.1:" + std::to_string(metricsPort)},
                    c.writer);
        auto metric = [&](const std::string& name) { return Sample(HttpGet(metricsPort, "/metrics"), name); };
        auto waitFor = [&](const std::function<bool()>& done)
        {
            for (int i = 0; i < 100 && !done(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return done();
        };
        if (c.connects)
        {
            EXPECT_TRUE(waitFor([&] { return metric("kestrum_redis_connected") == 1; })) << Log();
            if (c.writer)
            {
                EXPECT_TRUE(waitFor(
                    [&]
                    {
                        return Log().find("into kestrum:responses") != std::string::npos ||
                               redis.Command({"HGET", "kestrum:responses", "w"}) == "written";
                    }));
            }
        }
        else
        {
            EXPECT_TRUE(waitFor([&] { return metric("kestrum_redis_auth_failures_total") >= 1; })) << Log();
            const int64_t before = metric("kestrum_redis_auth_failures_total");
            std::this_thread::sleep_for(std::chrono::seconds(2));
            // 250 + 500 + 1000 ms between attempts: at most a few in two seconds.
            EXPECT_LE(metric("kestrum_redis_auth_failures_total") - before, 4) << Log();
            EXPECT_EQ(0, metric("kestrum_redis_connected"));
        }
        const std::string log = Log();
        if (*c.log != '\0')
        {
            EXPECT_NE(std::string::npos, log.find(c.log)) << log;
        }
        if (c.writer && c.connects && *c.log == '\0')
        {
            EXPECT_EQ("written", redis.Command({"HGET", "kestrum:responses", "w"}));
            EXPECT_EQ(0, metric("kestrum_redis_auth_failures_total")) << log;
        }
        if (c.writer && *c.log != '\0')
        {
            EXPECT_TRUE(waitFor([&] { return metric("kestrum_redis_auth_failures_total") >= 1; })) << log;
        }
        std::size_t refusedLines = 0;
        for (std::size_t at = log.find("refused ("); at != std::string::npos;
             at = log.find("refused (", at + 1))
            ++refusedLines;
        EXPECT_EQ(c.connects ? 0u : 1u, refusedLines) << "one line until the next success:\n" << log;
        EXPECT_EQ(std::string::npos, log.find(c.password)) << "the password is never logged:\n" << log;
    }
}

// A Sentinel of the test's own on a free loopback port, speaking RESP with
// bytes written here: it names the master it is told to (or none), confirms
// SUBSCRIBE, and sends the messages it is told to its subscribers.
class CFakeSentinel
{
public:
    // On port, or on a free port when 0.
    explicit CFakeSentinel(uint16_t port = 0)
    {
        m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_nFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_nFd, 8);
        socklen_t len = sizeof addr;
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_wPort = ntohs(addr.sin_port);
        m_thread = std::thread([this]() { Serve(); });
    }
    ~CFakeSentinel()
    {
        m_bStop = true;
        m_thread.join();
        for (auto& client : m_mapClients)
            close(client.first);
        close(m_nFd);
    }

    uint16_t Port() const { return m_wPort; }

    // The master named from now on; port 0: none.
    void Name(uint16_t port)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wMaster = port;
    }
    std::size_t Subscribers()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (auto& client : m_mapClients)
            n += client.second.m_bSubscribed ? 1 : 0;
        return n;
    }
    // A message on +switch-master to every subscriber.
    void Announce(const std::string& payload)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string push = "*3\r\n$7\r\nmessage\r\n$14\r\n+switch-master\r\n$" +
                                 std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
        for (auto& client : m_mapClients)
            if (client.second.m_bSubscribed)
                (void)!write(client.first, push.data(), push.size());
    }

private:
    struct CClient
    {
        std::string m_strIn;
        bool m_bSubscribed = false;
    };

    // One whole command (an array of bulk strings) from the front of *pIn.
    static bool TakeCommand(std::string* pIn, std::vector<std::string>* pArgs)
    {
        std::size_t at = 0;
        auto line = [&](std::string* pOut)
        {
            const std::size_t end = pIn->find("\r\n", at);
            if (end == std::string::npos)
                return false;
            *pOut = pIn->substr(at, end - at);
            at = end + 2;
            return true;
        };
        std::string head;
        if (!line(&head) || head.empty() || head[0] != '*')
            return false;
        std::vector<std::string> args;
        for (long i = 0, n = std::stol(head.substr(1)); i < n; ++i)
        {
            std::string size;
            if (!line(&size) || size.empty() || size[0] != '$')
                return false;
            const std::size_t len = std::stoul(size.substr(1));
            if (pIn->size() < at + len + 2)
                return false;
            args.push_back(pIn->substr(at, len));
            at += len + 2;
        }
        pIn->erase(0, at);
        *pArgs = std::move(args);
        return true;
    }

    std::string Answer(const std::vector<std::string>& args, CClient* pClient)
    {
        if (!args.empty() && args[0] == "SENTINEL" && args.size() == 3 && args[2] == "fleet")
        {
            if (m_wMaster == 0)
                return "*-1\r\n";
            const std::string port = std::to_string(m_wMaster);
            return "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(port.size()) + "\r\n" + port + "\r\n";
        }
        if (!args.empty() && args[0] == "SUBSCRIBE" && args.size() == 2)
        {
            pClient->m_bSubscribed = true;
            return "*3\r\n$9\r\nsubscribe\r\n$" + std::to_string(args[1].size()) + "\r\n" + args[1] +
                   "\r\n:1\r\n";
        }
        return "-ERR unknown command\r\n";
    }

    void Serve()
    {
        while (!m_bStop)
        {
            std::vector<pollfd> fds{{m_nFd, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto& client : m_mapClients)
                    fds.push_back({client.first, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (fds[0].revents & POLLIN)
            {
                const int conn = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn >= 0)
                    m_mapClients[conn];
            }
            for (std::size_t i = 1; i < fds.size(); ++i)
            {
                if (fds[i].revents == 0)
                    continue;
                CClient& client = m_mapClients[fds[i].fd];
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0)
                {
                    close(fds[i].fd);
                    m_mapClients.erase(fds[i].fd);
                    continue;
                }
                client.m_strIn.append(buffer, static_cast<std::size_t>(n));
                std::vector<std::string> args;
                while (TakeCommand(&client.m_strIn, &args))
                {
                    const std::string reply = Answer(args, &client);
                    (void)!write(fds[i].fd, reply.data(), reply.size());
                }
            }
        }
    }

    int m_nFd = -1;
    uint16_t m_wPort = 0;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    uint16_t m_wMaster = 0;
    std::map<int, CClient> m_mapClients;
    std::thread m_thread;
};

// A writer of a fleet given three Sentinels: the first unreachable, the next
// naming a replica, the last the master. The instance passes over the first,
// does not believe the second (the server there says it is a replica) and
// connects to the master. Then a failover by hand: the replica promoted and
// announced on +switch-master while the old master still runs; the instance
// follows at once, reads the new master's hash (a change made there without a
// message reaches the client), counts the failover, and writes only there.
TEST_F(KestrumServerTest, FleetSentinelsNamingAReplicaAreNotBelievedAndAnnouncedMastersAreFollowed)
{
    CRedisServer master(m_dir.File("master.log"), {"--repl-diskless-sync-delay", "0"});
    if (!master.Start())
        GTEST_SKIP() << "no redis-server to run (Debian package redis-server)";
    CRedisServer replica(m_dir.File("replica.log"),
                         {"--replicaof", "127.0.0.1", std::to_string(master.Port())});
    ASSERT_TRUE(replica.Start());
    ASSERT_EQ("1", master.Command({"HSET", "kestrum:responses", "u", "on the master"}));
    auto waitFor = [](const std::function<bool()>& done)
    {
        for (int i = 0; i < 200 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return done();
    };
    ASSERT_TRUE(waitFor(
        [&] {
            return replica.Command({"HGET", "kestrum:responses", "u"}) == "on the master";
        }));
    CFakeSentinel liar;
    CFakeSentinel honest;
    liar.Name(replica.Port());
    honest.Name(master.Port());
    const uint16_t dead = FreePort(SOCK_STREAM, INADDR_LOOPBACK);

    WriteResponses("w\tfirst\n");
    const uint16_t metricsPort = FreePort(SOCK_STREAM, INADDR_LOOPBACK);
    StartServer({"--redis",
                 "redis+sentinel://127.0.0.1:" + std::to_string(dead) + ",127.0.0.1:" +
                     std::to_string(liar.Port()) + ",127.0.0.1:" + std::to_string(honest.Port()) + "/fleet",
                 "--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)});
    auto page = [&] { return HttpGet(metricsPort, "/metrics"); };
    auto onMaster = [&](uint16_t port)
    {
        return page().find("kestrum_redis_master_info{address=\"127.0.0.1:" + std::to_string(port) +
                           "\"} 1") != std::string::npos &&
               Sample(page(), "kestrum_redis_connected") == 1;
    };
    ASSERT_TRUE(waitFor([&] { return onMaster(master.Port()); })) << page() << Log();
    EXPECT_NE(std::string::npos, Log().find("127.0.0.1:" + std::to_string(replica.Port()) +
                                            ", which says it is a replica; not believed"))
        << Log();
    EXPECT_TRUE(waitFor([&] { return master.Command({"HGET", "kestrum:responses", "w"}) == "first"; }));

    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    peer.Send(Json(id, 0x4000, R"({"Cmd":"URLSubReq","URLList":[{"URL":"u"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x4000));
    EXPECT_EQ("on the master", CollectPushes(peer, id, 1)["u"]);

    // The failover: only a Sentinel's announcement tells the instance.
    ASSERT_TRUE(waitFor([&] { return liar.Subscribers() + honest.Subscribers() == 1; }))
        << "the instance listens to one Sentinel";
    ASSERT_EQ("OK", replica.Command({"REPLICAOF", "NO", "ONE"}));
    ASSERT_EQ("0", replica.Command({"HSET", "kestrum:responses", "u", "on the new master"}));
    liar.Name(replica.Port());
    honest.Name(replica.Port());
    const std::string announcement =
        "fleet 127.0.0.1 " + std::to_string(master.Port()) + " 127.0.0.1 " + std::to_string(replica.Port());
    liar.Announce(announcement);
    honest.Announce(announcement);
    EXPECT_EQ("on the new master", CollectPushes(peer, id, 1)["u"]) << Log();
    EXPECT_TRUE(waitFor([&] { return onMaster(replica.Port()); })) << page();
    EXPECT_EQ(1, Sample(page(), "kestrum_redis_failovers_total"));
    EXPECT_NE(std::string::npos,
              Log().find("announces 127.0.0.1:" + std::to_string(replica.Port()) + " as the master of fleet"))
        << Log();

    WriteResponses("w\tsecond\n", 2);
    EXPECT_TRUE(waitFor(
        [&] {
            return replica.Command({"HGET", "kestrum:responses", "w"}) == "second";
        }))
        << Log();
    EXPECT_EQ("first", master.Command({"HGET", "kestrum:responses", "w"})) << "the old master is not written";
}

// A writer whose Sentinels are all down at start serves its file, says once
// that no Sentinel answered, and keeps asking: once one comes up it connects
// to the master that one names and puts its file there.
TEST_F(KestrumServerTest, FleetWriterWithAllSentinelsDownServesItsFileAndKeepsAsking)
{
    CRedisServer master(m_dir.File("master.log"));
    if (!master.Start())
        GTEST_SKIP() << "no redis-server to run (Debian package redis-server)";
    const uint16_t first = FreePort(SOCK_STREAM, INADDR_LOOPBACK);
    const uint16_t second = FreePort(SOCK_STREAM, INADDR_LOOPBACK);
    ASSERT_NE(first, second);
    WriteResponses("w\tfrom the file\n");
    const uint16_t metricsPort = FreePort(SOCK_STREAM, INADDR_LOOPBACK);
    StartServer({"--redis",
                 "redis+sentinel://127.0.0.1:" + std::to_string(first) +
                     ",127.0.0.1:" + std::to_string(second) + "/fleet",
                 "--metrics-listen", "127.0.0.1:" + std::to_string(metricsPort)});
    CPeerSocket peer(m_nPort);
    const uint32_t id = SignIn(peer);
    peer.Send(Json(id, 0x4100, R"({"Cmd":"URLSubReq","URLList":[{"URL":"w"}]})"));
    EXPECT_TRUE(IsAckOf(peer.Receive(), 0x4100));
    EXPECT_EQ("from the file", CollectPushes(peer, id, 1)["w"]);
    EXPECT_EQ(0, Sample(HttpGet(metricsPort, "/metrics"), "kestrum_redis_connected"));
    const std::string told =
        "cannot be reached (no Sentinel named the master: 127.0.0.1:" + std::to_string(first) +
        ": Connection refused; 127.0.0.1:" + std::to_string(second) + ": Connection refused)";
    EXPECT_NE(std::string::npos, Log().find(told)) << Log();

    CFakeSentinel sentinel(second);
    sentinel.Name(master.Port());
    for (int i = 0; i < 200 && master.Command({"HGET", "kestrum:responses", "w"}) != "from the file"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ("from the file", master.Command({"HGET", "kestrum:responses", "w"})) << Log();
    EXPECT_EQ(1, Sample(HttpGet(metricsPort, "/metrics"), "kestrum_redis_connected"));
    const std::string log = Log();
    std::size_t lines = 0;
    for (std::size_t at = log.find("cannot be reached"); at != std::string::npos;
         at = log.find("cannot be reached", at + 1))
        ++lines;
    EXPECT_EQ(1u, lines) << "told once:\n" << log;
}

// A real Sentinel in front of a Redis with a password: one without a password
// of its own is used without one (the credentials are Redis's); one with
// another password refuses them, which is an error line, a count and no
// connection.
TEST_F(KestrumServerTest, FleetSentinelsWithoutAPasswordAreAskedWithoutOne)
{
    CRedisServer master(m_dir.File("master.log"));
    if (!master.Start())
        GTEST_SKIP() << "no redis-server to run (Debian package redis-server)";
    ASSERT_EQ("1", master.Command({"HSET", "kestrum:responses", "u", "held"}));
    master.RequirePassword("pw-of-redis");
    CTestDir::Write(m_dir.File("password"), "pw-of-redis\n");
    struct
    {
        const char* sentinelPassword; // empty: none
        bool connects;
    } cases[] = {{"", true}, {"pw-of-the-sentinel", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sentinelPassword);
        const uint16_t port = FreePort(SOCK_STREAM, INADDR_LOOPBACK);
        const std::string conf = m_dir.File("sentinel-" + std::to_string(port) + ".conf");
        std::string text = "port " + std::to_string(port) + "\nbind 127.0.0.1\ndir " + m_dir.File("") +
                           "\nsentinel monitor fleet 127.0.0.1 " + std::to_string(master.Port()) +
                           " 1\nsentinel auth-pass fleet pw-of-redis\n";
        if (*c.sentinelPassword != '\0')
            text += std::string("requirepass ") + c.sentinelPassword + "\n";
        CTestDir::Write(conf, text);
        const pid_t sentinel = fork();
        if (sentinel == 0)
        {
            const int log = open(m_dir.File("sentinel.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(log, 1);
            dup2(log, 2);
            execlp("redis-server", "redis-server", conf.c_str(), "--sentinel", static_cast<char*>(nullptr));
            _exit(127);
        }
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i)
        {
            redisContext* pContext = redisConnect("127.0.0.1", port);
            up = pContext != nullptr && pContext->err == 0;
            if (pContext != nullptr)
                redisFree(pContext);
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(up) << "the Sentinel did not start";

        const uint16_t metricsPort = FreePort(SOCK_STREAM, INADDR_LOOPBACK);
        m_pServer.reset();
        StartServer({"--redis", "redis+sentinel://127.0.0.1:" + std::to_string(port) + "/fleet",
                     "--redis-password-file", m_dir.File("password"), "--metrics-listen",
                     "127.0.0.1:" + std::to_string(metricsPort)},
                    false);
        auto metric = [&](const char* name) { return Sample(HttpGet(metricsPort, "/metrics"), name); };
        const char* waited = c.connects ? "kestrum_redis_connected" : "kestrum_redis_auth_failures_total";
        for (int i = 0; i < 100 && metric(waited) < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(c.connects ? 1 : 0, metric("kestrum_redis_connected")) << Log();
        if (c.connects)
            EXPECT_EQ(0, metric("kestrum_redis_auth_failures_total")) << Log();
        else
            EXPECT_NE(std::string::npos, Log().find("the password refused (Sentinel 127.0.0.1:" +
                                                    std::to_string(port) + ": AUTH refused: WRONGPASS"))
                << Log();
        EXPECT_EQ(std::string::npos, Log().find("pw-of-")) << Log();
        kill(sentinel, SIGKILL);
        waitpid(sentinel, nullptr, 0);
    }
}

} // namespace
