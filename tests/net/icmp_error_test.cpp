// A far host whose firewall rejects echo requests with "administratively prohibited"
// (nftables' reject), over both socket kinds and both families. A raw socket reads the error
// like any datagram; the ICMP datagram socket of a user without CAP_NET_RAW gets it only on
// its error queue. Either way the plain runs name the error after each timeout, and the
// capacity mode and the capacity phase count the probes it met, one line per kind of error.
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "ping_messages.h"
#include "tests/net/namespace_fixture.h"
#include "tests/support/json_reader.h"
#include "tests/support/measurement_checks.h"
#include "tests/support/probe_output.h"
#include "tests/support/status_lines.h"

namespace
{
constexpr int RUN_TIMEOUT_MS = 60000;
constexpr char PEER_V4[] = "198.18.0.2";
constexpr char PEER_V6[] = "2001:db8::2";

struct RejectCase
{
    const char* name;
    SocketKind kind;
    bool ipv6;
};

using case_printing::operator<<;

// The error as the lines name it: the numbering of ICMP (type 3, code 13) and of ICMPv6
// (type 1, code 1) differ.
std::string ErrorName(bool ipv6)
{
    return ipv6 ? "destination unreachable (administratively prohibited)"
                : "destination unreachable (communication administratively prohibited)";
}

// A regular expression that matches text and nothing else.
std::string Literally(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([()\[\].*+?^$|{}\\])"), R"(\$&)");
}

// Which echo requests the far host's firewall rejects.
enum class Rejected
{
    Every,
    Over1100Bytes, // datagrams: the runs' probes pass, the phase's groups of 1500 bytes do not
};

class RejectingHost : public ProberTest, public ::testing::WithParamInterface<RejectCase>
{
protected:
    void SetUp() override
    {
        SetUpProber(GetParam().kind);
        ConnectPeer({"198.18.0.1/24", "2001:db8::1/64"}, {"198.18.0.2/24", "2001:db8::2/64"});
    }

    // The far host rejects what `rejected` names.
    void Reject(Rejected rejected)
    {
        if (SetUpEnded())
            return;
        if (!NftablesSkipReason().empty())
            GTEST_SKIP() << NftablesSkipReason();
        ASSERT_TRUE(
            RejectEchoRequests(*m_peer, rejected == Rejected::Every ? "" : "meta length > 1100 "))
            << m_peer->Error();
    }

    const char* Peer() const { return GetParam().ipv6 ? PEER_V6 : PEER_V4; }

    // Runs argv in the prober's namespace with the case's socket kind, which is to exit with
    // exitCode; its output.
    std::string RunProber(const std::vector<std::string>& argv, int exitCode = 0)
    {
        const std::vector<std::string> command = ProberCommand(*m_prober, GetParam().kind, argv);
        EXPECT_FALSE(command.empty()) << m_prober->Error();
        if (command.empty())
            return {};
        const CommandResult result = m_prober->Run(command, RUN_TIMEOUT_MS);
        EXPECT_TRUE(result.started && !result.timedOut && result.exitCode == exitCode)
            << CommandLine(command) << "\n"
            << result.output;
        return result.output;
    }

    // The one measurement ostrel_probe prints for a measurement of count probes per size.
    PrintedMeasurement Measure(int count)
    {
        const std::vector<PrintedMeasurement> printed = ReadPrintedMeasurements(
            RunProber(ShortPauseProbeCommand({"measure", Peer(), std::to_string(count)})));
        EXPECT_EQ(printed.size(), 1u);
        return printed.empty() ? PrintedMeasurement{} : printed.front();
    }
};

// Each probe still times out (only the host's echo answers it), and the line after its
// timeout names the error and its sender; no socket call fails on its account.
TEST_P(RejectingHost, EachTimeoutIsFollowedByTheErrorItMet)
{
    Reject(Rejected::Every);
    if (SetUpEnded())
        return;
    constexpr int COUNT = 2;
    const PrintedMeasurement printed = Measure(COUNT);
    const MeasurementResult measurement = MeasurementOf(printed);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);

    std::vector<StatusLine> expected;
    for (int dataBytes : {EXPECTED_SMALL_DATA_BYTES, EXPECTED_LARGE_DATA_BYTES})
    {
        expected.push_back({ICON_PINGING, PingingLine(Peer(), Peer(), dataBytes)});
        for (int probe = 1; probe <= COUNT; ++probe)
        {
            expected.push_back({ICON_TIMEOUT, "Request Timed Out"});
            expected.push_back({ICON_ERROR, "Probe " + std::to_string(probe) + ": " +
                                                ErrorName(GetParam().ipv6) + " from " + Peer()});
        }
    }
    // No probe was answered: the capacity phase sends nothing.
    expected.push_back({ICON_ERROR, "Cannot measure available bandwidth"});
    ExpectStatusLines(expected, measurement.lines);
    for (const JsonValue& probe : printed.json["probes"].items)
    {
        EXPECT_EQ(probe["outcome"].text, "timeout");
        EXPECT_EQ(probe["error"].kind, JsonValue::Null);
    }
}

// The capacity mode says once how many of its probes met the error, in its text and its JSON.
TEST_P(RejectingHost, TheCapacityModeCountsTheProbesThatMetTheError)
{
    Reject(Rejected::Every);
    if (SetUpEnded())
        return;
    // Exit status 1: no figure.
    JsonValue json;
    const std::string output =
        RunProber({OSTREL_CLI, "--capacity", "--json", "--max-time", "1", Peer()}, 1);
    ASSERT_TRUE(CJsonReader::Parse(output, &json)) << output;
    const int sent = static_cast<int>(json["sent"].number);
    ASSERT_GT(sent, 1) << output;
    EXPECT_EQ(json["answered"].number, 0) << output;
    const std::string line =
        std::to_string(sent) + " probes met " + ErrorName(GetParam().ipv6) + " from " + Peer();
    ASSERT_EQ(json["errors"].items.size(), 1u) << output;
    EXPECT_EQ(json["errors"][0].text, line);
    ASSERT_EQ(json["icmp_errors"].items.size(), 1u) << output;
    const JsonValue& error = json["icmp_errors"][0];
    EXPECT_EQ(error["type"].number, GetParam().ipv6 ? 1 : 3);
    EXPECT_EQ(error["code"].number, GetParam().ipv6 ? 1 : 13);
    EXPECT_EQ(error["error"].text, ErrorName(GetParam().ipv6));
    EXPECT_EQ(error["from"].text, Peer());
    EXPECT_EQ(error["probes"].number, sent);

    // The text: the count line (of this run's own probes), then the capacity line.
    const std::string text = RunProber({OSTREL_CLI, "--capacity", "--max-time", "1", Peer()}, 1);
    const std::regex expectedText("[0-9]+ probes met " + Literally(ErrorName(GetParam().ipv6)) +
                                  " from " + Peer() + "\nPath capacity: nothing measured, .*\n");
    EXPECT_TRUE(std::regex_match(text, expectedText)) << text;
}

// The runs' probes are answered; the phase's groups of larger datagrams are rejected. Its count
// line comes before its capacity line, in the dialog's lines and in the JSON.
TEST_P(RejectingHost, TheCapacityPhaseCountsTheProbesThatMetTheError)
{
    Reject(Rejected::Over1100Bytes);
    if (SetUpEnded())
        return;
    const PrintedMeasurement printed = Measure(1);
    const MeasurementResult measurement = MeasurementOf(printed);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    const std::vector<StatusLine>& lines = measurement.lines;
    ASSERT_GE(lines.size(), 7u);
    ExpectReplyLines(lines, 1, 1, {Peer(), EXPECTED_SMALL_DATA_BYTES});
    ExpectReplyLines(lines, 3, 1, {Peer(), EXPECTED_LARGE_DATA_BYTES});

    const JsonValue& errors = printed.json["capacity_icmp_errors"];
    ASSERT_EQ(errors.items.size(), 1u);
    const int met = static_cast<int>(errors[0]["probes"].number);
    EXPECT_GT(met, 1);
    EXPECT_EQ(errors[0]["from"].text, Peer());
    EXPECT_EQ(errors[0]["error"].text, ErrorName(GetParam().ipv6));
    // The result line, then the phase's count line and its capacity line.
    EXPECT_EQ(lines[5].text, std::to_string(met) + " probes met " + ErrorName(GetParam().ipv6) +
                                 " from " + Peer());
    EXPECT_EQ(lines[5].icon, ICON_ERROR);
    EXPECT_EQ(lines[6].text.rfind("Path capacity: ", 0), 0u) << lines[6].text;
}

INSTANTIATE_TEST_SUITE_P(
    SocketKinds, RejectingHost,
    ::testing::Values(RejectCase{"RawSocket", SocketKind::Raw, false},
                      RejectCase{"DatagramSocket", SocketKind::Datagram, false},
                      RejectCase{"RawSocketIpv6", SocketKind::Raw, true},
                      RejectCase{"DatagramSocketIpv6", SocketKind::Datagram, true}),
    CaseName<RejectCase>);
} // namespace
