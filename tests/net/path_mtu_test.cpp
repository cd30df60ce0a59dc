// Paths narrower than an Ethernet frame, measured by `ostrel-cli --capacity` through the
// system's sockets, raw and datagram, over IPv4 and IPv6. The prober reaches the far host
// through a router namespace; the narrow link (1400 or 1280 bytes) is either the prober's own
// link, whose MTU the kernel knows before anything is sent, or the link behind the router,
// which the prober learns of only from the router's report on a first datagram that was too
// big and got lost. The link behind the router is shaped to 10 Mbit/s both ways. The run must
// give the shaper's rate, with group datagrams of the narrow link's size, and the far host
// must never have had fragments to put together.
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/net/namespace_fixture.h"
#include "tests/support/json_reader.h"

namespace
{
constexpr int CLI_TIMEOUT_MS = 60000;
constexpr double SHAPER_MBIT = 10;
// Ten frames: pairs pass inside the bucket too quickly to time, so the run moves to bulks of
// 32, longer than the bucket, whose later gaps come at the shaper's rate (docs/accuracy.md).
constexpr char SHAPER_BURST_BYTES[] = "15140";
// tbf counts each frame's Ethernet header as well as its IP datagram.
constexpr double ETHERNET_HEADER_BYTES = 14;
// The echo's header, zero byte and tick count around its data.
constexpr double ECHO_FIELDS_BYTES = 13;

// Where the narrow link lies.
enum class Narrow
{
    Near, // the prober's own link
    Far,  // behind the router
};

struct PathMtuCase
{
    const char* name;
    bool ipv6;
    int mtu;
    Narrow where;
    SocketKind kind;
};

std::ostream& operator<<(std::ostream& out, const PathMtuCase& c)
{
    return out << c.name;
}

// How many datagrams reached space in fragments to be put together; -1 when unread.
long long ReassemblyRequests(const CTestNamespace& space, bool ipv6)
{
    const CommandResult read =
        space.Run({"cat", ipv6 ? "/proc/net/snmp6" : "/proc/net/snmp"}, SETUP_COMMAND_TIMEOUT_MS);
    if (!read.Succeeded())
        return -1;
    std::istringstream lines(read.output);
    std::string line;
    if (ipv6)
    {
        // "Ip6ReasmReqds                   0"
        while (std::getline(lines, line))
        {
            std::istringstream fields(line);
            std::string name;
            long long value = -1;
            if (fields >> name >> value && name == "Ip6ReasmReqds")
                return value;
        }
        return -1;
    }
    // "Ip: Forwarding ... ReasmReqds ..." and the values in the same order on the next line.
    std::vector<std::string> names;
    while (std::getline(lines, line))
    {
        if (line.rfind("Ip: ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (names.empty())
        {
            names = words;
            continue;
        }
        for (size_t i = 0; i < names.size() && i < words.size(); ++i)
            if (names[i] == "ReasmReqds")
                return std::stoll(words[i]);
    }
    return -1;
}

// prober --- router --- far, 198.18.0.0/24 and 2001:db8::/64 on the first link,
// 198.18.1.0/24 and 2001:db8:1::/64 on the second, which is shaped.
class NarrowPath : public ProberTest, public ::testing::WithParamInterface<PathMtuCase>
{
protected:
    void SetUp() override
    {
        const PathMtuCase& c = GetParam();
        SetUpProber(c.kind);
        if (SetUpEnded())
            return;
        m_router = std::make_unique<CTestNamespace>();
        m_far = std::make_unique<CTestNamespace>();
        // The link-local addresses, which neighbour discovery speaks from, usable at once:
        // otherwise IPv6 crosses the router only a second or two after the links came up.
        for (CTestNamespace* space : {m_prober.get(), m_router.get(), m_far.get()})
            ASSERT_TRUE(space->SetSysctl("net.ipv6.conf.default.accept_dad=0")) << space->Error();
        VethEnds nearLink;
        VethEnds farLink;
        ASSERT_TRUE(ConnectWithVeth(*m_prober, {"198.18.0.1/24", "2001:db8::1/64"}, *m_router,
                                    {"198.18.0.2/24", "2001:db8::2/64"}, &nearLink) &&
                    ConnectWithVeth(*m_router, {"198.18.1.1/24", "2001:db8:1::1/64"}, *m_far,
                                    {"198.18.1.2/24", "2001:db8:1::2/64"}, &farLink))
            << m_prober->Error() << m_router->Error() << m_far->Error();
        ASSERT_TRUE(
            m_router->SetSysctl("net.ipv4.ip_forward=1") &&
            m_router->SetSysctl("net.ipv6.conf.all.forwarding=1") &&
            m_prober->Setup({"ip", "route", "add", "198.18.1.0/24", "via", "198.18.0.2"}) &&
            m_prober->Setup(
                {"ip", "-6", "route", "add", "2001:db8:1::/64", "via", "2001:db8::2"}) &&
            m_far->Setup({"ip", "route", "add", "198.18.0.0/24", "via", "198.18.1.1"}) &&
            m_far->Setup({"ip", "-6", "route", "add", "2001:db8::/64", "via", "2001:db8:1::1"}))
            << m_prober->Error() << m_router->Error() << m_far->Error();
        const std::string mtu = std::to_string(c.mtu);
        CTestNamespace& narrowFirst = c.where == Narrow::Near ? *m_prober : *m_router;
        CTestNamespace& narrowSecond = c.where == Narrow::Near ? *m_router : *m_far;
        const VethEnds& narrow = c.where == Narrow::Near ? nearLink : farLink;
        ASSERT_TRUE(narrowFirst.Setup({"ip", "link", "set", "dev", narrow.first, "mtu", mtu}) &&
                    narrowSecond.Setup({"ip", "link", "set", "dev", narrow.second, "mtu", mtu}))
            << narrowFirst.Error() << narrowSecond.Error();
        const std::string rate = std::to_string(static_cast<int>(SHAPER_MBIT)) + "mbit";
        for (auto [space, device] : {std::make_pair(m_router.get(), farLink.first),
                                     std::make_pair(m_far.get(), farLink.second)})
        {
            ASSERT_TRUE(space->Setup({"tc", "qdisc", "add", "dev", device, "root", "tbf", "rate",
                                      rate, "burst", SHAPER_BURST_BYTES, "latency", "50ms"}))
                << space->Error();
        }
        m_command = ProberCommand(*m_prober, c.kind,
                                  {OSTREL_CLI, "--capacity", "--json", "--max-time", "6",
                                   c.ipv6 ? "2001:db8:1::2" : "198.18.1.2"});
        ASSERT_FALSE(m_command.empty()) << m_prober->Error();
    }

    std::unique_ptr<CTestNamespace> m_router;
    std::unique_ptr<CTestNamespace> m_far;
    std::vector<std::string> m_command;
};

TEST_P(NarrowPath, MeasuresWithDatagramsThatFitAndNoFragments)
{
    const PathMtuCase& c = GetParam();
    const CommandResult run = m_prober->Run(m_command, CLI_TIMEOUT_MS);
    ASSERT_TRUE(run.Succeeded()) << run.output;
    JsonValue json;
    ASSERT_TRUE(CJsonReader::Parse(run.output, &json)) << run.output;
    ASSERT_EQ(json["capacity"].kind, JsonValue::Object) << run.output;
    const JsonValue& capacity = json["capacity"];
    EXPECT_EQ(capacity["group_datagram_bytes"].number, c.mtu);
    // The shaper's rate in IP bytes of datagrams that fill the narrow link.
    const double shaperBitsPerSecond = SHAPER_MBIT * 1e6 * c.mtu / (c.mtu + ETHERNET_HEADER_BYTES);
    const double measured = capacity["bits_per_second"].number;
    EXPECT_NEAR(measured, shaperBitsPerSecond, shaperBitsPerSecond * 0.1) << run.output;
    // Only datagrams lost before the router's report may have been larger than the path:
    // behind a router the first one always is, next to the prober none.
    const double ipHeaderBytes = c.ipv6 ? 40 : 20;
    int answeredTooBig = 0;
    int lostTooBig = 0;
    for (const JsonValue& probe : json["probes"].items)
    {
        const bool tooBig = probe["size_bytes"].number + ECHO_FIELDS_BYTES + ipHeaderBytes > c.mtu;
        (probe["answered"].boolean ? answeredTooBig : lostTooBig) += tooBig;
    }
    EXPECT_EQ(answeredTooBig, 0);
    if (c.where == Narrow::Far)
    {
        EXPECT_GE(lostTooBig, 1);
    }
    else
    {
        EXPECT_EQ(lostTooBig, 0) << "the link's MTU is known before the first send";
    }
    EXPECT_EQ(ReassemblyRequests(*m_far, c.ipv6), 0) << "datagrams arrived in fragments";
    RecordProperty("bits_per_second", std::to_string(measured));
    RecordProperty("probes", std::to_string(static_cast<int>(json["sent"].number)));
}

std::vector<PathMtuCase> PathMtuCases()
{
    std::vector<PathMtuCase> cases;
    for (const SocketKind kind : {SocketKind::Raw, SocketKind::Datagram})
    {
        const bool raw = kind == SocketKind::Raw;
        cases.push_back(
            {raw ? "Ipv4Near1400Raw" : "Ipv4Near1400Datagram", false, 1400, Narrow::Near, kind});
        cases.push_back(
            {raw ? "Ipv4Far1280Raw" : "Ipv4Far1280Datagram", false, 1280, Narrow::Far, kind});
        cases.push_back(
            {raw ? "Ipv6Near1280Raw" : "Ipv6Near1280Datagram", true, 1280, Narrow::Near, kind});
        cases.push_back(
            {raw ? "Ipv6Far1280Raw" : "Ipv6Far1280Datagram", true, 1280, Narrow::Far, kind});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, NarrowPath, ::testing::ValuesIn(PathMtuCases()),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
