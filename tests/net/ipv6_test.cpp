// IPv6 hosts end to end: whole measurements through the engine and the system's ICMPv6
// sockets, raw and datagram, inside namespaces made for each test and addressed in
// 2001:db8::/32 (and 198.18.0.0/15 for the dual-stack host). Names come from a hosts file
// that only the measuring process sees.
#include <cstdlib>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/PING.h"
#include "ping_messages.h"
#include "tests/net/namespace_fixture.h"
#include "tests/support/measurement_checks.h"
#include "tests/support/probe_output.h"
#include "tests/support/status_lines.h"

namespace
{
constexpr int MEASURE_TIMEOUT_MS = 60000;
// What the peer's kernel writes into the packets it sends, so that a reply line showing it
// shows the hop limit the reply really arrived with.
constexpr int PEER_HOP_LIMIT = 42;

const char PROBER_IPV4[] = "198.18.0.1/24";
const char PEER_IPV4[] = "198.18.0.2";
const char PROBER_IPV6[] = "2001:db8::1/64";
const char PEER_IPV6[] = "2001:db8::2";
// Link-local addresses besides those the kernel makes up, so that the test knows them.
const char PROBER_LINK_LOCAL[] = "fe80::1/64";
const char PEER_LINK_LOCAL[] = "fe80::2";
// The TTL of the peer's IPv4 replies: the kernel's default.
constexpr int PEER_IPV4_TTL = 64;

// A hosts file for one test, seen only by the commands it wraps.
class CHostsFile : public CFileOverlay
{
public:
    explicit CHostsFile(const std::string& content) : CFileOverlay("/etc/hosts", content) {}
};

// The prober and a dual-stack peer one veth link apart.
class Ipv6Link : public ProberTest, public ::testing::WithParamInterface<SocketKindCase>
{
protected:
    void SetUp() override
    {
        SetUpProber(GetParam().kind);
        ConnectPeer({PROBER_IPV4, PROBER_IPV6, PROBER_LINK_LOCAL},
                    {std::string(PEER_IPV4) + "/24", std::string(PEER_IPV6) + "/64",
                     std::string(PEER_LINK_LOCAL) + "/64"});
        if (IsSkipped() || HasFatalFailure())
            return;
        // Per interface: the value under "all" does not reach interfaces that exist.
        const std::string hopLimit = std::to_string(PEER_HOP_LIMIT);
        ASSERT_TRUE(m_peer->Setup(
            {"sh", "-c",
             "for f in /proc/sys/net/ipv6/conf/*/hop_limit; do echo " + hopLimit + " > $f; done"}))
            << m_peer->Error();
    }

    // argv run in the prober's namespace with the privileges of the test's socket kind,
    // seeing hosts (if given) as /etc/hosts.
    CommandResult RunInProber(const std::vector<std::string>& argv, const CHostsFile* hosts)
    {
        std::vector<std::string> command = ProberCommand(*m_prober, GetParam().kind, argv);
        EXPECT_FALSE(command.empty()) << m_prober->Error();
        if (command.empty())
            return {};
        if (hosts)
            command = hosts->Wrap(command);
        const CommandResult result = m_prober->Run(command, MEASURE_TIMEOUT_MS);
        EXPECT_TRUE(result.started && !result.timedOut) << CommandLine(command);
        return result;
    }

    MeasurementResult Measure(const std::string& host, int count, const CHostsFile* hosts = nullptr)
    {
        const CommandResult result =
            RunInProber(ShortPauseProbeCommand({"measure", host, std::to_string(count)}), hosts);
        EXPECT_TRUE(result.Succeeded()) << result.output;
        return ParseFirstMeasurement(result.output);
    }

    // The name of the prober's end of the link, e.g. "ot4711x1", from "5: ot4711x1@if4: ...".
    std::string ProberInterface()
    {
        const CommandResult links =
            m_prober->Run({"ip", "-o", "link", "show", "type", "veth"}, SETUP_COMMAND_TIMEOUT_MS);
        EXPECT_TRUE(links.Succeeded()) << links.output;
        const size_t start = links.output.find(": ");
        const size_t end = links.output.find('@');
        if (start == std::string::npos || end == std::string::npos || end < start)
            return "";
        return links.output.substr(start + 2, end - start - 2);
    }
};

// The lines of count answered probes per size to host at address, and the result line.
void ExpectAnsweredMeasurement(const MeasurementResult& measurement, const std::string& host,
                               const std::string& address, int count, int hopLimit = PEER_HOP_LIMIT)
{
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    EXPECT_EQ((std::vector<long>{1, 1}), measurement.doneCodes);
    ASSERT_EQ(size_t(2 * (1 + count) + 2), measurement.lines.size());
    std::vector<long> times[2];
    for (int run = 0; run < 2; ++run)
    {
        const int dataBytes = run == 0 ? EXPECTED_SMALL_DATA_BYTES : EXPECTED_LARGE_DATA_BYTES;
        const size_t first = size_t(run * (1 + count));
        EXPECT_EQ(ICON_PINGING, measurement.lines[first].icon);
        EXPECT_EQ(PingingLine(host, address, dataBytes), measurement.lines[first].text);
        // An answer comes within the probe's wait of 1 s.
        times[run] = ExpectReplyLines(measurement.lines, first + 1, count,
                                      {address, dataBytes, hopLimit, 1000});
    }
    const size_t resultLine = measurement.lines.size() - 2;
    EXPECT_EQ(ExpectedResultLine(times[0], times[1]), measurement.lines[resultLine].text);
    // Kernel-stamped over ICMPv6 too: the capacity phase gives a figure or a lower bound, and
    // the size difference one from every probe answered, never "nothing measured".
    const StatusLine& capacity = measurement.lines.back();
    EXPECT_EQ(ICON_CAPACITY, capacity.icon) << capacity.text;
    EXPECT_EQ(0u, capacity.text.rfind("Path capacity: ", 0)) << capacity.text;
    const CapacityEstimate& sizes = measurement.report.sizeDifference;
    EXPECT_NE(CapacityEstimate::NothingMeasured, sizes.kind);
    EXPECT_EQ(count, sizes.answeredSmall);
    EXPECT_EQ(count, sizes.answeredLarge);
}

TEST_P(Ipv6Link, LiteralAnsweredWithThePeersHopLimit)
{
    ExpectAnsweredMeasurement(Measure(PEER_IPV6, 2), PEER_IPV6, PEER_IPV6, 2);
}

TEST_P(Ipv6Link, LiteralInBracketsIsTheSameHost)
{
    const std::string bracketed = std::string("[") + PEER_IPV6 + "]";
    ExpectAnsweredMeasurement(Measure(bracketed, 1), bracketed, PEER_IPV6, 1);
}

// A link-local address with the interface it lies on, written after it or inside brackets.
TEST_P(Ipv6Link, LinkLocalWithItsInterfaceIsAnswered)
{
    const std::string interface = ProberInterface();
    ASSERT_FALSE(interface.empty());
    const std::string zoned = std::string(PEER_LINK_LOCAL) + "%" + interface;
    for (const std::string& host : {zoned, "[" + zoned + "]"})
    {
        SCOPED_TRACE(host);
        ExpectAnsweredMeasurement(Measure(host, 1), host, PEER_LINK_LOCAL, 1);
    }
}

// Without its interface the kernel cannot send to a link-local address: the datagram socket
// refuses it as invalid; the raw socket takes the route to fe80::/64 if there is one (on a
// single link it then goes out there), else says the network is unreachable. Each send fails,
// and the first failure of each run is followed by a line that says what is missing.
TEST_P(Ipv6Link, LinkLocalWithoutItsInterfaceGetsAHint)
{
    const std::string interface = ProberInterface();
    ASSERT_FALSE(interface.empty());
    ASSERT_TRUE(m_prober->Setup({"ip", "-6", "route", "del", "fe80::/64", "dev", interface}))
        << m_prober->Error();
    const MeasurementResult measurement = Measure(PEER_LINK_LOCAL, 2);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    const std::string error = GetParam().kind == SocketKind::Raw ? "sendto() - WSAError: 10051"
                                                                 : "sendto() - WSAError: 10022";
    const std::string hint = LINK_LOCAL_ZONE_HINT;
    std::vector<std::string> expected;
    for (int dataBytes : {EXPECTED_SMALL_DATA_BYTES, EXPECTED_LARGE_DATA_BYTES})
    {
        // Probes that never left have their error lines, and no timeouts.
        const std::vector<std::string> run{PingingLine(PEER_LINK_LOCAL, PEER_LINK_LOCAL, dataBytes),
                                           error, hint, error};
        expected.insert(expected.end(), run.begin(), run.end());
    }
    expected.push_back("Cannot measure available bandwidth");
    EXPECT_EQ(expected, Texts(measurement.lines));
}

// An IPv4-mapped address is the IPv4 host: probed over IPv4, as the bare form always was.
TEST_P(Ipv6Link, Ipv4MappedLiteralIsProbedOverIpv4)
{
    const std::string mapped = std::string("::ffff:") + PEER_IPV4;
    for (const std::string& host : {mapped, "[" + mapped + "]"})
    {
        SCOPED_TRACE(host);
        ExpectAnsweredMeasurement(Measure(host, 1), host, PEER_IPV4, 1, PEER_IPV4_TTL);
    }
}

TEST_P(Ipv6Link, NameWithOnlyAnIpv6AddressFromTheHostsFile)
{
    const CHostsFile hosts(std::string(PEER_IPV6) + " v6only.ostrel.test\n");
    ASSERT_TRUE(hosts.Ok());
    ExpectAnsweredMeasurement(Measure("v6only.ostrel.test", 1, &hosts), "v6only.ostrel.test",
                              PEER_IPV6, 1);
}

TEST_P(Ipv6Link, HostIgnoringEchoGivesTimeouts)
{
    ASSERT_TRUE(m_peer->SetSysctl("net.ipv6.icmp.echo_ignore_all=1")) << m_peer->Error();
    const MeasurementResult measurement = Measure(PEER_IPV6, 1);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    ExpectStatusLines(UnansweredLines(PEER_IPV6, PEER_IPV6, 1), measurement.lines);
}

// Sending fails at once with the Windows Sockets number of the kernel's reason; each probe
// then times out.
TEST_P(Ipv6Link, UnreachableDestinationsGiveTheirErrorNumbers)
{
    ASSERT_TRUE(m_prober->Setup({"ip", "-6", "route", "add", "unreachable", "2001:db8:2::/48"}))
        << m_prober->Error();
    const struct
    {
        const char* host;
        const char* error;
    } cases[] = {
        {"2001:db8:1::9", "sendto() - WSAError: 10051"}, // no route at all
        {"2001:db8:2::9", "sendto() - WSAError: 10065"}, // a route that says unreachable
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.host);
        const MeasurementResult measurement = Measure(c.host, 1);
        SCOPED_TRACE("status lines:\n" + Show(measurement));
        ASSERT_TRUE(measurement.finished);
        const std::vector<std::string> expected{
            PingingLine(c.host, c.host, EXPECTED_SMALL_DATA_BYTES),
            c.error,
            PingingLine(c.host, c.host, EXPECTED_LARGE_DATA_BYTES),
            c.error,
            "Cannot measure available bandwidth",
        };
        ASSERT_EQ(expected.size(), measurement.lines.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(expected[i], measurement.lines[i].text) << "line " << i;
        EXPECT_EQ(ICON_ERROR, measurement.lines[1].icon);
    }
}

// The system's ping runs beside the measurement and probes the same host ten times as often:
// a raw socket sees its replies (and the neighbour discovery around them) too, and none of
// them may be taken for the answer to a probe of ours.
TEST_P(Ipv6Link, AnotherProgramsRepliesAreNotOurs)
{
    if (!RunCommand({"ping", "-V"}, SETUP_COMMAND_TIMEOUT_MS).Succeeded())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    constexpr int COUNT = 3;
    // The ping ends with the measurement (its -w only bounds it should the kill not come).
    const std::string script = std::string("ping -6 -n -q -i 0.1 -w 30 ") + PEER_IPV6 +
                               " >/dev/null 2>&1 & pid=$!; \"$@\"; status=$?; kill $pid; "
                               "wait; exit $status";
    std::vector<std::string> argv{"sh", "-c", script, "sh"};
    const std::vector<std::string> tool =
        ProbeCommand({"measure", PEER_IPV6, std::to_string(COUNT)});
    argv.insert(argv.end(), tool.begin(), tool.end());
    const CommandResult result = RunInProber(argv, nullptr);
    ASSERT_TRUE(result.Succeeded()) << result.output;
    const std::vector<MeasurementResult> measurements = ParseMeasurements(result.output);
    ASSERT_EQ(1u, measurements.size()) << result.output;
    ExpectAnsweredMeasurement(measurements.front(), PEER_IPV6, PEER_IPV6, COUNT);
}

// ostrel-cli against a name with an address of each family: IPv4 unless told otherwise.
TEST_P(Ipv6Link, CliFamilyOptionsPickTheAddress)
{
    const CHostsFile hosts(std::string(PEER_IPV4) + " dual.ostrel.test\n" + PEER_IPV6 +
                           " dual.ostrel.test\n");
    ASSERT_TRUE(hosts.Ok());
    const struct
    {
        std::vector<std::string> options;
        const char* address;
    } cases[] = {
        {{}, PEER_IPV4},
        {{"-4"}, PEER_IPV4},
        {{"-6"}, PEER_IPV6},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv{OSTREL_CLI};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"-n", "1", "dual.ostrel.test"});
        SCOPED_TRACE(CommandLine(argv));
        const CommandResult result = RunInProber(argv, &hosts);
        std::vector<std::string> lines;
        std::istringstream output(result.output);
        for (std::string line; std::getline(output, line);)
            lines.push_back(line);
        SCOPED_TRACE(result.output);
        ASSERT_EQ(6u, lines.size());
        EXPECT_EQ(PingingLine("dual.ostrel.test", c.address, EXPECTED_SMALL_DATA_BYTES), lines[0]);
        EXPECT_EQ(0u,
                  lines[1].rfind(std::string("Reply[1] from: ") + c.address + ": bytes=32 ", 0));
        EXPECT_EQ(PingingLine("dual.ostrel.test", c.address, EXPECTED_LARGE_DATA_BYTES), lines[2]);
        EXPECT_EQ(0u,
                  lines[3].rfind(std::string("Reply[1] from: ") + c.address + ": bytes=1032 ", 0));
        EXPECT_EQ(0u, lines[5].rfind("Path capacity: ", 0));
    }
}

// A forced family the host does not have is a name that does not resolve.
TEST_P(Ipv6Link, CliForcedFamilyTheLiteralLacksIsHostNotFound)
{
    const struct
    {
        const char* option;
        const char* host;
    } cases[] = {{"-6", PEER_IPV4}, {"-4", PEER_IPV6}, {"-6", "[::ffff:198.18.0.2]"}};
    for (const auto& c : cases)
    {
        const CommandResult result =
            RunInProber({OSTREL_CLI, c.option, "-n", "1", c.host}, nullptr);
        EXPECT_EQ(5, result.exitCode) << "not probed";
        const std::string notFound = std::string("Host not found: ") + c.host + "\n";
        EXPECT_EQ(notFound + notFound + "Cannot measure available bandwidth\n", result.output);
    }
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, Ipv6Link, BothSocketKinds(), CaseName<SocketKindCase>);
} // namespace
