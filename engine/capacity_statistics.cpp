#include "engine/capacity_statistics.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double BITS_PER_BYTE = 8;
// Bits per microsecond are Mbit/s, a thousand kbit/s.
constexpr double KBPS_PER_BIT_PER_MICRO = 1000;
// Intervals reach two standard deviations either side: about 95 % of a normal spread.
constexpr double INTERVAL_DEVIATIONS = 2;
// The median absolute deviation of a normal sample times this is its standard deviation.
constexpr double MAD_TO_DEVIATION = 1.4826;
// A normal sample of three spans this many standard deviations on average.
constexpr double RANGE_OF_THREE_IN_DEVIATIONS = 1.693;
// The sweep's probes and their replies both cross the bottleneck.
constexpr double SWEEP_CROSSINGS = 2;
// The sweep's interval is never narrower than one microsecond over its whole span.
constexpr double SWEEP_RESOLUTION_MICROS = 1;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The spread of values as a standard deviation, from their median absolute deviation: one
// group that met a stall of the host does not widen it. Of three values, though, that is the
// median's distance to its nearer neighbour, and the third does not count at all: two jittered
// pairs that agree by chance would make the interval narrow however far off the third lies.
// Where the spread decides that a figure is precise, three are too few to set one aside, and
// their range stands for it (wholeRangeOfThree).
double RobustDeviation(const std::vector<double>& values, bool wholeRangeOfThree)
{
    if (values.size() < 2)
        return 0;
    if (wholeRangeOfThree && values.size() == 3)
    {
        const auto range = std::minmax_element(values.begin(), values.end());
        return (*range.second - *range.first) / RANGE_OF_THREE_IN_DEVIATIONS;
    }
    const double median = Median(values);
    std::vector<double> deviations;
    for (const double value : values)
        deviations.push_back(std::abs(value - median));
    return MAD_TO_DEVIATION * Median(deviations);
}

std::int64_t ResolutionOf(bool kernelTimed)
{
    return kernelTimed ? KERNEL_DISPERSION_RESOLUTION_MICROS
                       : USER_SPACE_DISPERSION_RESOLUTION_MICROS;
}

// The slope of a straight line through (x, y) fitted by least squares, and the standard
// error of that slope; false where the x do not spread.
bool FitLine(const std::vector<double>& x, const std::vector<double>& y, double* slope,
             double* slopeError)
{
    const double n = static_cast<double>(x.size());
    double meanX = 0;
    double meanY = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        meanX += x[i] / n;
        meanY += y[i] / n;
    }
    double sxx = 0;
    double sxy = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        sxx += (x[i] - meanX) * (x[i] - meanX);
        sxy += (x[i] - meanX) * (y[i] - meanY);
    }
    if (sxx <= 0)
        return false;
    *slope = sxy / sxx;
    double residuals = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double off = y[i] - (meanY + *slope * (x[i] - meanX));
        residuals += off * off;
    }
    *slopeError = n > 2 ? std::sqrt(residuals / (n - 2) / sxx) : 0;
    return true;
}
} // namespace

bool GroupTiming::Complete() const
{
    return sendMicros.size() >= 2 && receiveMicros.size() == sendMicros.size() &&
           std::all_of(receiveMicros.begin(), receiveMicros.end(),
                       [](std::int64_t micros) { return micros >= 0; });
}

std::int64_t GroupTiming::Dispersion() const
{
    // Replies may come out of order; the group spans from the first arrival to the last.
    const auto range = std::minmax_element(receiveMicros.begin(), receiveMicros.end());
    return *range.second - *range.first;
}

std::int64_t GroupTiming::DelaySum() const
{
    std::int64_t sum = 0;
    for (size_t i = 0; i < sendMicros.size(); ++i)
        sum += receiveMicros[i] - sendMicros[i];
    return sum;
}

double GroupTiming::SpacingMicros() const
{
    std::vector<std::int64_t> arrivals = receiveMicros;
    std::sort(arrivals.begin(), arrivals.end());
    if (arrivals.size() < 3)
        return static_cast<double>(Dispersion()) / static_cast<double>(arrivals.size() - 1);
    // The first reply of a group comes after an idle spell and is handed on a few
    // microseconds later than the ones right behind it (caches, a waking processor), so a
    // bulk is timed from its second arrival on: by a straight line through them, which
    // jitter on any single one moves less than it moves the span.
    arrivals.erase(arrivals.begin());
    std::vector<double> order;
    std::vector<double> offsets;
    for (size_t i = 0; i < arrivals.size(); ++i)
    {
        order.push_back(static_cast<double>(i));
        offsets.push_back(static_cast<double>(arrivals[i] - arrivals.front()));
    }
    double slope = 0;
    double slopeError = 0;
    FitLine(order, offsets, &slope, &slopeError);
    return slope;
}

double GroupTiming::Kbps() const
{
    const double spacing = SpacingMicros();
    if (!(spacing > 0))
        return 0;
    return datagramBytes * BITS_PER_BYTE / spacing * KBPS_PER_BIT_PER_MICRO;
}

void CDispersionFilter::Add(const GroupTiming& group)
{
    if (!group.Complete())
        return;
    if (!m_groups.empty() && m_groups.front().sendMicros.size() != group.sendMicros.size())
        m_groups.clear();
    m_groups.push_back(group);
}

double CDispersionFilter::KeptShare(int groupPackets)
{
    return std::min(MAX_KEPT_SHARE, KEPT_SHARE * std::max(1, groupPackets - 1));
}

DispersionEstimate CDispersionFilter::Estimate() const
{
    return EstimateWith(true);
}

std::vector<const GroupTiming*> CDispersionFilter::Kept(int groupPackets) const
{
    std::vector<const GroupTiming*> bySum;
    for (const GroupTiming& group : m_groups)
        bySum.push_back(&group);
    std::stable_sort(bySum.begin(), bySum.end(),
                     [](const GroupTiming* a, const GroupTiming* b)
                     { return a->DelaySum() < b->DelaySum(); });
    const int groups = static_cast<int>(m_groups.size());
    const int share = static_cast<int>(std::ceil(groups * KeptShare(groupPackets)));
    bySum.resize(static_cast<size_t>(std::min(groups, std::max(MIN_KEPT, share))));
    return bySum;
}

DispersionEstimate CDispersionFilter::EstimateWith(bool wholeRangeOfThree) const
{
    DispersionEstimate estimate;
    if (m_groups.empty())
        return estimate;
    estimate.groupPackets = static_cast<int>(m_groups.front().sendMicros.size());
    estimate.groups = static_cast<int>(m_groups.size());
    const std::vector<const GroupTiming*> kept = Kept(estimate.groupPackets);
    estimate.kept = static_cast<int>(kept.size());

    std::vector<double> rates;
    std::vector<double> dispersions;
    for (const GroupTiming* group : kept)
    {
        rates.push_back(group->Kbps());
        dispersions.push_back(static_cast<double>(group->Dispersion()));
        estimate.kernelTimed = estimate.kernelTimed && group->kernelReceive;
    }
    estimate.kbps = Median(rates);
    estimate.valid = estimate.kbps > 0;
    if (estimate.valid && estimate.kept >= MIN_KEPT)
    {
        const double root = std::sqrt(static_cast<double>(estimate.kept));
        const double statistical =
            INTERVAL_DEVIATIONS * RobustDeviation(rates, wholeRangeOfThree) / root / estimate.kbps;
        // The stamps' own microseconds (or a user-space clock's wake-ups) bound it from below.
        const double stamped = static_cast<double>(estimate.kernelTimed ? 1 : ResolutionOf(false)) /
                               Median(dispersions) / root;
        estimate.halfWidthPercent = 100 * std::max(statistical, stamped);
    }
    if (estimate.valid)
    {
        estimate.claim = CapacityClaim::Figure;
        const double reach = std::max(0.0, estimate.halfWidthPercent) / 100 * estimate.kbps;
        estimate.lowKbps = estimate.kbps - reach;
        estimate.highKbps = estimate.kbps + reach;
    }
    return estimate;
}

int CDispersionFilter::SuggestedGroupPackets() const
{
    const int current =
        m_groups.empty() ? PAIR_PACKETS : static_cast<int>(m_groups.front().sendMicros.size());
    if (m_groups.size() < static_cast<size_t>(MIN_KEPT))
        return current;
    std::vector<double> gaps;
    bool kernel = true;
    for (const GroupTiming& group : m_groups)
    {
        gaps.push_back(static_cast<double>(group.Dispersion()) / (current - 1));
        kernel = kernel && group.kernelReceive;
    }
    const double gap = Median(gaps);
    const double wanted = static_cast<double>(RESOLUTIONS_PER_GROUP * ResolutionOf(kernel));
    if (gap * (current - 1) >= wanted)
    {
        // Even the cleanest groups disagree: jitter, which longer groups average out. One
        // pair that cross traffic stretched among three kept ones must not send the run to
        // bulks, which cross traffic slips into: here the spread sets one of three aside.
        const DispersionEstimate estimate = EstimateWith(false);
        if (estimate.groups >= NOISY_AFTER_GROUPS && estimate.halfWidthPercent > NOISY_PERCENT)
            return MAX_GROUP_PACKETS;
        return current;
    }
    if (gap <= 0)
        return MAX_GROUP_PACKETS;
    return std::min(MAX_GROUP_PACKETS, 1 + static_cast<int>(std::ceil(wanted / gap)));
}

SweepEstimate FitSweep(const std::vector<SweepPoint>& points)
{
    SweepEstimate estimate;
    estimate.sizes = static_cast<int>(points.size());
    if (points.size() < 3)
        return estimate;
    std::vector<double> bytes;
    std::vector<double> minima;
    for (const SweepPoint& point : points)
    {
        bytes.push_back(point.datagramBytes);
        minima.push_back(static_cast<double>(point.minimumMicros));
    }
    double slope = 0; // microseconds per byte
    double slopeError = 0;
    if (!FitLine(bytes, minima, &slope, &slopeError) || slope <= 0)
        return estimate;
    estimate.valid = true;
    estimate.kbps = SWEEP_CROSSINGS * BITS_PER_BYTE / slope * KBPS_PER_BIT_PER_MICRO;
    const double span = (points.back().datagramBytes - points.front().datagramBytes) * slope;
    estimate.halfWidthPercent =
        100 * std::max(INTERVAL_DEVIATIONS * slopeError / slope,
                       span > 0 ? SWEEP_RESOLUTION_MICROS / std::abs(span) : 1.0);
    return estimate;
}

bool Disagree(const DispersionEstimate& groups, const SweepEstimate& sweep)
{
    if (!groups.valid || !sweep.valid || groups.halfWidthPercent < 0)
        return false;
    const double reach =
        groups.kbps * groups.halfWidthPercent / 100 + sweep.kbps * sweep.halfWidthPercent / 100;
    return std::abs(groups.kbps - sweep.kbps) > reach;
}
