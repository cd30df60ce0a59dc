// The link emulator with IPv6: its delays for IPv6 packets, and a whole measurement of its far
// side's IPv6 address through the engine while every echo reply comes with copies.
#include <sstream>

#include "bench/bench_support.h"
#include "tests/emu/emu_fixture.h"

namespace
{
constexpr int PING_TIMEOUT_MS = 20000;
constexpr int MEASURE_TIMEOUT_MS = 60000;
// An IPv6 header and an ICMPv6 echo header.
constexpr int ICMPV6_ECHO_OVERHEAD = 48;

bool PingAvailable()
{
    return RunProgramToEnd({"ping", "-V"}, 5000).Succeeded();
}

// Ping's smallest round-trip time of count IPv6 echo requests with dataBytes each.
double SmallestPing6Time(const CEmulatedLink& link, int dataBytes, int count, std::string* output)
{
    const ProgramResult result = RunProgramToEnd(
        link.OnProberSide({"ping", "-6", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-s",
                           std::to_string(dataBytes), "-W", "2", FAR_ADDRESS6}),
        PING_TIMEOUT_MS);
    *output = result.output;
    const size_t at = result.output.find("rtt min/avg/max/mdev = ");
    if (!result.Succeeded() || at == std::string::npos)
        return -1;
    return std::atof(result.output.c_str() + at + 23);
}
} // namespace

TEST_F(EmulatedLinkTest, Ipv6PacketsTakeTheModeledTime)
{
    if (!PingAvailable())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    struct Case
    {
        double upKbps;
        double downKbps;
        double delayMs;
    };
    const Case cases[] = {{1000, 1000, 5}, {1000, 8000, 5}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.upKbps << " up, " << c.downKbps << " down, " << c.delayMs << " ms");
        LinkSettings settings;
        settings.rateUpKbps = c.upKbps;
        settings.rateDownKbps = c.downKbps;
        settings.delayMs = c.delayMs;
        settings.seconds = 60;
        settings.realtime = true;
        CEmulatedLink link(settings);
        ASSERT_TRUE(link.Ok()) << link.Error();
        for (int dataBytes : {32, 1032})
        {
            const double bits = (dataBytes + ICMPV6_ECHO_OVERHEAD) * 8.0;
            const double expected = 2 * c.delayMs + bits / c.upKbps + bits / c.downKbps;
            std::string output;
            const double measured = SmallestPing6Time(link, dataBytes, 5, &output);
            EXPECT_GE(measured, expected - 0.02) << dataBytes << " bytes\n" << output;
            EXPECT_LE(measured, expected + 1.0) << dataBytes << " bytes\n" << output;
        }
    }
}

// Each reply comes three times; the copies are late answers to a probe already answered, so
// each probe still gets exactly one reply line, numbered in order.
TEST_F(EmulatedLinkTest, Ipv6MeasurementTakesEachReplyOnce)
{
    constexpr int kCount = 3;
    constexpr int kCopies = 2;
    LinkSettings settings;
    settings.duplicateReplies = kCopies;
    settings.seconds = 60;
    CEmulatedLink link(settings);
    ASSERT_TRUE(link.Ok()) << link.Error();
    const ProgramResult result = RunProgramToEnd(
        link.OnProberSide({OSTREL_BENCH_PROBE, "measure", FAR_ADDRESS6, std::to_string(kCount)}),
        MEASURE_TIMEOUT_MS);
    ASSERT_TRUE(result.Succeeded()) << result.output;
    const std::vector<ToolMeasurement> measurements = ParseToolOutput(result.output);
    ASSERT_EQ(1u, measurements.size()) << result.output;
    const std::vector<ToolLine>& lines = measurements[0].lines;
    // The two runs, the result line and the path capacity line.
    ASSERT_EQ(size_t(2 * (1 + kCount) + 2), lines.size()) << result.output;
    for (int run = 0; run < 2; ++run)
    {
        const int dataBytes = run == 0 ? 32 : 1032;
        const size_t first = size_t(run * (1 + kCount));
        EXPECT_EQ(std::string("Pinging ") + FAR_ADDRESS6 + " [" + FAR_ADDRESS6 + "] with " +
                      std::to_string(dataBytes) + " bytes of data:",
                  lines[first].text);
        for (int i = 1; i <= kCount; ++i)
        {
            ReplyLine reply;
            ASSERT_TRUE(ParseReplyLine(lines[first + size_t(i)].text, &reply))
                << lines[first + size_t(i)].text;
            EXPECT_EQ(i, reply.number);
            EXPECT_EQ(FAR_ADDRESS6, reply.from);
            EXPECT_EQ(dataBytes, reply.bytes);
            EXPECT_EQ(64, reply.ttl);
        }
    }
    const std::map<std::string, long long> stats = link.Stop();
    ASSERT_EQ(1u, stats.count("duplicates"));
    EXPECT_EQ(2 * kCount * kCopies, stats.at("duplicates"));
}
