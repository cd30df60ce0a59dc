// Whole measurements through the engine and the system sockets, run by ostrel_net_tool
// inside network namespaces made for each test: against loopback (answered) and against a
// peer whose kernel ignores echo requests (unanswered), over raw and datagram sockets.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports std::function inside <regex> as maybe uninitialized when it optimises with
// the sanitizers on; a known false positive in the library, not in this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/measurement.h"
#include "ping_messages.h"
#include "tests/net/namespace_fixture.h"
#include "tests/net/tool_output.h"

namespace
{
// Two runs of at most 3 probes take well under this; the engine gives up before it.
constexpr int kMeasureTimeoutMs = 60000;
constexpr int kSmallDataBytes = 32;
constexpr int kLargeDataBytes = 1032;

// Reads what the tool printed with PrintMeasurement; empty if it printed no measurement.
MeasurementResult ParseMeasurement(const std::string& output)
{
    const std::vector<MeasurementResult> measurements = ParseMeasurements(output);
    return measurements.empty() ? MeasurementResult() : measurements.front();
}

std::string Show(const MeasurementResult& measurement)
{
    std::string text;
    for (const StatusLine& line : measurement.lines)
        text += "  [" + std::to_string(line.icon) + "] " + line.text + "\n";
    return text;
}

struct MeasureCase
{
    const char* name;
    SocketKind kind;
};

std::ostream& operator<<(std::ostream& out, const MeasureCase& c)
{
    return out << c.name;
}

class Measurement : public ProberTest, public ::testing::WithParamInterface<MeasureCase>
{
protected:
    void SetUp() override { SetUpProber(GetParam().kind); }

    // Runs a measurement of count probes per size to host inside the prober's namespace.
    MeasurementResult Measure(const std::string& host, int count)
    {
        const std::vector<std::string> argv = ProberCommand(
            *m_prober, GetParam().kind, ToolCommand({"measure", host, std::to_string(count)}));
        EXPECT_FALSE(argv.empty()) << m_prober->Error();
        if (argv.empty())
            return {};
        const CommandResult result = m_prober->Run(argv, kMeasureTimeoutMs);
        EXPECT_TRUE(result.Succeeded()) << CommandLine(argv) << "\n" << result.output;
        return ParseMeasurement(result.output);
    }
};

// Loopback answers at once, so both sizes take about the same time.
class LoopbackMeasurement : public Measurement
{
};

// Checks the reply lines of one run and adds up their times.
void ExpectReplies(const std::vector<StatusLine>& lines, size_t first, int count, int dataBytes,
                   std::vector<long>* times)
{
    const std::regex reply(
        R"(Reply\[(\d+)\] from: 127\.0\.0\.1: bytes=(\d+) time=(-?\d+)ms TTL=(\d+))");
    for (int i = 0; i < count; ++i)
    {
        const StatusLine& line = lines[first + static_cast<size_t>(i)];
        std::smatch fields;
        ASSERT_TRUE(std::regex_match(line.text, fields, reply)) << line.text;
        EXPECT_EQ(ICON_REPLY, line.icon) << line.text;
        EXPECT_EQ(std::to_string(i + 1), fields[1]) << line.text;
        EXPECT_EQ(std::to_string(dataBytes), fields[2]) << line.text;
        EXPECT_EQ("64", fields[4]) << line.text;
        const long time = std::stol(fields[3]);
        EXPECT_GE(time, 0) << line.text;
        times->push_back(time);
    }
}

TEST_P(LoopbackMeasurement, EveryProbeAnsweredWithTtl64)
{
    constexpr int kCount = 3;
    const MeasurementResult measurement = Measure("127.0.0.1", kCount);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    EXPECT_EQ((std::vector<long>{1, 1}), measurement.doneCodes);
    ASSERT_EQ(size_t(2 * (1 + kCount) + 2), measurement.lines.size());

    const std::vector<StatusLine>& lines = measurement.lines;
    std::vector<long> smallTimes;
    std::vector<long> largeTimes;
    EXPECT_EQ(ICON_PINGING, lines[0].icon);
    EXPECT_EQ(PingingLine("127.0.0.1", "127.0.0.1", kSmallDataBytes), lines[0].text);
    ExpectReplies(lines, 1, kCount, kSmallDataBytes, &smallTimes);
    EXPECT_EQ(ICON_PINGING, lines[1 + kCount].icon);
    EXPECT_EQ(PingingLine("127.0.0.1", "127.0.0.1", kLargeDataBytes), lines[1 + kCount].text);
    ExpectReplies(lines, 2 + kCount, kCount, kLargeDataBytes, &largeTimes);

    // Round-trip times on loopback are a fraction of a millisecond, so the sums are nearly
    // always equal and the estimate gives up. Once in a while a tick boundary falls inside a
    // large probe's round trip only; the printed times then decide the line.
    // Round-trip times on loopback are a fraction of a millisecond, so the sums are nearly
    // always equal and the estimate gives up. Once in a while a tick boundary falls inside a
    // large probe's round trip only; the printed times then decide the line.
    const StatusLine& result = lines[lines.size() - 2];
    const std::string expected = ExpectedResultLine(smallTimes, largeTimes);
    EXPECT_EQ(expected, result.text);
    EXPECT_EQ(expected == "Cannot measure available bandwidth" ? ICON_ERROR : ICON_RESULT,
              result.icon);

    // The kernel's stamps see the fraction of a millisecond that the ticks cannot: too
    // little to time the extra bytes, so the capacity is only bounded from below.
    EXPECT_EQ("Path capacity: above 800 Mbit/s, answered 3/3 small, 3/3 large", lines.back().text);
    EXPECT_EQ(ICON_CAPACITY, lines.back().icon);
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, LoopbackMeasurement,
                         ::testing::Values(MeasureCase{"RawSocket", SocketKind::Raw},
                                           MeasureCase{"DatagramSocket", SocketKind::Datagram}),
                         [](const ::testing::TestParamInfo<MeasureCase>& info)
                         { return std::string(info.param.name); });

// The peer sits in a namespace of its own, one veth link away, and ignores every echo
// request; it still answers ARP, so the probes do leave.
class UnansweredMeasurement : public Measurement
{
protected:
    void SetUp() override
    {
        Measurement::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_peer = std::make_unique<CTestNamespace>();
        ASSERT_TRUE(ConnectWithVeth(*m_prober, "198.18.0.1/24", *m_peer, "198.18.0.2/24"))
            << m_prober->Error() << m_peer->Error();
        ASSERT_TRUE(m_peer->SetSysctl("net.ipv4.icmp_echo_ignore_all=1")) << m_peer->Error();
    }

    std::unique_ptr<CTestNamespace> m_peer;
};

TEST_P(UnansweredMeasurement, EveryProbeTimesOut)
{
    const MeasurementResult measurement = Measure("198.18.0.2", 1);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    EXPECT_EQ((std::vector<long>{1, 1}), measurement.doneCodes);

    const std::vector<std::pair<int, std::string>> expected{
        {ICON_PINGING, PingingLine("198.18.0.2", "198.18.0.2", kSmallDataBytes)},
        {ICON_TIMEOUT, "Request Timed Out"},
        {ICON_PINGING, PingingLine("198.18.0.2", "198.18.0.2", kLargeDataBytes)},
        {ICON_TIMEOUT, "Request Timed Out"},
        {ICON_ERROR, "Cannot measure available bandwidth"},
        {ICON_ERROR, "Path capacity: nothing measured, answered 0/1 small, 0/1 large"},
    };
    ASSERT_EQ(expected.size(), measurement.lines.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(expected[i].first, measurement.lines[i].icon) << "line " << i;
        EXPECT_EQ(expected[i].second, measurement.lines[i].text) << "line " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, UnansweredMeasurement,
                         ::testing::Values(MeasureCase{"RawSocket", SocketKind::Raw},
                                           MeasureCase{"DatagramSocket", SocketKind::Datagram}),
                         [](const ::testing::TestParamInfo<MeasureCase>& info)
                         { return std::string(info.param.name); });

// Twenty measurements at once on one host, each in its own process with a raw socket, which
// sees every echo reply of the host: each must count only the answers to its own probes.
class ConcurrentMeasurements : public ProberTest
{
protected:
    void SetUp() override { SetUpProber(SocketKind::Raw); }
};

std::string ReadWhole(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(ConcurrentMeasurements, EachProcessCountsOnlyItsOwnReplies)
{
    constexpr int kProcesses = 20;
    constexpr int kCount = 3;
    // Loopback answers in well under a millisecond, though a busy machine may delay a
    // process by a few. A reply taken from another process shows the time since that process
    // sent, at least the 40 ms between two starts.
    constexpr long kLongestLoopbackMs = 20;
    char folderTemplate[] = "/tmp/ostrel-concurrent-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folderTemplate));
    const std::string folder = folderTemplate;

    // The processes start 40 ms apart, as runs started by hand or by a script would.
    const std::string tool = ToolCommand({}).front();
    std::string script;
    for (int i = 0; i < kProcesses; ++i)
    {
        char delay[16];
        std::snprintf(delay, sizeof delay, "0.%03d", i * 40);
        script += "(sleep " + std::string(delay) + "; '" + tool + "' measure 127.0.0.1 " +
                  std::to_string(kCount) + " > " + folder + "/" + std::to_string(i) + ") & ";
    }
    script += "wait";
    const CommandResult run = m_prober->Run({"sh", "-c", script}, kMeasureTimeoutMs);
    EXPECT_TRUE(run.Succeeded()) << run.output;

    const std::regex reply(R"(Reply\[\d+\] from: 127\.0\.0\.1: bytes=\d+ time=(-?\d+)ms TTL=64)");
    const std::regex bandwidth(R"(Available bandwidth is: (\d+) kbit/s)");
    for (int i = 0; i < kProcesses; ++i)
    {
        const MeasurementResult measurement =
            ParseMeasurement(ReadWhole(folder + "/" + std::to_string(i)));
        SCOPED_TRACE("process " + std::to_string(i) + ":\n" + Show(measurement));
        ASSERT_TRUE(measurement.finished);
        int replies = 0;
        std::vector<long> smallTimes;
        std::vector<long> largeTimes;
        for (const StatusLine& line : measurement.lines)
        {
            std::smatch fields;
            if (!std::regex_match(line.text, fields, reply))
                continue;
            const long time = std::stol(fields[1]);
            EXPECT_GE(time, 0) << line.text;
            EXPECT_LE(time, kLongestLoopbackMs) << line.text;
            (replies < kCount ? smallTimes : largeTimes).push_back(time);
            ++replies;
        }
        EXPECT_EQ(2 * kCount, replies) << "every probe answered once";
        // The result line, then the path capacity line.
        ASSERT_GE(measurement.lines.size(), 2u);
        EXPECT_EQ(ExpectedResultLine(smallTimes, largeTimes),
                  measurement.lines[measurement.lines.size() - 2].text)
            << "the figure follows from this process's own times";
    }
    std::filesystem::remove_all(folder);
}
} // namespace
