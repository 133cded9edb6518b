// The machine identity through a scripted source: which adapter supplies the
// MAC part, the serial fallbacks, the format; and the routing-table parser.
#include "support/MachineIdentity.h"

#include "platform/PlatformNetInfo.h"

#include <cctype>
#include <gtest/gtest.h>

namespace
{

// Takes nHwAddrLen from the number of bytes given, so {0x12, 0x34} makes an adapter with a
// two-byte address. The list must fit into byHwAddr, since the loop copies without checking a
// bound.
platform::NetAdapter Adapter(std::initializer_list<unsigned char> addr, std::vector<std::string> gateways)
{
    platform::NetAdapter a;
    unsigned i = 0;
    for (unsigned char b : addr)
        a.byHwAddr[i++] = b;
    a.nHwAddrLen = i;
    a.vecGateways = std::move(gateways);
    return a;
}

// Answers from public members that a test may change between two calls, and records which volumes
// were asked for, so that both the result and the order of the fallbacks can be checked.
class CScriptedSource : public CMachineIdentitySource
{
public:
    bool ListAdapters(std::vector<platform::NetAdapter>& out) override
    {
        // The list is filled even when the query is set to fail. A caller that ignored the return
        // value would then find a usable adapter and give a different id.
        out = m_vecAdapters;
        return m_bListOk;
    }
    bool VolumeSerial(const char* root, uint32_t* pSerial) override
    {
        // A null root asks for the current directory's volume. It is recorded as text because a
        // std::string cannot be built from a null pointer.
        m_vecRootsAsked.push_back(root ? root : "(null)");
        if (root ? !m_bRootOk : !m_bCwdOk)
        {
            *pSerial = 0xDEADBEEF; // a failing source may leave garbage behind
            return false;
        }
        *pSerial = root ? m_nRootSerial : m_nCwdSerial;
        return true;
    }

    std::vector<platform::NetAdapter> m_vecAdapters;
    bool m_bListOk = true;
    bool m_bRootOk = true;
    bool m_bCwdOk = true;
    uint32_t m_nRootSerial = 0x0A0B0C0D;
    uint32_t m_nCwdSerial = 0x11223344;
    // In call order, and growing until a test clears it.
    std::vector<std::string> m_vecRootsAsked;
};

class MachineIdentityTest : public ::testing::Test
{
protected:
    // The source is installed by address, so TearDown() has to take it out again before m_source
    // is destroyed with the fixture.
    void SetUp() override { SetMachineIdentitySource(&m_source); }
    void TearDown() override { SetMachineIdentitySource(nullptr); }

    std::string Id()
    {
        // Starts with old text so that an id appended to it, instead of replacing it, would not
        // match.
        std::string out = "stale";
        return GetMachineId(out);
    }

    CScriptedSource m_source;
};

TEST_F(MachineIdentityTest, AdapterChoice)
{
    const auto a1 = Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {"192.168.1.1"});
    const auto a2 = Adapter({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, {"10.0.0.1"});
    const auto noGw = Adapter({0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {});
    // The last byte differs from noGw's, so a wrongly chosen adapter can be told apart in the id.
    const auto emptyGw = Adapter({0x01, 0x02, 0x03, 0x04, 0x05, 0x07}, {""});
    // The empty first entry must not end the search through the gateways of this adapter.
    const auto secondGw = Adapter({0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54}, {"", "172.16.0.1"});
    const auto shortAddr = Adapter({0x12, 0x34}, {"10.1.1.1"});
    // Windows lists an adapter without a gateway with the text "0.0.0.0".
    const auto zeroGw = Adapter({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, {"0.0.0.0"});

    struct Case
    {
        const char* name;
        std::vector<platform::NetAdapter> adapters;
        // Twelve hex digits of the chosen adapter's address, then eight of the root serial. With
        // no qualifying adapter only the eight remain. A short address is filled with zero bytes:
        // 12 34 becomes 123400000000.
        const char* expected;
    } cases[] = {
        {"example", {a1}, "001A2B3C4D5E0A0B0C0D"},
        {"no adapters", {}, "0A0B0C0D"},
        {"all gateways empty", {noGw, emptyGw}, "0A0B0C0D"},
        {"first with a gateway wins", {a1, a2}, "001A2B3C4D5E0A0B0C0D"},
        {"order decides", {a2, a1}, "AABBCCDDEEFF0A0B0C0D"},
        {"skips gatewayless", {noGw, emptyGw, a2}, "AABBCCDDEEFF0A0B0C0D"},
        {"second gateway entry qualifies", {emptyGw, secondGw}, "FEDCBA9876540A0B0C0D"},
        {"six bytes always", {shortAddr}, "1234000000000A0B0C0D"},
        {"0.0.0.0 is no gateway", {zeroGw, a2}, "AABBCCDDEEFF0A0B0C0D"},
        {"only 0.0.0.0", {zeroGw}, "0A0B0C0D"},
    };
    for (const Case& c : cases)
    {
        m_source.m_vecAdapters = c.adapters;
        EXPECT_EQ(c.expected, Id()) << c.name;
    }
}

TEST_F(MachineIdentityTest, AdapterListLimitAndFailure)
{
    std::vector<platform::NetAdapter> list(kMaxIdentityAdapters,
                                           Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {"192.168.1.1"}));
    m_source.m_vecAdapters = list;
    EXPECT_EQ("001A2B3C4D5E0A0B0C0D", Id()) << "16 adapters still fit";

    // One adapter over the limit discards the list as a whole. Using just the first 16 would still
    // give the MAC part, as they are all alike.
    list.push_back(list.front());
    m_source.m_vecAdapters = list;
    EXPECT_EQ("0A0B0C0D", Id()) << "more than 16 adapters";

    std::string mac = "x";
    // The list still holds 17 adapters, so this fails as well, and the old "x" must be gone from
    // the output.
    EXPECT_FALSE(GetMacAddressText(mac));
    EXPECT_EQ("", mac);

    // Back to one usable adapter, so that the failed query is the only reason left for the missing
    // MAC part.
    m_source.m_vecAdapters.resize(1);
    m_source.m_bListOk = false;
    EXPECT_EQ("0A0B0C0D", Id()) << "failed adapter query";
}

TEST_F(MachineIdentityTest, VolumeSerialFallbacks)
{
    m_source.m_vecAdapters = {Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {"192.168.1.1"})};

    m_source.m_nRootSerial = 0xABCDEF;
    EXPECT_EQ("001A2B3C4D5E00ABCDEF", Id()) << "leading zeros kept, digits uppercase";
    // A root that answers ends the search; the current directory is not asked.
    EXPECT_EQ((std::vector<std::string>{"/"}), m_source.m_vecRootsAsked);

    m_source.m_vecRootsAsked.clear();
    m_source.m_bRootOk = false;
    EXPECT_EQ(0x11223344u, GetVolumeSerial()) << "current directory's volume when the root fails";
    EXPECT_EQ((std::vector<std::string>{"/", "(null)"}), m_source.m_vecRootsAsked);

    // Both queries now fail and leave 0xDEADBEEF behind. The result must be 0 all the same, and
    // the id keeps its MAC part with eight zeros after it.
    m_source.m_bCwdOk = false;
    EXPECT_EQ(0u, GetVolumeSerial());
    EXPECT_EQ("001A2B3C4D5E00000000", Id());
}

TEST(MachineIdentitySystemTest, RealSourcesGiveWellFormedText)
{
    SetMachineIdentitySource(nullptr);
    std::string id;
    GetMachineId(id);
    // 8 characters are the serial alone, 20 the MAC part and the serial. Which of them appears
    // depends on the machine running the test.
    ASSERT_TRUE(id.size() == 8 || id.size() == 20) << id;
    for (char c : id)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
}

TEST(RouteTableTest, GatewaysOfOneInterface)
{
    // Addresses are 32-bit values in hex with the lowest byte first in the dotted form: 0102A8C0
    // read from its end is C0 A8 02 01, or 192.168.2.1. A row counts only with both flag bits set,
    // 0001 for up and 0002 for gateway, hence 0003. The last row has too few fields and must be
    // skipped.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" // default via 192.168.2.1
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n" // on-link, no gateway
        "eth1\t00000000\t010010AC\t0003\t0\t0\t200\t00000000\t0\t0\t0\n" // other interface
        "eth0\t0000000A\t0202A8C0\t0002\t0\t0\t100\t000000FF\t0\t0\t0\n" // not up
        "eth0\t0000000B\t0302A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n" // 192.168.2.3
        "eth0\t0000000C\t0102A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n" // repeat of the first
        "eth0\tgarbage\n";
    std::vector<std::string> out;
    platform::ParseRouteGateways(table, "eth0", out);
    EXPECT_EQ((std::vector<std::string>{"192.168.2.1", "192.168.2.3"}), out);

    out.clear();
    platform::ParseRouteGateways(table, "eth1", out);
    // 010010AC read from its end is AC 10 00 01, which is 172.16.0.1.
    EXPECT_EQ((std::vector<std::string>{"172.16.0.1"}), out);

    out.clear();
    platform::ParseRouteGateways("", "eth0", out);
    EXPECT_TRUE(out.empty());
}

} // namespace
