// The benchmarks read the probe tool's and the system ping's output, apply Ostrel's formula
// themselves and judge whether a stated interval holds the true rate; a fault there would
// make every figure wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "bench/bench_support.h"
#include "bench/capacity_claims.h"

namespace
{
TEST(BenchSupport, ReadsTheProbeToolsMeasurements)
{
    const std::string output = "line 1 Pinging 198.18.0.2 [198.18.0.2] with 32 bytes of data:\n"
                               "line 2 Reply[1] from: 198.18.0.2: bytes=32 time=11ms TTL=64\n"
                               "line 3 Request Timed Out\n"
                               "line 5 Available bandwidth is: 487 kbit/s\n"
                               "finished 1\n"
                               "line 0 Cannot measure available bandwidth\n"
                               "finished 0\n";
    const std::vector<ToolMeasurement> measurements = ParseToolOutput(output);
    ASSERT_EQ(measurements.size(), 2u);
    EXPECT_TRUE(measurements[0].finished);
    EXPECT_EQ(measurements[0].estimateKbps, 487);
    ASSERT_EQ(measurements[0].lines.size(), 4u);
    EXPECT_EQ(measurements[0].lines[1].icon, 2);
    EXPECT_EQ(measurements[0].lines[1].text,
              "Reply[1] from: 198.18.0.2: bytes=32 time=11ms TTL=64");
    EXPECT_FALSE(measurements[1].finished);
    EXPECT_EQ(measurements[1].estimateKbps, -1);
}

TEST(BenchSupport, TakesReplyLinesApart)
{
    struct Case
    {
        const char* text;
        std::optional<ReplyLine> parts; // none where the text is not a reply line
    };
    const Case cases[] = {
        {"Reply[1] from: 198.18.0.2: bytes=32 time=11ms TTL=64",
         ReplyLine{1, "198.18.0.2", 32, 11}},
        {"Reply[20] from: 127.0.0.1: bytes=1032 time=0ms TTL=64",
         ReplyLine{20, "127.0.0.1", 1032, 0}},
        {"Reply[3] from: 10.0.0.1: bytes=32 time=-299ms TTL=64",
         ReplyLine{3, "10.0.0.1", 32, -299}},
        {"Reply[2] from: 2001:db8::2: bytes=1032 time=7ms TTL=64",
         ReplyLine{2, "2001:db8::2", 1032, 7}},
        {"Reply[2] from: ::1: bytes=32 time=0ms TTL=64", ReplyLine{2, "::1", 32, 0}},
        {"Reply[1] from: 198.18.0.2 bytes=32 time=11ms TTL=64", std::nullopt},
        {"Request Timed Out", std::nullopt},
        {"Reply[1] from: 198.18.0.2: bytes=32 time=11ms TTL=64 extra", std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        ReplyLine reply;
        ASSERT_EQ(ParseReplyLine(c.text, &reply), c.parts.has_value());
        if (!c.parts)
            continue;
        EXPECT_EQ(reply.number, c.parts->number);
        EXPECT_EQ(reply.from, c.parts->from);
        EXPECT_EQ(reply.bytes, c.parts->bytes);
        EXPECT_EQ(reply.timeMs, c.parts->timeMs);
    }
}

TEST(BenchSupport, ReadsPingTimesAndLeavesDuplicatesOut)
{
    const std::string output = "PING 198.18.0.2 (198.18.0.2) 32(60) bytes of data.\n"
                               "40 bytes from 198.18.0.2: icmp_seq=1 ttl=64 time=11.1 ms\n"
                               "40 bytes from 198.18.0.2: icmp_seq=1 ttl=64 time=12.5 ms (DUP!)\n"
                               "40 bytes from 198.18.0.2: icmp_seq=3 ttl=64 time=10.95 ms\n"
                               "\n--- 198.18.0.2 ping statistics ---\n"
                               "3 packets transmitted, 2 received, 33% packet loss, time 2002ms\n"
                               "rtt min/avg/max/mdev = 10.950/11.025/11.100/0.075 ms\n";
    const std::map<int, double> times = ParsePingTimes(output);
    const std::map<int, double> expected = {{1, 11.1}, {3, 10.95}};
    EXPECT_EQ(times, expected);
}

TEST(BenchSupport, FormulaPairsBySequenceAndNeedsSlowerLargeProbes)
{
    struct Case
    {
        const char* name;
        std::map<int, double> small;
        std::map<int, double> large;
        double expected; // negative: no estimate
    };
    const Case cases[] = {
        {"symmetric 1000 kbit/s", {{1, 11}, {2, 11}}, {{1, 27}, {2, 27}}, 500},
        {"fractional times", {{1, 11.1}}, {{1, 27.1}}, 500},
        {"lost small probe drops its pair", {{2, 11}}, {{1, 99}, {2, 27}}, 500},
        {"lost large probe drops its pair", {{1, 11}, {2, 99}}, {{1, 27}}, 500},
        {"sums, not minima", {{1, 10}, {2, 12}}, {{1, 26}, {2, 36}}, 2 * 8000.0 / 40},
        {"large not slower", {{1, 11}}, {{1, 11}}, -1},
        {"large faster", {{1, 12}}, {{1, 11}}, -1},
        {"no pairs", {{1, 11}}, {{2, 27}}, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const double estimate = EstimateFromTimes(c.small, c.large);
        if (c.expected < 0)
            EXPECT_LT(estimate, 0);
        else
            EXPECT_NEAR(estimate, c.expected, 1e-9);
    }
}

TEST(BenchSupport, ReadsThePathCapacityLine)
{
    const std::string output = "line 5 Available bandwidth is: 487 kbit/s\n"
                               "line 6 Path capacity: 9.87 Mbit/s (±1.2 %), 46 probes in 0.4 s\n"
                               "finished 1\n"
                               "line 0 Cannot measure available bandwidth\n"
                               "line 6 Path capacity: above 3600 Mbit/s, 294 probes in 0.0 s\n"
                               "finished 1\n"
                               "line 0 Path capacity: nothing measured, 42 probes in 2.0 s\n"
                               "finished 1\n";
    const std::vector<ToolMeasurement> measurements = ParseToolOutput(output);
    ASSERT_EQ(measurements.size(), 3u);
    EXPECT_DOUBLE_EQ(measurements[0].capacityKbps, 9870);
    EXPECT_EQ(measurements[0].capacityAboveKbps, -1);
    EXPECT_EQ(measurements[1].capacityKbps, -1);
    EXPECT_DOUBLE_EQ(measurements[1].capacityAboveKbps, 3600000);
    EXPECT_EQ(measurements[2].capacityKbps, -1);
    EXPECT_EQ(measurements[2].capacityAboveKbps, -1);
}

// The smallest time of each size, whichever probes they belong to.
TEST(BenchSupport, MinimumFormulaTakesTheSmallestTimeOfEachSize)
{
    EXPECT_DOUBLE_EQ(
        MinimumEstimateFromTimes({{1, 10.5}, {2, 10.2}, {3, 12.0}}, {{1, 26.2}, {3, 30.0}}),
        16000 / 16.0);
    EXPECT_LT(MinimumEstimateFromTimes({}, {{1, 26.2}}), 0);
    EXPECT_LT(MinimumEstimateFromTimes({{1, 10.0}}, {{1, 10.0}}), 0);
    EXPECT_DOUBLE_EQ(PathCapacity(1000, 1000), 1000);
    EXPECT_NEAR(PathCapacity(1000, 8000), 1777.78, 0.01);
}

TEST(BenchSupport, IdealFigureAndMedian)
{
    EXPECT_DOUBLE_EQ(IdealEstimate(1000, 1000), 500);
    EXPECT_DOUBLE_EQ(IdealEstimate(128, 128), 64);
    EXPECT_NEAR(IdealEstimate(1000, 8000), 8000.0 / 9, 1e-9);
    EXPECT_DOUBLE_EQ(Median({3, 1, 2}), 2);
    EXPECT_DOUBLE_EQ(Median({4, 1, 3, 2}), 2.5);
    EXPECT_TRUE(std::isnan(Median({})));
}

TEST(BenchSupport, CoverageTakesEachClaimByWhatItStates)
{
    // The capacity mode's JSON as it is written now (a figure and its percentage) and with a
    // claim and ends of its own, then the 5-probe size difference; the truth is 10 Mbit/s.
    struct Case
    {
        const char* json; // the capacity member; nullptr: the line below instead
        const char* line;
        Claim claim;
        double kbps;
        bool covers;
        bool within5;
    };
    const Case cases[] = {
        {R"({"bits_per_second":10100000,"interval_percent":1.5})", "", Claim::Figure, 10100, true,
         true},
        {R"({"bits_per_second":10100000,"interval_percent":0.5})", "", Claim::Figure, 10100, false,
         true},
        {R"({"bits_per_second":9400000,"interval_percent":null})", "", Claim::Figure, 9400, false,
         false},
        {"null", "", Claim::NoFigure, 0, false, false},
        {R"({"claim":"unsteady","bits_per_second":12000000,"interval_percent":null,)"
         R"("low_bits_per_second":4000000,"high_bits_per_second":11000000})",
         "", Claim::Unsteady, 0, true, false},
        {R"({"claim":"unsteady","bits_per_second":12000000,"interval_percent":null,)"
         R"("low_bits_per_second":10500000,"high_bits_per_second":14000000})",
         "", Claim::Unsteady, 0, false, false},
        {R"({"claim":"lower_bound","bits_per_second":null,"interval_percent":null,)"
         R"("low_bits_per_second":8000000})",
         "", Claim::Above, 0, true, false},
        {R"({"claim":"lower_bound","bits_per_second":null,"interval_percent":null,)"
         R"("low_bits_per_second":800000000})",
         "", Claim::Above, 0, false, false},
        {R"({"claim":"figure","bits_per_second":9900000,"interval_percent":0.5,)"
         R"("low_bits_per_second":9800000,"high_bits_per_second":10050000})",
         "", Claim::Figure, 9900, true, true},
        {R"({"claim":"none","bits_per_second":9900000,"interval_percent":0.5})", "",
         Claim::NoFigure, 0, false, false},
        // The probe tool's record of a measurement's size difference: kind (0 a figure, 1 a
        // lower bound, 2 none), kbit/s and spread in percent (-1 unknown).
        {nullptr, "sizes 0 9870 1.5", Claim::Figure, 9870, true, true},
        {nullptr, "sizes 0 9870 1.0", Claim::Figure, 9870, false, true},
        {nullptr, "sizes 0 9870 -1", Claim::Figure, 9870, false, true},
        {nullptr, "sizes 0 8330 0.5", Claim::Figure, 8330, false, false},
        {nullptr, "sizes 1 800000 -1", Claim::Above, 0, false, false},
        {nullptr, "sizes 2 0 -1", Claim::NoFigure, 0, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json != nullptr ? c.json : c.line);
        Statement said;
        if (c.json != nullptr)
        {
            JsonValue capacity;
            ASSERT_TRUE(CJsonReader::Parse(c.json, &capacity));
            said = StatementOf(capacity);
        }
        else
        {
            const std::vector<ToolMeasurement> measurements =
                ParseToolOutput(std::string(c.line) + "\nfinished 1\n");
            ASSERT_EQ(measurements.size(), 1u);
            said = StatementOf(measurements[0]);
        }
        EXPECT_EQ(said.claim, c.claim);
        EXPECT_NEAR(said.kbps, c.kbps, 0.5);
        EXPECT_EQ(Covers(said, 10000), c.covers);
        EXPECT_EQ(WithinShare(said, 10000, 0.05), c.within5);
    }
}

TEST(BenchSupport, CountsOwnDescriptorsAndMemory)
{
    const int before = OpenDescriptors();
    ASSERT_GT(before, 2);
    FILE* file = std::fopen("/proc/self/status", "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    std::fclose(file);
    EXPECT_EQ(OpenDescriptors(), before);

    const long rss = ResidentKilobytes();
    ASSERT_GT(rss, 0);
    // Touch 8 MB: resident memory grows by about that much.
    std::vector<char> block(8 << 20, 1);
    EXPECT_GE(ResidentKilobytes() - rss, 7 * 1024) << static_cast<int>(block[12345]);
}
} // namespace
