// What the load phase's result gives the outputs: the reply rate over the phase for its plot,
// the lines the measurement's log adds for it, and its JSON where no bucket was found.
#include <gtest/gtest.h>

#include "engine/load_output.h"
#include "engine/measurement_report.h"

namespace
{
struct SeriesCase
{
    const char* name;
    std::vector<ReplyArrival> arrivals;
    std::int64_t binMicros;
    std::vector<ReplyRateSample> expected;
};

std::ostream& operator<<(std::ostream& out, const SeriesCase& c)
{
    return out << c.name;
}

class ReplyRates : public ::testing::TestWithParam<SeriesCase>
{
};

TEST_P(ReplyRates, BinsTheRepliesByArrival)
{
    const SeriesCase& c = GetParam();
    const std::vector<ReplyRateSample> series = ReplyRateSeries(c.arrivals, 1000, c.binMicros);
    ASSERT_EQ(series.size(), c.expected.size());
    for (size_t i = 0; i < series.size(); ++i)
    {
        EXPECT_DOUBLE_EQ(series[i].seconds, c.expected[i].seconds) << i;
        EXPECT_DOUBLE_EQ(series[i].bitsPerSecond, c.expected[i].bitsPerSecond) << i;
    }
}

// 1500 bytes in a bin of 1 ms is 12 Mbit/s.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyRates,
    ::testing::Values(
        SeriesCase{"None", {}, 1000, {}},
        SeriesCase{"OneBin", {{1100, 1500}, {1900, 1500}}, 1000, {{0.0005, 24e6}}},
        // Out of order, as replies are collected; a bin with no reply reads 0, not left out.
        SeriesCase{"GapAndOrder",
                   {{3500, 1500}, {1200, 1500}},
                   1000,
                   {{0.0005, 12e6}, {0.0015, 0}, {0.0025, 12e6}}},
        SeriesCase{"NoWidth", {{1100, 1500}}, 0, {}}),
    [](const ::testing::TestParamInfo<SeriesCase>& info) { return std::string(info.param.name); });

LoadRunResult ShapedLoad()
{
    LoadRunResult load;
    load.host = "far";
    load.sent = 900;
    load.answered = 880;
    load.sentBytes = 900 * 1500.0;
    load.datagramBytes = 1500;
    ShapingStep first;
    first.kind = ShapingKind::Shaper;
    first.sustained = {10e6, 9.8e6, 10.2e6};
    first.peak = {100e6, 95e6, 105e6};
    first.burst = {1e6, 0.98e6, 1.02e6};
    ShapingStep second = first;
    second.sustained = {5e6, 4.9e6, 5.1e6};
    load.shaping.found = true;
    load.shaping.steps = {first, second};
    load.bucket = first.burst;
    load.stop = LoadStop::ShiftConfirmed;
    return load;
}

TEST(LoadReport, ItsLinesFollowInOrderWithTheirTexts)
{
    CMeasurementLog log;
    log.Begin("far", 5);
    LoadRunResult load = ShapedLoad();
    load.failures.push_back({RunFailure::FailedCall, "sendto()", 10055});
    log.BeginLoadPhase(30e6, 10);
    EXPECT_TRUE(log.Snapshot().measuringLoad);
    const int added = log.SetLoad(load);
    const MeasurementReport report = log.Snapshot();
    EXPECT_FALSE(report.measuringLoad);
    const std::vector<std::string> notes = LoadNotes(load);
    ASSERT_EQ(added, static_cast<int>(2 + notes.size()));
    ASSERT_EQ(report.events.size(), static_cast<size_t>(added));
    EXPECT_EQ(report.events[0].kind, ReportEvent::LoadError);
    EXPECT_EQ(StatusText(report, report.events[0]), RunFailureText(load.failures[0], "far"));
    EXPECT_EQ(StatusIconOf(report, report.events[0]), ICON_ERROR);
    EXPECT_EQ(report.events[1].kind, ReportEvent::LoadResult);
    EXPECT_EQ(StatusText(report, report.events[1]), LoadLine(load));
    EXPECT_NE(LoadLine(load).find("held to 10.0 Mbit/s"), std::string::npos) << LoadLine(load);
    for (size_t i = 0; i < notes.size(); ++i)
        EXPECT_EQ(StatusText(report, report.events[2 + i]), notes[i]);
    // The second step is a note of its own.
    EXPECT_NE(notes.front().find("held to 5.0 Mbit/s"), std::string::npos) << notes.front();
}

TEST(LoadReport, ANeverRunLoadAddsNoLine)
{
    CMeasurementLog log;
    log.Begin("far", 5);
    EXPECT_EQ(log.SetLoad(LoadRunResult{}), 0);
    EXPECT_TRUE(log.Snapshot().events.empty());
    EXPECT_FALSE(log.Snapshot().LoadRan());
}

TEST(LoadJsonObject, StatesNoFigureWhereNoBucketWasFound)
{
    LoadRunResult load = ShapedLoad();
    load.shaping.found = false;
    load.shaping.steps.clear();
    load.stop = LoadStop::ByteBudget;
    const Json json = LoadJson(load);
    EXPECT_FALSE(json.at("found").get<bool>());
    EXPECT_TRUE(json.at("rate").is_null());
    EXPECT_TRUE(json.at("bucket").is_null());
    EXPECT_TRUE(json.at("kind").is_null());
    EXPECT_EQ(json.at("stop"), "byte_budget");
    const Json shaped = LoadJson(ShapedLoad());
    EXPECT_EQ(shaped.at("kind"), "shaper");
    EXPECT_EQ(shaped.at("steps").size(), 2u);
    EXPECT_DOUBLE_EQ(shaped.at("rate").at("bits_per_second").get<double>(), 10e6);
}
} // namespace
