// Whole measurements through the engine and the system sockets, run by ostrel_probe
// inside network namespaces made for each test: against loopback (answered) and against a
// peer whose kernel ignores echo requests (unanswered), over raw and datagram sockets.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "ping_messages.h"
#include "tests/net/namespace_fixture.h"
#include "tests/support/measurement_checks.h"
#include "tests/support/probe_output.h"
#include "tests/support/status_lines.h"
#include "tests/support/text_file.h"

namespace
{
// Two runs of at most 3 probes take well under this; the engine gives up before it.
constexpr int MEASURE_TIMEOUT_MS = 60000;

class Measurement : public ProberTest, public ::testing::WithParamInterface<SocketKindCase>
{
protected:
    void SetUp() override { SetUpProber(GetParam().kind); }

    // Runs a measurement of count probes per size to host inside the prober's namespace.
    MeasurementResult Measure(const std::string& host, int count)
    {
        const std::vector<std::string> argv =
            ProberCommand(*m_prober, GetParam().kind,
                          ShortPauseProbeCommand({"measure", host, std::to_string(count)}));
        EXPECT_FALSE(argv.empty()) << m_prober->Error();
        if (argv.empty())
            return {};
        const CommandResult result = m_prober->Run(argv, MEASURE_TIMEOUT_MS);
        EXPECT_TRUE(result.Succeeded()) << CommandLine(argv) << "\n" << result.output;
        return ParseFirstMeasurement(result.output);
    }
};

// Loopback answers at once, so both sizes take about the same time.
class LoopbackMeasurement : public Measurement
{
};

TEST_P(LoopbackMeasurement, EveryProbeAnsweredWithTtl64)
{
    constexpr int COUNT = 3;
    const MeasurementResult measurement = Measure("127.0.0.1", COUNT);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    EXPECT_EQ((std::vector<long>{1, 1}), measurement.doneCodes);
    ASSERT_EQ(size_t(2 * (1 + COUNT) + 2), measurement.lines.size());

    const std::vector<StatusLine>& lines = measurement.lines;
    EXPECT_EQ(ICON_PINGING, lines[0].icon);
    EXPECT_EQ(PingingLine("127.0.0.1", "127.0.0.1", EXPECTED_SMALL_DATA_BYTES), lines[0].text);
    const std::vector<long> smallTimes =
        ExpectReplyLines(lines, 1, COUNT, {"127.0.0.1", EXPECTED_SMALL_DATA_BYTES});
    EXPECT_EQ(ICON_PINGING, lines[1 + COUNT].icon);
    EXPECT_EQ(PingingLine("127.0.0.1", "127.0.0.1", EXPECTED_LARGE_DATA_BYTES),
              lines[1 + COUNT].text);
    const std::vector<long> largeTimes =
        ExpectReplyLines(lines, 2 + COUNT, COUNT, {"127.0.0.1", EXPECTED_LARGE_DATA_BYTES});

    // Round-trip times on loopback are a fraction of a millisecond, so the sums are nearly
    // always equal and the estimate gives up. Once in a while a tick boundary falls inside a
    // large probe's round trip only; the printed times then decide the line.
    const StatusLine& result = lines[lines.size() - 2];
    const std::string expected = ExpectedResultLine(smallTimes, largeTimes);
    EXPECT_EQ(expected, result.text);
    EXPECT_EQ(expected == "Cannot measure available bandwidth" ? ICON_ERROR : ICON_RESULT,
              result.icon);

    // Loopback is faster than the stamps and our own sending can time: the capacity phase
    // bounds it from below, and so do the two sizes.
    EXPECT_EQ(0u, lines.back().text.rfind("Path capacity: above ", 0)) << lines.back().text;
    EXPECT_EQ(ICON_CAPACITY, lines.back().icon);
    EXPECT_EQ(CapacityEstimate::LowerBound, measurement.report.sizeDifference.kind);
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, LoopbackMeasurement, BothSocketKinds(),
                         CaseName<SocketKindCase>);

// The peer sits in a namespace of its own, one veth link away, and ignores every echo
// request; it still answers ARP, so the probes do leave.
class UnansweredMeasurement : public Measurement
{
protected:
    void SetUp() override
    {
        Measurement::SetUp();
        ConnectPeer({"198.18.0.1/24"}, {"198.18.0.2/24"});
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_peer->SetSysctl("net.ipv4.icmp_echo_ignore_all=1")) << m_peer->Error();
    }
};

TEST_P(UnansweredMeasurement, EveryProbeTimesOut)
{
    const MeasurementResult measurement = Measure("198.18.0.2", 1);
    SCOPED_TRACE("status lines:\n" + Show(measurement));
    ASSERT_TRUE(measurement.finished);
    EXPECT_EQ((std::vector<long>{1, 1}), measurement.doneCodes);
    ExpectStatusLines(UnansweredLines("198.18.0.2", "198.18.0.2", 1), measurement.lines);
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, UnansweredMeasurement, BothSocketKinds(),
                         CaseName<SocketKindCase>);

// Twenty measurements at once on one host, each in its own process with a raw socket, which
// sees every echo reply of the host: each must count only the answers to its own probes.
class ConcurrentMeasurements : public ProberTest
{
protected:
    void SetUp() override { SetUpProber(SocketKind::Raw); }
};

TEST_F(ConcurrentMeasurements, EachProcessCountsOnlyItsOwnReplies)
{
    constexpr int PROCESSES = 20;
    constexpr int COUNT = 3;
    // Loopback answers in well under a millisecond, though a busy machine may delay a
    // process by a few. A reply taken from another process shows the time since that process
    // sent, at least the 40 ms between two starts.
    constexpr long LONGEST_LOOPBACK_MS = 20;
    char folderTemplate[] = "/tmp/ostrel-concurrent-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folderTemplate));
    const std::string folder = folderTemplate;

    // The processes start 40 ms apart, as runs started by hand or by a script would.
    const std::string tool = ProbeCommand({}).front();
    std::string script;
    for (int i = 0; i < PROCESSES; ++i)
    {
        char delay[16];
        std::snprintf(delay, sizeof delay, "0.%03d", i * 40);
        script += "(sleep " + std::string(delay) + "; '" + tool + "' measure 127.0.0.1 " +
                  std::to_string(COUNT) + " > " + folder + "/" + std::to_string(i) + ") & ";
    }
    script += "wait";
    const CommandResult run = m_prober->Run({"sh", "-c", script}, MEASURE_TIMEOUT_MS);
    EXPECT_TRUE(run.Succeeded()) << run.output;

    for (int i = 0; i < PROCESSES; ++i)
    {
        const MeasurementResult measurement =
            ParseFirstMeasurement(ReadFile(folder + "/" + std::to_string(i)));
        SCOPED_TRACE("process " + std::to_string(i) + ":\n" + Show(measurement));
        ASSERT_TRUE(measurement.finished);
        int replies = 0;
        std::vector<long> smallTimes;
        std::vector<long> largeTimes;
        for (const StatusLine& line : measurement.lines)
        {
            ReplyLine reply;
            if (!ParseReplyLine(line.text, &reply) || reply.from != "127.0.0.1" || reply.ttl != 64)
                continue;
            const long time = reply.timeMs;
            EXPECT_GE(time, 0) << line.text;
            EXPECT_LE(time, LONGEST_LOOPBACK_MS) << line.text;
            (replies < COUNT ? smallTimes : largeTimes).push_back(time);
            ++replies;
        }
        EXPECT_EQ(2 * COUNT, replies) << "every probe answered once";
        // The result line, then the path capacity line.
        ASSERT_GE(measurement.lines.size(), 2u);
        EXPECT_EQ(ExpectedResultLine(smallTimes, largeTimes),
                  measurement.lines[measurement.lines.size() - 2].text)
            << "the figure follows from this process's own times";
    }
    std::filesystem::remove_all(folder);
}
} // namespace
