// The size difference: minimum round trips per size from the microsecond stamps, the spread,
// the lower bound and the sizes without answers, beside the unchanged result line.
#include <gtest/gtest.h>

#include "engine/PING.h"
#include "engine/capacity.h"
#include "tests/support/status_lines.h"
#include "engine/estimator.h"
#include "tests/support/case_name.h"
#include "tests/support/measurement.h"
#include "tests/support/scripted_network.h"

namespace
{
using case_printing::operator<<;

constexpr std::int64_t LOST = -1;
// Added to a round trip: its reply's stamp was taken in user space.
constexpr std::int64_t USER_STAMPED = std::int64_t(1) << 40;
constexpr StampSource KERNEL = StampSource::Kernel;
constexpr StampSource USER = StampSource::UserSpace;

struct CapacityCase
{
    const char* name;
    std::vector<std::int64_t> smallMicros; // one per probe; LOST for no answer
    std::vector<std::int64_t> largeMicros;
    const char* resultLine;
    const char* sizeDifference; // as SizeDifferenceWords writes it
    int capacityIcon;           // ICON_ERROR where nothing was measured
    StampSource sendSource = KERNEL;
    bool stamps = true;
};

const char* const CANNOT = "Cannot measure available bandwidth";

std::vector<CapacityCase> CapacityCases()
{
    return {
        // 16010 us between the minima (10150 and 26160); the second-smallest round trips lie
        // 30 and 40 us above them: 40 / 16010, 0.25 % rounded up. The interval reaches past
        // 1000 kbit/s, so the figure is in Mbit/s, as it is in every run on this link.
        {"thousand_kbit_link",
         {10200, 10150, 10300, 10180, 10400},
         {26200, 26160, 26500, 26300, 26250},
         "Available bandwidth is: 500 kbit/s",
         "Path capacity: 0.999 Mbit/s (±0.3 %), answered 5/5 small, 5/5 large",
         ICON_CAPACITY},
        // The minima come from different probes; the jittered ones do not count. Gaps 21 and
        // 400 us over 1600 us.
        {"ten_mbit_with_jitter",
         {1000, 3021, 1021, 2500, 4000},
         {2600, 3000, 5000, 4100, 3500},
         "Available bandwidth is: 6666 kbit/s",
         "Path capacity: 10 Mbit/s (±25 %), answered 5/5 small, 5/5 large",
         ICON_CAPACITY},
        // 320 us: the whole difference lies inside one millisecond tick. The minima lie 10 us
        // below the next ones, within the stamps' 20 us: 20 / 320.
        {"fifty_mbit",
         {500, 510, 520},
         {820, 840, 830},
         CANNOT,
         "Path capacity: 50 Mbit/s (±6.3 %), answered 3/3 small, 3/3 large",
         ICON_CAPACITY},
        // 20 us of 130: a spread of 15 % leaves two significant digits.
        {"fewer_digits_where_the_spread_is_wide",
         {500, 505},
         {630, 640},
         CANNOT,
         "Path capacity: 120 Mbit/s (±16 %), answered 2/2 small, 2/2 large",
         ICON_CAPACITY},
        // 999.6 kbit/s is shown in the unit its rounded figure belongs to; one answer of a
        // size has no second one to show a spread.
        {"rounding_up_to_a_megabit",
         {20000},
         {36006},
         "Available bandwidth is: 500 kbit/s",
         "Path capacity: 1.0 Mbit/s (spread unknown), answered 1/1 small, 1/1 large",
         ICON_CAPACITY},
        {"slow_link",
         {40000, 40100},
         {165000, 165050},
         "Available bandwidth is: 64 kbit/s",
         "Path capacity: 128 kbit/s (±0.1 %), answered 2/2 small, 2/2 large",
         ICON_CAPACITY},
        // Loopback: a tick boundary inside one large round trip makes the result line a
        // large figure; the stamps see 10 us, within what they resolve.
        {"loopback_gives_a_lower_bound",
         {40, 45, 42},
         {52, 1055, 50},
         "Available bandwidth is: 24000 kbit/s",
         "Path capacity: above 800 Mbit/s, answered 3/3 small, 3/3 large",
         ICON_CAPACITY},
        {"large_probes_faster_give_a_lower_bound",
         {900, 950},
         {850, 870},
         CANNOT,
         "Path capacity: above 800 Mbit/s, answered 2/2 small, 2/2 large",
         ICON_CAPACITY},
        // A send time read in user space: differences below 100 us are not trusted.
        {"user_space_send_times_resolve_less",
         {1000, 1010},
         {1080, 1090},
         CANNOT,
         "Path capacity: above 160 Mbit/s, answered 2/2 small, 2/2 large, some times from "
         "user space",
         ICON_CAPACITY,
         USER},
        {"user_space_send_times_still_measure",
         {1000, 1010},
         {2600, 2613},
         "Available bandwidth is: 8000 kbit/s",
         "Path capacity: 10.0 Mbit/s (±6.3 %), answered 2/2 small, 2/2 large, some times from "
         "user space",
         ICON_CAPACITY,
         USER},
        // The kernel stamps the first replies after a socket asked for it only once it has
        // switched stamps on; the reply timed in user space instead is left out while each
        // size has kernel-timed ones (else 16160 us and 990 kbit/s).
        {"late_kernel_stamps_leave_user_space_times_out",
         {USER_STAMPED + 10000, 10150, 10180},
         {26200, 26160, 26300},
         "Available bandwidth is: 500 kbit/s",
         "Path capacity: 0.999 Mbit/s (±0.3 %), answered 3/3 small, 3/3 large",
         ICON_CAPACITY},
        {"only_user_space_times_in_a_size",
         {USER_STAMPED + 10000, USER_STAMPED + 10100},
         {26200, 26160},
         "Available bandwidth is: 500 kbit/s",
         "Path capacity: 990 kbit/s (±0.7 %), answered 2/2 small, 2/2 large, some times from "
         "user space",
         ICON_CAPACITY},
        // Lost probes leave the estimate to the answered ones; their pairs leave the sums.
        {"lost_probes_are_counted",
         {10200, LOST, 10150, 10180, 10400},
         {26200, 26160, LOST, 26300, 26250},
         "Available bandwidth is: 500 kbit/s",
         "Path capacity: 0.999 Mbit/s (±0.3 %), answered 4/5 small, 4/5 large",
         ICON_CAPACITY},
        {"no_small_probe_answered",
         {LOST, LOST, LOST},
         {26200, 26160, 26300},
         CANNOT,
         "Path capacity: nothing measured, answered 0/3 small, 3/3 large",
         ICON_ERROR},
        {"no_large_probe_answered",
         {10200, 10150},
         {LOST, LOST},
         CANNOT,
         "Path capacity: nothing measured, answered 2/2 small, 0/2 large",
         ICON_ERROR},
        // A socket that gives no stamps times nothing; the result line is what it was.
        {"socket_without_stamps",
         {10200, 10150},
         {26200, 26160},
         "Available bandwidth is: 500 kbit/s",
         "Path capacity: nothing measured, answered 0/2 small, 0/2 large",
         ICON_ERROR,
         KERNEL,
         false},
    };
}

// The estimate in one line, to check its fields at a glance.
std::string SizeDifferenceWords(const CapacityEstimate& estimate)
{
    std::string figure;
    switch (estimate.kind)
    {
    case CapacityEstimate::Measured:
        figure = RateWithSpread(estimate.kbps, estimate.spreadPercent);
        break;
    case CapacityEstimate::LowerBound:
        figure = "above " + RateBound(estimate.kbps);
        break;
    case CapacityEstimate::NothingMeasured:
        figure = NOTHING_MEASURED;
        break;
    }
    std::string line =
        CAPACITY_LINE_PREFIX + figure +
        FormatText(", answered %d/%d small, %d/%d large", estimate.answeredSmall,
                   estimate.probesPerSize, estimate.answeredLarge, estimate.probesPerSize);
    if (estimate.userSpaceTimes)
        line += ", some times from user space";
    return line;
}

std::deque<WaitStep> Steps(const std::vector<std::int64_t>& micros)
{
    std::deque<WaitStep> steps;
    for (std::int64_t rtt : micros)
    {
        if (rtt == LOST)
            steps.push_back(NoAnswer());
        else if (rtt >= USER_STAMPED)
            steps.push_back(AnswerMicros(rtt - USER_STAMPED, USER));
        else
            steps.push_back(AnswerMicros(rtt));
    }
    return steps;
}

StatusLine TakeLine(CMessageQueue& window)
{
    CMessageQueue::Message message;
    if (!window.WaitForMessage(&message, std::chrono::milliseconds(1000)) ||
        message.message != WM_PING_STATUS)
        return {-1, "(no status line)"};
    char* text = reinterpret_cast<char*>(message.lParam);
    StatusLine line{static_cast<int>(message.wParam), text};
    FreeString(text);
    return line;
}

class CapacityMeasurement : public ::testing::TestWithParam<CapacityCase>
{
protected:
    // Both runs of a measurement, then the estimate; returns the line the estimate posted.
    StatusLine Measure(const CapacityCase& c)
    {
        const int count = static_cast<int>(c.smallMicros.size());
        net.stamps = c.stamps;
        net.sendSource = c.sendSource;
        g_probeCount = count;
        log.Begin("target.test", count);
        for (bool small : {true, false})
        {
            g_smallProbes = small;
            net.steps = Steps(small ? c.smallMicros : c.largeMicros);
            CPing ping(net.Environment());
            ping.Run(count, "target.test", window.GetSafeHwnd(), RunOptions{AF_UNSPEC, &log});
            MeasurementResult run;
            EXPECT_TRUE(CollectUntilDone(window, &run, 1000));
        }
        EstimateBandwidth(window.GetSafeHwnd(), log);
        const StatusLine line = TakeLine(window);
        EXPECT_EQ(0u, window.PendingCount()) << "the result line only";
        return line;
    }

    CScriptedNetwork net;
    CMessageQueue window;
    CMeasurementLog log;
};
} // namespace

TEST_P(CapacityMeasurement, FollowsTheUnchangedResultLine)
{
    const CapacityCase c = GetParam();
    const StatusLine line = Measure(c);

    EXPECT_EQ(c.resultLine, line.text);
    EXPECT_EQ(line.text == CANNOT ? ICON_ERROR : ICON_RESULT, line.icon);
    const CapacityEstimate sizes = log.Snapshot().sizeDifference;
    EXPECT_EQ(c.sizeDifference, SizeDifferenceWords(sizes));
    EXPECT_EQ(c.capacityIcon == ICON_ERROR, sizes.kind == CapacityEstimate::NothingMeasured);
    EXPECT_TRUE(g_samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, CapacityMeasurement, ::testing::ValuesIn(CapacityCases()),
                         CaseName<CapacityCase>);

// Each answered probe keeps its tick-count time beside the microsecond one, so that the two
// can be compared probe by probe.
TEST(PreciseSamples, RecordEachAnsweredProbeBesideItsTickTime)
{
    CScriptedNetwork net;
    CMessageQueue window;
    net.steps = {AnswerMicros(26160), NoAnswer(), AnswerMicros(999)};
    CPing ping(net.Environment());
    ping.Run(3, "target.test", window.GetSafeHwnd());
    MeasurementResult run;
    ASSERT_TRUE(CollectUntilDone(window, &run, 1000));

    EXPECT_EQ((std::vector<std::int32_t>{26, -1, 0}), g_samples);
    const std::vector<PreciseSample> precise = ping.OwnReport().PreciseSamples();
    ASSERT_EQ(2u, precise.size());
    EXPECT_FALSE(precise[0].small);
    EXPECT_EQ(0, precise[0].probe);
    EXPECT_EQ(26160, precise[0].roundTripMicros);
    EXPECT_EQ(26, precise[0].roundTripMs);
    EXPECT_TRUE(precise[0].kernelTimed);
    EXPECT_EQ(2, precise[1].probe);
    EXPECT_EQ(999, precise[1].roundTripMicros);
}

// One link, one unit: the unit comes from the interval's upper end, so that a link at about
// 1 Mbit/s reads in Mbit/s whichever side of 1000 kbit/s its figure falls; three significant
// digits, two where the half-width's first digit lies further up; the percent rounded up.
TEST(CapacityText, OneUnitPerLinkAndDigitsThatTheIntervalCarries)
{
    const struct
    {
        double kbps;
        double percent;
        const char* text;
    } figures[] = {
        {997, 0.5, "0.997 Mbit/s (±0.5 %)"},   // reaches past 1000 kbit/s
        {1003, 0.5, "1.00 Mbit/s (±0.5 %)"},   // the same link in the next run
        {985, 1, "985 kbit/s (±1.0 %)"},       // wholly below 1000 kbit/s
        {999.6, 0.01, "1.00 Mbit/s (±0.1 %)"}, // 999.7 would read "1000 kbit/s"
        {94100, 0.8, "94.1 Mbit/s (±0.8 %)"},
        {94100, 12, "94 Mbit/s (±12 %)"},
        {123456, 7.7, "123 Mbit/s (±7.7 %)"},
        {10000, 0.001, "10.0 Mbit/s (±0.1 %)"}, // never "±0.0 %"
        {10000, 0.2, "10.0 Mbit/s (±0.2 %)"},   // 0.2 is no binary fraction: not "±0.3 %"
        {10000, 9.96, "10.0 Mbit/s (±10 %)"},   // ±0.996: down to tenths
        {63.7, 2, "64 kbit/s (±2.0 %)"},
        {1234567, 1, "1230 Mbit/s (±1.0 %)"},
        {1000, -1, "1.0 Mbit/s (spread unknown)"},
    };
    for (const auto& c : figures)
        EXPECT_EQ(c.text, RateWithSpread(c.kbps, c.percent)) << c.kbps << " ± " << c.percent;

    // Ranges rounded outwards, both ends in the upper one's unit.
    EXPECT_EQ("4.1 and 12 Mbit/s", RateRange(4130, 11200));
    EXPECT_EQ("0.58 and 1.3 Mbit/s", RateRange(589, 1210));
    EXPECT_EQ("580 and 990 kbit/s", RateRange(589, 981));
    EXPECT_EQ("0.58 and 1.0 Mbit/s", RateRange(589, 995)); // 995 up is 1000 kbit/s
    // Bounds rounded down: "above" never claims more than was measured.
    EXPECT_EQ("611 Mbit/s", RateBound(611900));
    EXPECT_EQ("999 kbit/s", RateBound(999.9));
}

TEST(CapacityLineText, ReadsBackFiguresAndLowerBounds)
{
    struct Case
    {
        const char* text;
        double figure; // -1: none
        double bound;  // -1: none
    };
    const Case cases[] = {
        {"Path capacity: 999 kbit/s (±0.2 %), answered 5/5 small, 5/5 large", 999, -1},
        {"Path capacity: 9.87 Mbit/s (±1.2 %), answered 5/5 small, 5/5 large", 9870, -1},
        {"Path capacity: 1.0 Mbit/s (spread unknown), answered 1/1 small, 1/1 large", 1000, -1},
        {"Path capacity: above 800 Mbit/s, answered 3/3 small, 3/3 large", -1, 800000},
        {"Path capacity: above 160 Mbit/s, answered 2/2 small, 2/2 large, some times from "
         "user space",
         -1, 160000},
        {"Path capacity: nothing measured, answered 0/3 small, 3/3 large", -1, -1},
        {"Path capacity: 12 parsecs", -1, -1},
        {"Available bandwidth is: 500 kbit/s", -1, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        double figure = -1;
        double bound = -1;
        EXPECT_EQ(c.figure >= 0, ParseCapacityLine(c.text, &figure));
        EXPECT_EQ(c.figure >= 0, IsMeasuredCapacityLine(c.text));
        EXPECT_EQ(c.bound >= 0, ParseCapacityLowerBound(c.text, &bound));
        EXPECT_DOUBLE_EQ(c.figure, figure);
        EXPECT_DOUBLE_EQ(c.bound, bound);
    }
}
