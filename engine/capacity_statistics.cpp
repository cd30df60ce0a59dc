#include "engine/capacity_statistics.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
constexpr double BITS_PER_BYTE = 8;
// Bits per microsecond are Mbit/s, a thousand kbit/s.
constexpr double KBPS_PER_BIT_PER_MICRO = 1000;
// Intervals reach two standard deviations either side: about 95 % of a normal spread.
constexpr double INTERVAL_DEVIATIONS = 2;
// The median of a normal sample of n lies this many standard deviations over the root of n
// from the sample's middle on average, somewhat further than its mean.
constexpr double MEDIAN_ERROR_IN_DEVIATIONS = 1.2533;
// The median absolute deviation of a normal sample times this is its standard deviation.
constexpr double MAD_TO_DEVIATION = 1.4826;
// A normal sample of three spans this many standard deviations on average.
constexpr double RANGE_OF_THREE_IN_DEVIATIONS = 1.693;
// The sweep's probes and their replies both cross the bottleneck.
constexpr double SWEEP_CROSSINGS = 2;
// The sweep's interval is never narrower than one microsecond over its whole span.
constexpr double SWEEP_RESOLUTION_MICROS = 1;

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

namespace statistics
{
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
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

// How many standard errors a median of few values must reach either side to hold the middle
// of their spread 95 times in 100 (Student's t for degreesOfFreedom): three values need more
// than twice what thirty need, since their spread itself is a guess.
double StudentFactor(int degreesOfFreedom)
{
    static constexpr double SMALL[] = {12.71, 4.303, 3.182, 2.776, 2.571,
                                       2.447, 2.365, 2.306, 2.262, 2.228};
    if (degreesOfFreedom < 1)
        return SMALL[0];
    if (degreesOfFreedom <= static_cast<int>(std::size(SMALL)))
        return SMALL[degreesOfFreedom - 1];
    // The Cornish-Fisher expansion about the normal 1.96, good to a thousandth from ten on.
    const double z = 1.96;
    const double n = degreesOfFreedom;
    return z + (z * z * z + z) / (4 * n) +
           (5 * std::pow(z, 5) + 16 * z * z * z + 3 * z) / (96 * n * n);
}
} // namespace statistics

using statistics::Median;
using statistics::RobustDeviation;
using statistics::StudentFactor;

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

namespace
{
// The first packet of a bulk its line starts from. The first reply of a group comes after
// an idle spell and is handed on a few microseconds later than the ones right behind it
// (caches, a waking processor), so it never counts. Replies that met jitter before a queue
// (a bottleneck on the way back, or links that keep their order) come further apart while
// the queue takes up the delays of the ones before and at their spacing once it has: the
// first quarter of a long bulk leans its line (1.5 % slow at 2 ms of jitter on 1.2 ms gaps,
// half that from the quarter on).
size_t FirstFitted(size_t packets)
{
    return std::max<size_t>(1, packets / 4);
}

// A straight line through times taken in send order: its slope, the spacing, and how far the
// times lie off it (a standard deviation; 0 where two points fix the line). For two times
// their difference; for more, a line through those from the first fitted one on
// (FirstFitted). In send order, not sorted by arrival: delays that each reply meets on its
// own (a busy far host) then move the line as often up as down, while sorted arrivals would
// stand for the spread of those delays and read a rate that falls as they grow.
struct SpacingFit
{
    double spacing = 0;
    double scatter = 0;
};

SpacingFit FitSpacing(const std::vector<std::int64_t>& micros)
{
    SpacingFit fit;
    if (micros.size() < 3)
    {
        fit.spacing = static_cast<double>(micros.back() - micros.front());
        return fit;
    }
    std::vector<double> order;
    std::vector<double> offsets;
    for (size_t i = FirstFitted(micros.size()); i < micros.size(); ++i)
    {
        order.push_back(static_cast<double>(i));
        offsets.push_back(static_cast<double>(micros[i] - micros[0]));
    }
    double slopeError = 0;
    FitLine(order, offsets, &fit.spacing, &slopeError);
    // The slope's error is the scatter over the root of the order's squared spread.
    const double points = static_cast<double>(order.size());
    fit.scatter = slopeError * std::sqrt(points * (points * points - 1) / 12);
    return fit;
}
} // namespace

double GroupTiming::SpacingMicros() const
{
    return FitSpacing(receiveMicros).spacing;
}

double GroupTiming::ScatterMicros() const
{
    return FitSpacing(receiveMicros).scatter;
}

double GroupTiming::SendSpacingMicros() const
{
    return FitSpacing(callMicros.size() == sendMicros.size() ? callMicros : sendMicros).spacing;
}

int GroupTiming::FittedGaps() const
{
    const size_t packets = receiveMicros.size();
    return packets < 3 ? 1 : static_cast<int>(packets - FirstFitted(packets)) - 1;
}

double GroupTiming::Kbps() const
{
    const double spacing = SpacingMicros();
    if (!(spacing > 0))
        return 0;
    return datagramBytes * BITS_PER_BYTE / spacing * KBPS_PER_BIT_PER_MICRO;
}

bool GroupTiming::KeptOurPace() const
{
    const double spacing = SpacingMicros();
    return spacing - SendSpacingMicros() < SENDER_PACED_SHARE * spacing;
}

void CDispersionFilter::Add(const GroupTiming& group)
{
    if (!group.Complete())
        return;
    const bool pair = group.sendMicros.size() == static_cast<size_t>(PAIR_PACKETS);
    if (pair)
        m_pairs.push_back(group);
    if (pair && Bulks())
    {
        ++m_checkPairs;
        return;
    }
    if (!m_groups.empty() && m_groups.front().sendMicros.size() != group.sendMicros.size())
        m_groups.clear();
    m_groups.push_back(group);
}

bool CDispersionFilter::Bulks() const
{
    return !m_groups.empty() &&
           m_groups.front().sendMicros.size() > static_cast<size_t>(PAIR_PACKETS);
}

double CDispersionFilter::KeptShare(int groupPackets)
{
    return std::min(MAX_KEPT_SHARE, KEPT_SHARE * std::max(1, groupPackets - 1));
}

std::vector<const GroupTiming*> CDispersionFilter::Kept(const std::vector<GroupTiming>& groups,
                                                        int groupPackets)
{
    // A group whose requests left apart (our thread was preempted between two sends) did not
    // queue: its delay sum is the smallest of all, by the very wait it did not have, so the
    // cleanest groups would be those. While such groups are the fewer, they are set aside;
    // where they are the most, the path may be faster than we send, and the claim says so.
    std::vector<const GroupTiming*> queued;
    std::vector<const GroupTiming*> bySum;
    for (const GroupTiming& group : groups)
    {
        bySum.push_back(&group);
        if (!group.KeptOurPace())
            queued.push_back(&group);
    }
    if (2 * queued.size() > bySum.size())
        bySum = queued;
    std::stable_sort(bySum.begin(), bySum.end(),
                     [](const GroupTiming* a, const GroupTiming* b)
                     { return a->DelaySum() < b->DelaySum(); });
    const int candidates = static_cast<int>(bySum.size());
    const int share = static_cast<int>(std::ceil(candidates * KeptShare(groupPackets)));
    bySum.resize(static_cast<size_t>(std::min(candidates, std::max(MIN_KEPT, share))));
    return bySum;
}

namespace
{
// The rate of datagrams of that many bytes, spacingMicros apart.
double RateOf(int datagramBytes, double spacingMicros)
{
    return datagramBytes * BITS_PER_BYTE / spacingMicros * KBPS_PER_BIT_PER_MICRO;
}

// What the kept groups' spacing allows to claim, its median spacingMicros give or take
// reachMicros, of which resolvedMicros is what the stamps alone leave open; excessMicros is
// how much further apart the replies came than we sent the requests; closestMicros is the
// smallest kept spacing less the stamps' resolution.
void Claim(int datagramBytes, double spacingMicros, double reachMicros, double resolvedMicros,
           double excessMicros, double closestMicros, DispersionEstimate* estimate)
{
    const double longest = spacingMicros + reachMicros;
    const double shortest = spacingMicros - reachMicros;
    if (!(longest > 0))
        return; // replies that came reversed stand for no rate at all
    estimate->valid = true;
    // A few kept pairs on a slow busy link, one or two stretched by a packet of cross
    // traffic, spread so widely that the interval reaches down to no spacing at all; but
    // every one of them did come that far apart, and no rate is faster than the closest of
    // them shows: a range, not "above" a rate (2 of 12 plain runs on a 1 Mbit/s link half
    // used by others read "above 352 kbit/s").
    const bool timed = resolvedMicros <= UNSTEADY_SHARE * spacingMicros &&
                       excessMicros >= SENDER_PACED_SHARE * spacingMicros;
    if (!(shortest > 0) && timed && closestMicros > 0)
    {
        estimate->claim = CapacityClaim::Unsteady;
        estimate->kbps = RateOf(datagramBytes, spacingMicros);
        estimate->lowKbps = RateOf(datagramBytes, longest);
        estimate->highKbps = RateOf(datagramBytes, std::min(closestMicros, spacingMicros));
        estimate->halfWidthPercent = 100 * (estimate->highKbps / estimate->lowKbps - 1);
        return;
    }
    // An interval that reaches down to no spacing at all, one that the stamps alone make
    // unsteady, or replies as far apart as we sent them: the rate could be any higher.
    if (!(shortest > 0) || !timed)
    {
        estimate->claim = CapacityClaim::LowerBound;
        estimate->kbps = estimate->lowKbps = RateOf(datagramBytes, longest);
        estimate->highKbps = HUGE_VAL;
        return;
    }
    estimate->kbps = RateOf(datagramBytes, spacingMicros);
    // Spacings symmetric about the median are rates that reach further up than down; the
    // half-width covers the upper side, so that the figure ± it holds the whole interval.
    const double share = reachMicros / shortest;
    estimate->halfWidthPercent = 100 * share;
    if (share > UNSTEADY_SHARE)
    {
        estimate->claim = CapacityClaim::Unsteady;
        estimate->lowKbps = RateOf(datagramBytes, longest);
        estimate->highKbps = RateOf(datagramBytes, shortest);
        return;
    }
    estimate->claim = CapacityClaim::Figure;
    estimate->lowKbps = estimate->kbps * (1 - share);
    estimate->highKbps = estimate->kbps * (1 + share);
}
} // namespace

namespace
{
// Whether the bulks' spacings differ from bulk to bulk by clearly more than the scatter of
// each one's own replies about its line explains. Jitter that each reply meets on its own
// scatters the replies and moves a bulk's line by about its slope's standard error, no
// more. Cross traffic that slips in between the replies adds up along a bulk instead: the
// packets that came during one bulk stretch it as a whole, a few more in one, a few less in
// the next, and the lines differ by more than their scatter says.
bool VaryBeyondTheirScatter(const std::vector<const GroupTiming*>& kept,
                            const std::vector<double>& spacings, double resolution)
{
    if (kept.front()->receiveMicros.size() <= static_cast<size_t>(PAIR_PACKETS + 1))
        return false; // a line through two or three replies has no scatter to compare with
    std::vector<double> slopeErrors;
    for (const GroupTiming* group : kept)
    {
        const double points = group->FittedGaps() + 1;
        const double spread = std::sqrt(points * (points * points - 1) / 12);
        slopeErrors.push_back(std::max(group->ScatterMicros(), resolution) / spread);
    }
    return RobustDeviation(spacings) > VARYING_BULKS_FACTOR * Median(slopeErrors);
}
} // namespace

DispersionEstimate CDispersionFilter::EstimateOf(const std::vector<GroupTiming>& groups,
                                                 bool wholeRangeOfThree)
{
    DispersionEstimate estimate;
    if (groups.empty())
        return estimate;
    estimate.groupPackets = static_cast<int>(groups.front().sendMicros.size());
    estimate.groups = static_cast<int>(groups.size());
    const std::vector<const GroupTiming*> kept = Kept(groups, estimate.groupPackets);
    estimate.kept = static_cast<int>(kept.size());
    if (estimate.kept < MIN_KEPT)
        return estimate;

    // Spacings, not rates: a reply delayed on its own shortens one spacing as often as it
    // lengthens another, and only the spacing's median is free of that; a rate grows without
    // bound as its spacing nears zero and has none for a negative one.
    std::vector<double> spacings;
    std::vector<double> excesses;
    std::vector<double> drifts;
    for (const GroupTiming* group : kept)
    {
        spacings.push_back(group->SpacingMicros());
        excesses.push_back(group->SpacingMicros() - group->SendSpacingMicros());
        estimate.kernelTimed = estimate.kernelTimed && group->kernelReceive;
    }
    const double resolution = static_cast<double>(ResolutionOf(estimate.kernelTimed));
    for (const GroupTiming* group : kept)
        drifts.push_back(std::max(0.0, group->ScatterMicros() - resolution) / group->FittedGaps());
    const double spacing = Median(spacings);
    const double root = std::sqrt(static_cast<double>(estimate.kept));
    const double statistical = StudentFactor(estimate.kept - 1) * MEDIAN_ERROR_IN_DEVIATIONS *
                               RobustDeviation(spacings, wholeRangeOfThree) / root;
    // Each group's stamps are good to a resolution over the gaps it spans; the groups' own
    // errors average out over the kept ones. Never narrower: never "±0.0 %".
    const double resolved = resolution / kept.front()->FittedGaps() / root;
    // Replies that meet varying delay on the way and then queue (behind a bottleneck, or in
    // order behind each other) come further apart towards a bulk's end, as the queue takes
    // up the delays of the ones before: every bulk's line leans the same way, by up to about
    // its scatter over its span, and no number of bulks averages that out. Scatter beyond
    // what the stamps explain is such delay.
    const double drift = Median(drifts);
    const double closest = *std::min_element(spacings.begin(), spacings.end()) - resolution;
    Claim(kept.front()->datagramBytes, spacing, std::max(statistical, resolved) + drift, resolved,
          Median(excesses), closest, &estimate);
    estimate.bulksVary = VaryBeyondTheirScatter(kept, spacings, resolution);
    return estimate;
}

namespace
{
bool Stated(const DispersionEstimate& estimate)
{
    return estimate.claim == CapacityClaim::Figure || estimate.claim == CapacityClaim::Unsteady;
}

// What bulks that other traffic entered still say: their rate is what the link carried of
// ours beside it, so the link is at least that fast; the pairs, where they can be timed,
// reach the furthest up it may be.
void ClaimFromVaryingBulks(const DispersionEstimate& pairs, DispersionEstimate* estimate)
{
    const double low = estimate->lowKbps;
    if (Stated(pairs) && pairs.lowKbps > low && pairs.highKbps > estimate->highKbps)
    {
        estimate->claim = CapacityClaim::Unsteady;
        estimate->highKbps = pairs.highKbps;
        estimate->halfWidthPercent = 100 * (estimate->highKbps / low - 1);
        return;
    }
    estimate->claim = CapacityClaim::LowerBound;
    estimate->kbps = low;
    estimate->highKbps = HUGE_VAL;
    estimate->halfWidthPercent = -1;
}
} // namespace

DispersionEstimate CDispersionFilter::Estimate() const
{
    DispersionEstimate estimate = EstimateOf(m_groups, true);
    // Until enough bulks have come to say something, the pairs before them stand: a short
    // budget on a slow link may end after the first few bulks.
    if (Bulks() && estimate.claim == CapacityClaim::NoFigure)
        return EstimateOf(m_pairs, true);
    if (!Bulks() || !Stated(estimate) || !estimate.bulksVary)
        return estimate;
    // A bulk spans many spacings, and cross traffic that reaches the link in that time slips
    // in between its replies: on a busy link every bulk takes some in, none is clean for the
    // delay sums to find, and all of them lean slow by about the cross traffic's share,
    // agreeing with each other closely enough for a tight, wrong figure. How much slipped in
    // varies from bulk to bulk, though, which jitter alone does not make them do.
    ClaimFromVaryingBulks(PairsTimeable() ? EstimateOf(m_pairs, true) : DispersionEstimate(),
                          &estimate);
    return estimate;
}

bool CDispersionFilter::PairsTimeable() const
{
    if (m_pairs.size() < static_cast<size_t>(MIN_KEPT))
        return false;
    std::vector<double> spacings;
    bool kernel = true;
    for (const GroupTiming& pair : m_pairs)
    {
        spacings.push_back(static_cast<double>(pair.Dispersion()));
        kernel = kernel && pair.kernelReceive;
    }
    return Median(spacings) >= static_cast<double>(RESOLUTIONS_PER_GROUP * ResolutionOf(kernel));
}

int CDispersionFilter::NextGroupPackets(int groupPackets) const
{
    const bool checkDue = Bulks() && m_checkPairs < static_cast<int>(m_groups.size());
    return checkDue && PairsTimeable() ? PAIR_PACKETS : groupPackets;
}

int CDispersionFilter::SuggestedGroupPackets(double longestGroupMicros) const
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
        const DispersionEstimate estimate = EstimateOf(m_groups, false);
        const bool noisy =
            estimate.claim != CapacityClaim::Figure || estimate.halfWidthPercent > NOISY_PERCENT;
        if (estimate.groups < NOISY_AFTER_GROUPS || !noisy)
            return current;
        // On a slow link the longest bulks would take so long that a short budget ends
        // before enough of them came to count: 32 replies at 1 Mbit/s take 0.4 s.
        const double fitting = 1 + std::floor(longestGroupMicros / gap);
        return std::max(current, static_cast<int>(std::min<double>(MAX_GROUP_PACKETS, fitting)));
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
    const bool stated =
        groups.claim == CapacityClaim::Figure || groups.claim == CapacityClaim::Unsteady;
    if (!stated || !sweep.valid)
        return false;
    const double sweepReach = sweep.kbps * sweep.halfWidthPercent / 100;
    return sweep.kbps + sweepReach < groups.lowKbps || sweep.kbps - sweepReach > groups.highKbps;
}
