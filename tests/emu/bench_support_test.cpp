// The benchmarks read the probe tool's and the system ping's output, apply Ostrel's formula
// themselves and judge whether a stated interval holds the true rate; a fault there would
// make every figure wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

#include "bench/bench_support.h"
#include "bench/capacity_claims.h"
#include "engine/report_json.h"

namespace
{
// A measurement line of the probe tool: M, a plain run's JSON with these status lines and the
// members in changes in place of its own (no probes, no figures), with the lines' icons beside
// it.
std::string ToolOutputLine(const std::vector<ToolLine>& lines, const Json& changes)
{
    Json measurement =
        Json::parse(R"({"schema_version":1,"ostrel_version":"1.0.0.1",)"
                    R"("started_at":"2026-12-15T00:56:18.893Z","host":"198.18.0.2",)"
                    R"("address":"198.18.0.2","family":"ipv4","mode":"bandwidth",)"
                    R"("probes_per_size":1,"probes":[],"sent":0,"answered":0,)"
                    R"("losses":0,"bandwidth_kbps":null,"bandwidth_tick_artefact":false,)"
                    R"("capacity":null,)"
                    R"("rate_limited":false,"duplicate_replies":0,"capacity_icmp_errors":[],)"
                    R"("serialisation":null,"lines":[],"finished":true})");
    Json icons = Json::array();
    for (const ToolLine& line : lines)
    {
        measurement["lines"].push_back(line.text);
        icons.push_back(line.icon);
    }
    for (const auto& change : changes.items())
        measurement[change.key()] = change.value();
    const Json printed = {{"measurement", measurement},
                          {"line_icons", icons},
                          {"done_codes", {1, 1}},
                          {"size_difference", {{"answered_small", 1}, {"answered_large", 1}}}};
    return JsonText(printed) + "\n";
}

// A plain run's capacity member that states claim, with these figures in bit/s.
Json CapacityMember(const char* claim, double bitsPerSecond, const Json& percent, double low,
                    const Json& high, int probes)
{
    return {{"bits_per_second", bitsPerSecond},
            {"interval_percent", percent},
            {"method", "packet_pairs"},
            {"claim", claim},
            {"low_bits_per_second", low},
            {"high_bits_per_second", high},
            {"other_direction_bits_per_second", nullptr},
            {"group_packets", 2},
            {"group_datagram_bytes", 1500},
            {"groups", probes / 2},
            {"groups_kept", 5},
            {"kernel_timed", true},
            {"probes", probes},
            {"answered", probes},
            {"seconds", 0.4},
            {"stop", "precise"},
            {"rate_limited", false},
            {"pause_ms", 0}};
}

// The serialisation member of a measurement's size difference: kbit/s and spread in percent
// (negative: unknown), or a lower bound.
std::string SizeDifference(double kbps, double percent, bool lowerBound = false)
{
    return JsonText({{"bits_per_second", kbps * 1000},
                     {"interval_percent", percent < 0 ? Json(nullptr) : Json(percent)},
                     {"method", "minimum_rtt_difference"},
                     {"lower_bound", lowerBound},
                     {"beside_capacity", nullptr}});
}

TEST(BenchSupport, ReadsTheProbeToolsMeasurements)
{
    const std::string output =
        ToolOutputLine({{1, "Pinging 198.18.0.2 [198.18.0.2] with 32 bytes of data:"},
                        {2, "Reply[1] from: 198.18.0.2: bytes=32 time=11ms TTL=64"},
                        {3, "Request Timed Out"},
                        {5, "Available bandwidth is: 487 kbit/s"}},
                       {{"bandwidth_kbps", 487}}) +
        ToolOutputLine({{0, "Cannot measure available bandwidth"}}, {{"finished", false}});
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

// A line that is no whole measurement is left out, and the measurements around it are read.
TEST(BenchSupport, LeavesOutLinesThatAreNoWholeMeasurement)
{
    const std::string good =
        ToolOutputLine({{5, "Available bandwidth is: 487 kbit/s"}}, {{"bandwidth_kbps", 487}});
    ASSERT_EQ(ParseToolOutput(good).size(), 1u);
    const auto changed = [&good](const std::function<void(Json&)>& change)
    {
        Json line = Json::parse(good);
        change(line);
        return JsonText(line) + "\n";
    };
    struct Case
    {
        const char* name;
        std::string line;
    };
    const Case cases[] = {
        {"cut_short", good.substr(0, good.size() / 2) + "\n"},
        {"an_icon_missing", changed([](Json& line) { line["line_icons"] = Json::array(); })},
        {"no_completions", changed([](Json& line) { line.erase("done_codes"); })},
        {"no_answers", changed([](Json& line) { line.erase("size_difference"); })},
        {"measurement_off_its_schema",
         changed([](Json& line) { line["measurement"]["sent"] = -1; })},
        {"the_old_text", "line 5 Available bandwidth is: 487 kbit/s\nfinished 1\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<ToolMeasurement> measurements = ParseToolOutput(good + c.line + good);
        ASSERT_EQ(measurements.size(), 2u);
        EXPECT_EQ(measurements[1].estimateKbps, 487);
    }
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

// The figure and the lower bound come from the capacity member, by the claim it states.
TEST(BenchSupport, ReadsThePathCapacity)
{
    const std::string output =
        ToolOutputLine(
            {{5, "Available bandwidth is: 487 kbit/s"},
             {6, "Path capacity: 9.87 Mbit/s (±1.2 %), 46 probes in 0.4 s"}},
            {{"bandwidth_kbps", 487},
             {"capacity", CapacityMember("figure", 9870000, 1.2, 9751560, 9988440, 46)}}) +
        ToolOutputLine({{0, "Cannot measure available bandwidth"},
                        {6, "Path capacity: above 3600 Mbit/s, 294 probes in 0.0 s"}},
                       {{"capacity", CapacityMember("lower_bound", 3600000000, nullptr, 3600000000,
                                                    nullptr, 294)}}) +
        ToolOutputLine({{0, "Path capacity: nothing measured, 42 probes in 2.0 s"}},
                       Json::object());
    const std::vector<ToolMeasurement> measurements = ParseToolOutput(output);
    ASSERT_EQ(measurements.size(), 3u);
    EXPECT_DOUBLE_EQ(measurements[0].capacityKbps, 9870);
    EXPECT_EQ(measurements[0].capacityAboveKbps, -1);
    EXPECT_EQ(measurements[1].capacityKbps, -1);
    EXPECT_DOUBLE_EQ(measurements[1].capacityAboveKbps, 3600000);
    EXPECT_EQ(measurements[2].capacityKbps, -1);
    EXPECT_EQ(measurements[2].capacityAboveKbps, -1);
}

// An unsteady range states neither a figure nor a lower bound, though its member holds a rate.
TEST(BenchSupport, AnUnsteadyRangeIsNoCapacityFigure)
{
    const std::vector<ToolMeasurement> measurements = ParseToolOutput(ToolOutputLine(
        {{6, "Path capacity: unsteady: between 4.0 and 11 Mbit/s, 60 probes in 1.0 s"}},
        {{"capacity", CapacityMember("unsteady", 12000000, nullptr, 4000000, 11000000, 60)}}));
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].capacityKbps, -1);
    EXPECT_EQ(measurements[0].capacityAboveKbps, -1);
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
        const char* json; // the capacity member; nullptr: the size difference below instead
        std::string serialisation;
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
        // A measurement's size difference as the probe tool prints it: a figure (kbit/s, spread
        // in percent, -1 unknown), a lower bound or none.
        {nullptr, SizeDifference(9870, 1.5), Claim::Figure, 9870, true, true},
        {nullptr, SizeDifference(9870, 1.0), Claim::Figure, 9870, false, true},
        {nullptr, SizeDifference(9870, -1), Claim::Figure, 9870, false, true},
        {nullptr, SizeDifference(8330, 0.5), Claim::Figure, 8330, false, false},
        {nullptr, SizeDifference(800000, -1, true), Claim::Above, 0, false, false},
        {nullptr, "null", Claim::NoFigure, 0, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json != nullptr ? c.json : c.serialisation);
        Statement said;
        if (c.json != nullptr)
        {
            JsonValue capacity;
            ASSERT_TRUE(CJsonReader::Parse(c.json, &capacity));
            said = StatementOf(capacity);
        }
        else
        {
            const std::vector<ToolMeasurement> measurements = ParseToolOutput(
                ToolOutputLine({}, {{"serialisation", Json::parse(c.serialisation)}}));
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
