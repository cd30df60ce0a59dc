#include "engine/available_analysis.h"

#include <algorithm>
#include <cmath>

#include "engine/capacity_statistics.h"

namespace
{
// Jain and Dovrolis' thresholds for the two statistics: above the first a stream's delays
// rose, below the second they did not; between the two the statistic cannot say.
constexpr double COMPARISON_RISING = 0.66;
constexpr double COMPARISON_LEVEL = 0.54;
constexpr double DIFFERENCE_RISING = 0.55;
constexpr double DIFFERENCE_LEVEL = 0.45;
// A train that lost this share overflowed a queue on the way: its rate was above what was
// left, whatever the round trips of the rest say.
constexpr double OVERFLOW_LOSS_SHARE = 0.1;
// Until a rate has built no queue, the queue a train left drains at least this share of the
// capacity (the search starts at half of it).
constexpr double DRAIN_FLOOR_SHARE = 0.25;
// More than this share of the trains with a verdict contradicting the bracket makes the phase
// unsteady.
constexpr double UNSTEADY_CONTRADICTING_SHARE = 0.06;
// A level train whose last group lies above this share of the way from the shortest round trip
// to a full queue's delay ran on a nearly full queue.
constexpr double CEILING_SHARE = 0.5;
// A rate's trains decide it when this share of those with a verdict agree.
constexpr double RATE_AGREEMENT = 0.7;
// What the trains' rises say is left (direct probing: a train at r over a link of capacity c
// grows its queue by (r - a) / c of its length) and the bracket disagree when the rises say
// this many resolutions less, over at least this many trains.
constexpr double RISES_DISAGREE_RESOLUTIONS = 2;
constexpr size_t MIN_RISES = 3;

using statistics::Median;

// The medians of about the square root of n groups of consecutive round trips: a reply that
// met jitter moves its group's median little, a queue moves every later group's.
std::vector<double> GroupMedians(const std::vector<double>& trips)
{
    const size_t groups = static_cast<size_t>(std::sqrt(static_cast<double>(trips.size())));
    std::vector<double> medians;
    for (size_t g = 0; g < groups; ++g)
    {
        const size_t begin = g * trips.size() / groups;
        const size_t end = (g + 1) * trips.size() / groups;
        medians.push_back(Median({trips.begin() + begin, trips.begin() + end}));
    }
    return medians;
}

// The time between the middle requests of the first and the last group, as GroupMedians
// divides them.
double GroupCentreSpanMicros(const std::vector<double>& sends, size_t groups)
{
    auto centre = [&sends, groups](size_t g)
    { return sends[(g * sends.size() / groups + (g + 1) * sends.size() / groups) / 2]; };
    return centre(groups - 1) - centre(0);
}

TrendVerdict VerdictOf(double value, double rising, double level)
{
    if (value > rising)
        return TrendVerdict::Increasing;
    if (value < level)
        return TrendVerdict::NotIncreasing;
    return TrendVerdict::Unclear;
}

// The two statistics do not weigh the same against reply jitter. Of ten level groups the
// comparison reads rising in about one train of seven (six rises of nine come by chance that
// often), the difference hardly ever (the net change over the path travelled spreads by about
// 0.14 for noise). So the difference decides, and the comparison only confirms: a rise needs
// the difference rising and the comparison not level, a level train the difference level (or
// the comparison level and the difference not rising).
TrendVerdict Combine(TrendVerdict comparison, TrendVerdict difference)
{
    if (difference == TrendVerdict::Increasing)
        return comparison == TrendVerdict::NotIncreasing ? TrendVerdict::Unclear
                                                         : TrendVerdict::Increasing;
    if (difference == TrendVerdict::NotIncreasing || comparison == TrendVerdict::NotIncreasing)
        return TrendVerdict::NotIncreasing;
    return TrendVerdict::Unclear;
}
} // namespace

TrendResult AnalyseTrain(const std::vector<TrainProbe>& train)
{
    TrendResult result;
    std::vector<double> trips;
    std::vector<double> sends; // of the answered requests, beside their trips
    for (const TrainProbe& probe : train)
        if (probe.roundTripMicros >= 0)
        {
            trips.push_back(static_cast<double>(probe.roundTripMicros));
            sends.push_back(static_cast<double>(probe.sendMicros));
        }
    if (train.empty())
        return result;
    result.lossShare = 1 - static_cast<double>(trips.size()) / static_cast<double>(train.size());
    const bool overflowed = result.lossShare >= OVERFLOW_LOSS_SHARE;
    if (static_cast<int>(trips.size()) < MIN_TRAIN_PROBES)
    {
        result.verdict = overflowed ? TrendVerdict::Increasing : TrendVerdict::Unclear;
        return result;
    }
    const std::vector<double> medians = GroupMedians(trips);
    result.groups = static_cast<int>(medians.size());
    result.firstGroupMicros = medians.front();
    result.spanMicros = GroupCentreSpanMicros(sends, medians.size());
    result.shortestMicros = *std::min_element(trips.begin(), trips.end());
    result.lastGroupMicros = medians.back();
    int rises = 0;
    double steps = 0;
    for (size_t k = 1; k < medians.size(); ++k)
    {
        rises += medians[k] > medians[k - 1] ? 1 : 0;
        steps += std::abs(medians[k] - medians[k - 1]);
    }
    result.pairwiseComparison = static_cast<double>(rises) / (medians.size() - 1);
    result.pairwiseDifference = steps > 0 ? (medians.back() - medians.front()) / steps : 0;
    result.verdict =
        Combine(VerdictOf(result.pairwiseComparison, COMPARISON_RISING, COMPARISON_LEVEL),
                VerdictOf(result.pairwiseDifference, DIFFERENCE_RISING, DIFFERENCE_LEVEL));
    if (overflowed)
        result.verdict = TrendVerdict::Increasing;
    return result;
}

CAvailableSearch::CAvailableSearch(double capacityBitsPerSecond,
                                   double highestSendableBitsPerSecond,
                                   AvailableSearchOptions options)
    : m_options(options), m_capacity(capacityBitsPerSecond),
      m_highest(std::min(capacityBitsPerSecond, highestSendableBitsPerSecond)),
      m_resolution(std::max(options.resolutionShare * capacityBitsPerSecond,
                            options.resolutionFloorBitsPerSecond)),
      m_rate(m_highest / 2), m_notIncreasing(0), m_increasing(m_highest)
{
}

bool CAvailableSearch::Done() const
{
    return m_done;
}

void CAvailableSearch::AddTrain(const TrendResult& trend)
{
    if (m_done)
        return;
    ++m_trains;
    ++m_trainsAtRate;
    if (trend.groups > 0)
    {
        if (m_shortestMicros < 0 || trend.shortestMicros < m_shortestMicros)
            m_shortestMicros = trend.shortestMicros;
        // The queue's ceiling shows where a train overflowed it.
        if (trend.lossShare >= m_options.backOffLossShare)
            m_ceilingMicros = std::max(m_ceilingMicros, trend.lastGroupMicros);
        m_leftQueueMicros = std::max(0.0, trend.lastGroupMicros - m_shortestMicros);
        // A train that overflowed the queue grew it less than its rate would have.
        if (trend.spanMicros > 0 && trend.lossShare < m_options.backOffLossShare)
            m_rises.push_back(
                {m_rate, m_rate - m_capacity * (trend.lastGroupMicros - trend.firstGroupMicros) /
                                      trend.spanMicros});
    }
    m_increasingAtRate += trend.verdict == TrendVerdict::Increasing ? 1 : 0;
    m_notIncreasingAtRate += trend.verdict == TrendVerdict::NotIncreasing && !NearCeiling(trend);
    // A guest on the path: trains that keep filling a queue to losses space themselves out.
    if (trend.lossShare >= m_options.backOffLossShare)
    {
        if (++m_lossyInARow >= m_options.backOffAfterLossyTrains)
            m_backOff = std::min(m_options.maxBackOff, m_backOff + 1);
    }
    else
    {
        m_lossyInARow = 0;
        m_backOff = std::max(0, m_backOff - 1);
    }
    if (m_trainsAtRate >= m_options.trainsPerRate)
        FinishRate();
}

bool CAvailableSearch::NearCeiling(const TrendResult& trend) const
{
    // A train that ends near the delay of a full queue (where trains overflowed it) ran on a
    // queue the cross traffic keeps nearly full: it had no room to rise, and its level says
    // nothing of our rate.
    const double ceiling = m_ceilingMicros - m_shortestMicros;
    return ceiling > 0 && trend.lastGroupMicros - m_shortestMicros > CEILING_SHARE * ceiling;
}

void CAvailableSearch::RecordVerdicts()
{
    m_decidedTrains += m_increasingAtRate + m_notIncreasingAtRate;
    m_verdictsByRate.push_back({m_rate, m_increasingAtRate, m_notIncreasingAtRate});
    if (m_increasingAtRate > 0)
        m_lowestQueued = std::min(m_lowestQueued, m_rate);
    if (m_notIncreasingAtRate > 0)
        m_highestLevel = std::max(m_highestLevel, m_rate);
}

double CAvailableSearch::LowestRateTried() const
{
    double lowest = m_highest;
    for (const RateVerdicts& verdicts : m_verdictsByRate)
        lowest = std::min(lowest, verdicts.rate);
    return lowest;
}

int CAvailableSearch::ContradictingTrains() const
{
    // Trains whose verdict the bracket the search ended with contradicts by more than a
    // resolution: a queue built well below the rates that built none, or none built well
    // above the rates that did. Near what is left either verdict may come; this far from it,
    // only cross traffic that moved between the trains gives one.
    int contradicting = 0;
    for (const RateVerdicts& verdicts : m_verdictsByRate)
    {
        if (verdicts.rate < m_notIncreasing - m_resolution)
            contradicting += verdicts.increasing;
        if (m_sawIncreasing && verdicts.rate > m_increasing + m_resolution)
            contradicting += verdicts.level;
    }
    return contradicting;
}

double CAvailableSearch::GapMicros(double usualGapMicros) const
{
    // A queue that delays by d at the capacity drains in d x capacity / available: the rate
    // the search has seen build no queue bounds what is available from below, and a quarter
    // of the capacity stands for it until then.
    const double drainsAt = std::max(m_notIncreasing, DRAIN_FLOOR_SHARE * m_capacity);
    return std::max(usualGapMicros * GapFactor(), m_leftQueueMicros * m_capacity / drainsAt);
}

void CAvailableSearch::FinishRate()
{
    const int decided = m_increasingAtRate + m_notIncreasingAtRate;
    RecordVerdicts();
    const bool enough = 2 * decided >= m_trainsAtRate;
    const bool increasing = enough && m_increasingAtRate >= RATE_AGREEMENT * decided;
    const bool level = enough && m_notIncreasingAtRate >= RATE_AGREEMENT * decided;
    // A verdict that contradicts an earlier one (a queue below a rate that built none) says
    // the cross traffic moved: the rate joins the grey region instead.
    if (increasing && m_rate > m_notIncreasing)
    {
        m_increasing = std::min(m_increasing, m_rate);
        m_sawIncreasing = true;
    }
    else if (level && m_rate < m_increasing + (m_sawIncreasing ? 0 : 1))
        m_notIncreasing = std::max(m_notIncreasing, m_rate);
    else
    {
        m_greyLow = m_greyLow < 0 ? m_rate : std::min(m_greyLow, m_rate);
        m_greyHigh = std::max(m_greyHigh, m_rate);
    }
    m_testedHighest = m_testedHighest || m_rate >= m_highest;
    ++m_rates;
    m_trainsAtRate = 0;
    m_increasingAtRate = 0;
    m_notIncreasingAtRate = 0;
    ChooseNextRate();
}

void CAvailableSearch::ChooseNextRate()
{
    if (m_rates >= m_options.maxRates)
    {
        m_done = true;
        return;
    }
    // The gaps still open: below the grey region and above it (the whole range if none).
    const bool grey = m_greyLow >= 0 && m_greyHigh > m_notIncreasing && m_greyLow < m_increasing;
    const double lowerTop = grey ? std::max(m_notIncreasing, m_greyLow) : m_increasing;
    const double upperBottom = grey ? std::min(m_increasing, m_greyHigh) : m_increasing;
    const double lowerGap = lowerTop - m_notIncreasing;
    const double upperGap = m_increasing - upperBottom;
    if (lowerGap > m_resolution || upperGap > m_resolution)
    {
        m_rate = lowerGap >= upperGap ? (m_notIncreasing + lowerTop) / 2
                                      : (upperBottom + m_increasing) / 2;
        return;
    }
    // Narrow enough, but no train has built a queue and the highest rate was never tried:
    // try it, so that "no queue" is said of a rate that was sent.
    if (!m_sawIncreasing && !m_testedHighest)
    {
        m_rate = m_highest;
        return;
    }
    m_done = true;
}

double CAvailableSearch::LeftByRises() const
{
    // The trains at and above the highest rate that built no queue: there a level train says
    // what is left is at least its rate, and a rising one how much is left. Below it a level
    // train says little. Steady cross traffic keeps their mean within the bracket; bursts
    // longer than a train pull it down.
    double sum = 0;
    size_t trains = 0;
    for (const TrainRise& rise : m_rises)
        if (rise.rate >= m_notIncreasing)
        {
            sum += rise.leftBitsPerSecond;
            ++trains;
        }
    return trains >= MIN_RISES ? sum / static_cast<double>(trains)
                               : std::numeric_limits<double>::infinity();
}

void CAvailableSearch::MakeUnsteady(AvailableResult* result) const
{
    // What is left lay, over the phase, between the lowest rate that ever built a queue and
    // the highest that ever did not, when trains contradicted the bracket this often.
    if (ContradictingTrains() > UNSTEADY_CONTRADICTING_SHARE * m_decidedTrains)
        result->lowBitsPerSecond =
            std::min({result->lowBitsPerSecond, m_lowestQueued - m_resolution,
                      LowestRateTried() - m_resolution});
    result->lowBitsPerSecond = std::max(0.0, result->lowBitsPerSecond);
    result->highBitsPerSecond =
        std::min(m_capacity, std::max(result->highBitsPerSecond, m_highestLevel + m_resolution));
    result->claim = AvailableClaim::Unsteady;
}

AvailableResult CAvailableSearch::Result() const
{
    AvailableResult result;
    result.trains = m_trains;
    result.rates = m_rates;
    // A train within about a resolution of what is left builds its queue too slowly to
    // show in a hundred requests, so either verdict may come there: the range reaches that
    // far beyond the rates that decided it.
    result.lowBitsPerSecond = std::max(0.0, m_notIncreasing - m_resolution);
    result.highBitsPerSecond = std::min(m_capacity, m_increasing + m_resolution);
    if (!m_done)
        return result;
    const double leftByRises = LeftByRises();
    if (leftByRises < m_notIncreasing - RISES_DISAGREE_RESOLUTIONS * m_resolution)
    {
        result.lowBitsPerSecond = std::min(result.lowBitsPerSecond, leftByRises - m_resolution);
        MakeUnsteady(&result);
        return result;
    }
    if (!m_sawIncreasing && m_notIncreasing >= m_highest)
    {
        result.claim = AvailableClaim::NoQueueUpTo;
        result.highBitsPerSecond = m_highest;
        return result;
    }
    // Trains that contradicted the bracket this often say the cross traffic moved too much for
    // one range:
    // what is left lay, over the phase, between the lowest rate that ever built a queue and
    // the highest that ever did not, and the claim says unsteady.
    if (ContradictingTrains() > UNSTEADY_CONTRADICTING_SHARE * m_decidedTrains)
        MakeUnsteady(&result);
    else if (m_increasing - m_notIncreasing > m_options.unsteadyShare * m_capacity)
        result.claim = AvailableClaim::Unsteady;
    else
        result.claim = AvailableClaim::Range;
    return result;
}
