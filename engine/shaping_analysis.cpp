#include "engine/shaping_analysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "engine/capacity_statistics.h"

namespace
{
constexpr double BITS_PER_BYTE = 8;
constexpr double MICROS_PER_SECOND = 1e6;
// A rate's interval stands on the means of this many stretches of its bins: neighbouring bins
// are not independent (a queue carries a clump from one into the next), stretches nearly are.
constexpr int RATE_BATCHES = 8;
// With many bins a shift's z must reach this; with few before it, no z can (three bins above
// all others give at most 3), so it must reach this share of the most that many can give.
constexpr double Z_REQUIRED = 4;
constexpr double Z_SHARE_OF_MOST = 0.8;
// Round trips that rose by more than this many deviations of those before the shift, and by
// at least the floor (stamps and a busy far host wander by some hundred microseconds), mean a
// queue held what the rate did not carry.
constexpr double RISE_DEVIATIONS = 4;
constexpr double RISE_FLOOR_MICROS = 300;
// A shaper's round trips rise by at least this share of what a queue that took the whole
// excess would have added (its queue may fill, and cross traffic takes some of the rate).
constexpr double QUEUE_RISE_SHARE = 0.3;
constexpr double KIND_WINDOW_MICROS = 8000;
// Losses after the shift that make a policer: this share, and this much above those before.
constexpr double POLICER_LOSS_SHARE = 0.05;
// A shift the flood guard waits for: bins on both sides, medians apart, no confirmation yet,
// for up to this many times the bins a confirmation needs.
constexpr int PENDING_PATIENCE = 4;

using statistics::Median;
using statistics::RobustDeviation;

// The mean of values and the half-width of its 95 % interval, from the spread of the means of
// RATE_BATCHES consecutive stretches.
void BatchMean(const std::vector<double>& values, double* mean, double* halfWidth)
{
    const int batches = std::min<int>(RATE_BATCHES, static_cast<int>(values.size()));
    std::vector<double> means(static_cast<size_t>(batches), 0);
    double sum = 0;
    for (size_t i = 0; i < values.size(); ++i)
    {
        sum += values[i];
        means[i * static_cast<size_t>(batches) / values.size()] += values[i];
    }
    *mean = values.empty() ? 0 : sum / static_cast<double>(values.size());
    if (batches < 2)
    {
        *halfWidth = *mean;
        return;
    }
    double squares = 0;
    for (int b = 0; b < batches; ++b)
    {
        const size_t begin = static_cast<size_t>(b) * values.size() / batches;
        const size_t end = static_cast<size_t>(b + 1) * values.size() / batches;
        const double batchMean = means[static_cast<size_t>(b)] / static_cast<double>(end - begin);
        squares += (batchMean - *mean) * (batchMean - *mean);
    }
    const double deviation = std::sqrt(squares / (batches - 1));
    *halfWidth = statistics::StudentFactor(batches - 1) * deviation /
                 std::sqrt(static_cast<double>(batches));
}

// The most z that n1 values before a split can reach against n2 after it: every earlier one
// above every later one.
double MostZ(int n1, int n2)
{
    const double n = n1 + n2;
    return std::sqrt(3.0 * n1 * n2 / (n + 1));
}

// The lower level holds only if it never comes back: a burst of cross traffic that starts
// after ours and stops again lowers our rate for a while, a bucket for good. The highest
// median of a few neighbouring bins after the split tells, where one bin could be a clump.
// The window spans 3 ms at least: a bucket refills while our own sending stalls (a busy host,
// a batch of reads) and passes those tokens at the line's rate, four bins of 100 us at
// 1 Gbit/s after a stall of 4 ms, which a window of four such bins took for the level come
// back, for good (a policer's 12.6 MB bucket there was never confirmed).
constexpr int HOLD_WINDOW_BINS = 4;
constexpr double HOLD_WINDOW_MICROS = 3000;
// Confirmation is tried again once the bins have grown by a share of 1 / this.
constexpr int CONFIRM_STRIDE_SHARE = 100;
// A burst inside the first bin counts when it holds this many datagrams at least (a pair passes
// any bucket) and lies this many times its line's wander above 0.
constexpr int EARLY_BURST_DATAGRAMS = 3;
constexpr double EARLY_BURST_WANDERS = 2;

// Windows of many bins move by a quarter of their width: the highest median stays within a
// bin's worth of the exact one, at a cost that does not grow with the width.
double HighestRunningMedian(const std::vector<double>& values, int from, int window)
{
    double highest = 0;
    const int last = static_cast<int>(values.size()) - window;
    const int stride = std::max(1, window / HOLD_WINDOW_BINS);
    for (int begin = from; begin <= last; begin += stride)
        highest =
            std::max(highest, Median({values.begin() + begin, values.begin() + begin + window}));
    return highest;
}

bool ShiftedDown(double before, double after, double share)
{
    return before >= (1 + share) * after && before > 0;
}

// Bins are not independent (a queue carries cross traffic's wander from one into the next),
// so a rank split over many of them can reach its z by a slow wander alone; a bucket's step
// also stands clear of how the bins scatter about the two levels (their pooled spread; robust,
// so that the bin where both levels mix does not widen it).
constexpr double STEP_SPREADS = 2;

bool StandsAboveSpread(const std::vector<double>& values, int split)
{
    const std::vector<double> before(values.begin(), values.begin() + split);
    const std::vector<double> after(values.begin() + split, values.end());
    const double spreadBefore = RobustDeviation(before);
    const double spreadAfter = RobustDeviation(after);
    const double spread = std::sqrt((spreadBefore * spreadBefore + spreadAfter * spreadAfter) / 2);
    return Median(before) - Median(after) > STEP_SPREADS * spread;
}
} // namespace

void CRankChangePoint::Add(double value)
{
    // The new value joins every split's later part: each split gains the earlier values above
    // it, counted once along the series.
    if (m_pairsAbove.empty())
        m_pairsAbove.push_back(0);
    double earlierAbove = 0;
    for (size_t k = 1; k <= m_values.size(); ++k)
    {
        const double earlier = m_values[k - 1];
        earlierAbove += earlier > value ? 1 : earlier == value ? 0.5 : 0;
        m_pairsAbove[k] += earlierAbove;
    }
    m_values.push_back(value);
    m_pairsAbove.push_back(0);
}

CRankChangePoint::Split CRankChangePoint::Best(int minBefore, int minAfter) const
{
    Split best;
    const int n = static_cast<int>(m_values.size());
    for (int k = std::max(1, minBefore); k <= n - std::max(1, minAfter); ++k)
    {
        const double n1 = k;
        const double n2 = n - k;
        const double spread = std::sqrt(n1 * n2 * (n + 1) / 12);
        const double z = (m_pairsAbove[static_cast<size_t>(k)] - n1 * n2 / 2) / spread;
        if (best.at < 0 || z > best.z)
            best = {k, z};
    }
    return best;
}

CShapingAnalysis::CShapingAnalysis(std::int64_t sendGapMicros, ShapingOptions options)
    : m_options(options), m_sendGapMicros(std::max<std::int64_t>(1, sendGapMicros)),
      m_binMicros(std::max(options.minBinMicros, options.binPackets * m_sendGapMicros))
{
}

void CShapingAnalysis::Add(const EchoRecord& record)
{
    m_records.push_back(record);
    m_sentBytes += record.datagramBytes;
    if (m_firstSendMicros < 0 || record.sendMicros < m_firstSendMicros)
        m_firstSendMicros = record.sendMicros;
    m_lastSendMicros = std::max(m_lastSendMicros, record.sendMicros);
    CountSent(record);
    if (!record.answered)
        return;
    m_shortestTripMicros = std::min(m_shortestTripMicros, record.replyMicros - record.sendMicros);
    if (m_anchorMicros < 0)
        m_anchorMicros = record.replyMicros;
    // A reply that overtook the first one counts in the first bin.
    const std::int64_t offset = std::max<std::int64_t>(0, record.replyMicros - m_anchorMicros);
    const size_t bin = static_cast<size_t>(offset / m_binMicros);
    if (bin >= m_binBytes.size())
        m_binBytes.resize(bin + 1, 0);
    m_binBytes[bin] += record.datagramBytes;
    if (bin < static_cast<size_t>(m_options.minBinsBefore))
        m_earlyReplies.emplace_back(record.replyMicros, record.datagramBytes);
    m_lastReplyMicros = std::max(m_lastReplyMicros, record.replyMicros);
    // A bin closes a bin's time after its end: a reply that came out of order is that late
    // at most, in all but a reordering far host.
    CloseBinsUpTo(m_lastReplyMicros - m_binMicros);
}

void CShapingAnalysis::Finish()
{
    CloseBinsUpTo(m_lastReplyMicros);
    RefineSteps();
}

void CShapingAnalysis::RefineSteps()
{
    // A step was described from the bins it was confirmed on; the phase went on after that
    // (for a second step, or with requests in flight), and every bin at its lower level up to
    // the next step times its rate and burst better.
    for (size_t i = m_steps.size(); i-- > 0;)
    {
        const int firstBin = i == 0 ? 0 : m_shiftBins[i - 1] + 1;
        const int lastBin =
            i + 1 < m_steps.size()
                ? StretchOf(m_shiftBins[i] + 1, m_shiftBins[i + 1], m_closedBins).preEnd
                : m_closedBins;
        const BinStretch bins = StretchOf(firstBin, m_shiftBins[i], lastBin);
        ShapingStep& step = m_steps[i];
        step.sustained = RateOver(bins.postBegin, bins.lastBin);
        step.burst = BurstFor(step.sustained, bins.postBegin, bins.lastBin);
        std::vector<double> postReplies;
        step.lossShareAfter = LossShareOver(bins.postBegin, bins.lastBin, &postReplies);
        step.replyRate = ReplyRateOf(postReplies, step.lossShareAfter);
    }
}

void CShapingAnalysis::CloseBinsUpTo(std::int64_t micros)
{
    if (m_anchorMicros < 0)
        return;
    while (BinStart(m_closedBins + 1) <= micros &&
           m_closedBins < static_cast<int>(m_binBytes.size()))
        CloseBin();
}

void CShapingAnalysis::CloseBin()
{
    const double bytes = m_binBytes[static_cast<size_t>(m_closedBins)];
    // Every bin, so that a withdrawn first step leaves the detector as if it had never been.
    m_firstShift.Add(bytes);
    if (!m_steps.empty() && m_closedBins > m_shiftBins.front())
        m_secondShift.Add(bytes);
    ++m_closedBins;
    WithdrawIfLevelCameBack();
    // Confirming weighs every bin so far; after every bin of a long phase it would cost the
    // square of its length. A step waits at most a hundredth of the bins longer this way.
    if (m_closedBins < m_nextConfirmBins)
        return;
    m_nextConfirmBins = m_closedBins + std::max(1, m_closedBins / CONFIRM_STRIDE_SHARE);
    Confirm();
}

void CShapingAnalysis::WithdrawIfLevelCameBack()
{
    // A bucket holds its lower level for good; cross traffic that came on for longer than a
    // confirmation takes (spells of on/off traffic are long now and then) goes off again, and
    // the level before the shift comes back: the step was the cross traffic's, not a bucket's.
    const int window = HoldWindowBins();
    if (m_steps.empty() || m_closedBins - m_shiftBins.back() < window)
        return;
    const std::vector<double> latest(m_binBytes.begin() + (m_closedBins - window),
                                     m_binBytes.begin() + m_closedBins);
    if (ShiftedDown(m_levelsBefore.back(), Median(latest), m_options.minShiftShare))
        return;
    m_steps.pop_back();
    m_shiftBins.pop_back();
    m_levelsBefore.pop_back();
    if (m_steps.empty())
    {
        m_secondShift = CRankChangePoint();
        m_sentAtFirstShift = 0;
    }
}

void CShapingAnalysis::Confirm()
{
    ShapingStep step;
    int shiftBin = 0;
    if (m_steps.empty() &&
        (TryConfirm(m_firstShift, 0, m_options.minBinsBefore, &step, &shiftBin) ||
         TryConfirmEarly(&step, &shiftBin)))
    {
        m_steps.push_back(step);
        m_shiftBins.push_back(shiftBin);
        m_levelsBefore.push_back(LevelBefore(m_firstShift, shiftBin));
        m_sentAtFirstShift = SentBytesUntilReply(step.shiftMicros);
        for (int bin = shiftBin + 1; bin < m_closedBins; ++bin)
            m_secondShift.Add(m_binBytes[static_cast<size_t>(bin)]);
    }
    else if (m_steps.size() == 1 && m_options.secondStepReach > 0 &&
             TryConfirm(m_secondShift, m_shiftBins.front() + 1, ConfirmBinsNeeded(), &step,
                        &shiftBin))
    {
        // The second step clears the first one's bar on its own stretch: the level before it
        // is the first step's lower level, which must have held as long as a confirmation
        // asks, else the bins just after the first shift (where both levels mix) would read
        // as a step of their own. Its burst counts from the first reply, like the first one's.
        m_steps.push_back(step);
        m_levelsBefore.push_back(LevelBefore(m_secondShift, shiftBin - m_shiftBins.front() - 1));
        m_shiftBins.push_back(shiftBin);
    }
}

bool CShapingAnalysis::TryConfirmEarly(ShapingStep* step, int* shiftBin) const
{
    // A bucket of a few datagrams runs dry inside the first bin, before a rank split could have
    // bins before it. It still shows where the line of the later level stood at the first
    // reply: the bytes that passed beyond that level, as for any step (EarlyBurstShows). The
    // later level must hold as long, with as many replies, as a step's.
    double peakBitsPerSecond = 0;
    if (m_closedBins - 1 < ConfirmBinsNeeded() || !EarlyBurstShows(&peakBitsPerSecond))
        return false;
    double repliesAfter = 0;
    for (int bin = 1; bin < m_closedBins; ++bin)
        repliesAfter += m_binBytes[static_cast<size_t>(bin)] / m_records.front().datagramBytes;
    if (repliesAfter < m_options.confirmReplies)
        return false;
    *shiftBin = 1;
    *step = Describe(0, 1, m_closedBins);
    step->peak.bitsPerSecond = peakBitsPerSecond;
    step->peak.lowBitsPerSecond = std::min(peakBitsPerSecond, step->sustained.highBitsPerSecond);
    step->peak.highBitsPerSecond = std::max(peakBitsPerSecond, step->peak.highBitsPerSecond);
    return step->kind != ShapingKind::None;
}

bool CShapingAnalysis::EarlyBurstShows(double* peakBitsPerSecond) const
{
    // A burst of at least EARLY_BURST_DATAGRAMS that stands clear of the line's wander,
    // delivered faster than the later level by the share a step needs, the later level never
    // back near it and clear of the later bins' spread.
    if (m_closedBins < 2 || m_records.empty())
        return false;
    const double datagramBytes = m_records.front().datagramBytes;
    const std::vector<double> values(m_binBytes.begin(), m_binBytes.begin() + m_closedBins);
    const std::vector<double> later(values.begin() + 1, values.end());
    const RateInterval sustained = RateOver(1, m_closedBins);
    const std::vector<double> offsets = LineOffsets(sustained.bitsPerSecond, 1, m_closedBins);
    const double burst = Median(offsets);
    if (burst < EARLY_BURST_DATAGRAMS * datagramBytes ||
        burst < EARLY_BURST_WANDERS * RobustDeviation(offsets))
        return false;
    // The burst ran at the pace we sent until the line caught up with it.
    const double paceBitsPerSecond =
        datagramBytes * BITS_PER_BYTE * MICROS_PER_SECOND / static_cast<double>(m_sendGapMicros);
    *peakBitsPerSecond = EarlyPeak(burst, sustained.bitsPerSecond, paceBitsPerSecond);
    const double peakBinBytes =
        *peakBitsPerSecond / BITS_PER_BYTE * static_cast<double>(m_binMicros) / MICROS_PER_SECOND;
    return ShiftedDown(*peakBitsPerSecond, sustained.bitsPerSecond, m_options.minShiftShare) &&
           ShiftedDown(peakBinBytes, HighestRunningMedian(values, 1, HoldWindowBins()),
                       m_options.minShiftShare) &&
           peakBinBytes - Median(later) > STEP_SPREADS * RobustDeviation(later);
}

double CShapingAnalysis::EarlyPeak(double burstBytes, double sustainedBitsPerSecond,
                                   double paceBitsPerSecond) const
{
    // The rate the replies came at up to where the burst ended, timed from the first reply.
    const double lastsMicros = burstBytes * BITS_PER_BYTE * MICROS_PER_SECOND /
                               std::max(1.0, paceBitsPerSecond - sustainedBitsPerSecond);
    if (lastsMicros >= static_cast<double>(m_binMicros * m_options.minBinsBefore))
        return 0; // a burst this long spans bins enough for the rank split
    double bytes = 0;
    std::int64_t lastMicros = m_anchorMicros;
    for (const auto& reply : m_earlyReplies)
        if (static_cast<double>(reply.first - m_anchorMicros) <= lastsMicros)
        {
            bytes += reply.second;
            lastMicros = std::max(lastMicros, reply.first);
        }
    const double spanMicros = static_cast<double>(lastMicros - m_anchorMicros);
    // The first reply's own bytes arrived before the span began: one datagram less over it.
    return spanMicros > 0 ? (bytes - m_records.front().datagramBytes) * BITS_PER_BYTE *
                                MICROS_PER_SECOND / spanMicros
                          : 0;
}

double CShapingAnalysis::LevelBefore(const CRankChangePoint& detector, int split)
{
    const std::vector<double>& values = detector.Values();
    return Median({values.begin(), values.begin() + split});
}

int CShapingAnalysis::ConfirmBinsNeeded() const
{
    const int bytes = m_records.empty() ? 1 : std::max(1, m_records.front().datagramBytes);
    const double sendingConfirmBytes =
        m_options.confirmBytes / bytes * static_cast<double>(m_sendGapMicros);
    const double micros =
        std::min(static_cast<double>(m_options.confirmMicros), sendingConfirmBytes);
    const int bins = static_cast<int>(std::ceil(micros / static_cast<double>(m_binMicros)));
    return std::max(m_options.confirmBins, bins);
}

bool CShapingAnalysis::TryConfirm(const CRankChangePoint& detector, int firstBin, int minBefore,
                                  ShapingStep* step, int* shiftBin) const
{
    // The best split over every bin, then the wait for enough after it: a split held back
    // to leave enough bins after it would fall before the shift and mix both levels.
    const CRankChangePoint::Split split = detector.Best(minBefore, 1);
    if (split.at < 0)
        return false;
    const std::vector<double>& values = detector.Values();
    const int n1 = split.at;
    const int n2 = static_cast<int>(values.size()) - n1;
    double repliesAfter = 0;
    for (int bin = firstBin + n1; bin < firstBin + static_cast<int>(values.size()); ++bin)
        repliesAfter += m_binBytes[static_cast<size_t>(bin)];
    repliesAfter /= std::max(1, m_records.front().datagramBytes);
    if (n2 < ConfirmBinsNeeded() || repliesAfter < m_options.confirmReplies ||
        split.z < std::min(Z_REQUIRED, Z_SHARE_OF_MOST * MostZ(n1, 1 << 20)))
        return false;
    const double before = Median({values.begin(), values.begin() + n1});
    const double after = Median({values.begin() + n1, values.end()});
    if (!ShiftedDown(before, after, m_options.minShiftShare) ||
        !ShiftedDown(before, HighestRunningMedian(values, n1, HoldWindowBins()),
                     m_options.minShiftShare))
        return false;
    if (!StandsAboveSpread(values, n1))
        return false;
    *shiftBin = firstBin + n1;
    *step = Describe(firstBin, *shiftBin, firstBin + static_cast<int>(values.size()));
    // Neither a queue nor losses: the path did not hold anything back, our sending slowed.
    return step->kind != ShapingKind::None;
}

CShapingAnalysis::BinStretch CShapingAnalysis::StretchOf(int firstBin, int shiftBin,
                                                         int lastBin) const
{
    // The bins at the split may hold both levels, and the rank split may fall a bin or two
    // off the step: bins near it that lie on the other side of the middle between the two
    // levels do not count for either.
    const std::vector<double> before(m_binBytes.begin() + firstBin, m_binBytes.begin() + shiftBin);
    const std::vector<double> after(m_binBytes.begin() + shiftBin, m_binBytes.begin() + lastBin);
    const double middle = (Median(before) + Median(after)) / 2;
    int preEnd = shiftBin - 1;
    for (int bin = std::max(firstBin + 1, shiftBin - m_options.minBinsBefore); bin < shiftBin;
         ++bin)
        if (m_binBytes[static_cast<size_t>(bin)] < middle)
        {
            preEnd = bin;
            break;
        }
    int postBegin = shiftBin + 1;
    for (int bin = shiftBin; bin < std::min(lastBin - 1, shiftBin + m_options.minBinsBefore); ++bin)
        if (m_binBytes[static_cast<size_t>(bin)] > middle)
            postBegin = bin + 1;
    return {firstBin, std::max(preEnd, firstBin + 1), std::min(postBegin, lastBin - 1), lastBin};
}

ShapingStep CShapingAnalysis::Describe(int firstBin, int shiftBin, int lastBin) const
{
    const BinStretch bins = StretchOf(firstBin, shiftBin, lastBin);
    ShapingStep step;
    step.shiftMicros = BinStart(shiftBin);
    step.peak = RateOver(firstBin, bins.preEnd);
    step.sustained = RateOver(bins.postBegin, lastBin);
    step.burst = BurstFor(step.sustained, bins.postBegin, lastBin);
    DescribeKind(bins, &step);
    return step;
}

RateInterval CShapingAnalysis::RateOver(int fromBin, int toBin) const
{
    std::vector<double> rates;
    for (int bin = fromBin; bin < toBin; ++bin)
        rates.push_back(m_binBytes[static_cast<size_t>(bin)] * BITS_PER_BYTE * MICROS_PER_SECOND /
                        static_cast<double>(m_binMicros));
    double mean = 0;
    double halfWidth = 0;
    BatchMean(rates, &mean, &halfWidth);
    // Never narrower than one datagram more or less over the whole stretch.
    const int bytes = m_records.empty() ? 0 : m_records.front().datagramBytes;
    const double stretchMicros = static_cast<double>(std::max(1, toBin - fromBin) * m_binMicros);
    halfWidth = std::max(halfWidth, bytes * BITS_PER_BYTE * MICROS_PER_SECOND / stretchMicros);
    return {mean, std::max(0.0, mean - halfWidth), mean + halfWidth};
}

std::vector<double> CShapingAnalysis::LineOffsets(double bitsPerSecond, int fromBin,
                                                  int toBin) const
{
    // After the shift the delivered bytes follow a line of the sustained rate; where that line
    // stood at the first reply is what the burst carried beyond it: the delivered bytes less
    // what the rate carries, at every bin's end.
    double sum = 0;
    for (int bin = 0; bin < fromBin; ++bin)
        sum += m_binBytes[static_cast<size_t>(bin)];
    std::vector<double> values;
    for (int bin = fromBin; bin < toBin; ++bin)
    {
        sum += m_binBytes[static_cast<size_t>(bin)];
        const double micros = static_cast<double>((bin + 1) * m_binMicros);
        values.push_back(sum - bitsPerSecond / BITS_PER_BYTE * micros / MICROS_PER_SECOND);
    }
    return values;
}

BytesInterval CShapingAnalysis::BurstFor(const RateInterval& sustained, int fromBin,
                                         int toBin) const
{
    // The median of the line's offsets, so that a clump does not tip it.
    const std::vector<double> atRate = LineOffsets(sustained.bitsPerSecond, fromBin, toBin);
    BytesInterval burst;
    burst.bytes = Median(atRate);
    // A faster rate would have carried more, leaving a smaller burst; the line's wander and
    // one datagram widen it further.
    const int bytes = m_records.empty() ? 0 : m_records.front().datagramBytes;
    const double wander = RobustDeviation(atRate) + bytes;
    burst.lowBytes =
        std::max(0.0, Median(LineOffsets(sustained.highBitsPerSecond, fromBin, toBin)) - wander);
    burst.highBytes = Median(LineOffsets(sustained.lowBitsPerSecond, fromBin, toBin)) + wander;
    return burst;
}

int CShapingAnalysis::BinOf(const EchoRecord& record) const
{
    return static_cast<int>(std::max<std::int64_t>(0, record.replyMicros - m_anchorMicros) /
                            m_binMicros);
}

namespace
{
// The earliest and latest send of the requests whose replies fell in a stretch of bins, and
// the requests sent between them, answered or not.
struct SentSpan
{
    std::int64_t first = INT64_MAX;
    std::int64_t last = INT64_MIN;
    int requests = 0;
    int lost = 0;

    void Widen(std::int64_t sendMicros)
    {
        first = std::min(first, sendMicros);
        last = std::max(last, sendMicros);
    }
    void Count(const EchoRecord& record)
    {
        if (record.sendMicros < first || record.sendMicros > last)
            return;
        ++requests;
        lost += record.answered ? 0 : 1;
    }
    double LossShare() const { return requests > 0 ? static_cast<double>(lost) / requests : 0; }
};
} // namespace

double CShapingAnalysis::LossShareOver(int fromBin, int toBin,
                                       std::vector<double>* repliesPerBin) const
{
    repliesPerBin->assign(static_cast<size_t>(std::max(0, toBin - fromBin)), 0);
    SentSpan span;
    for (const EchoRecord& record : m_records)
    {
        const int bin = record.answered ? BinOf(record) : -1;
        if (bin < fromBin || bin >= toBin)
            continue;
        span.Widen(record.sendMicros);
        (*repliesPerBin)[static_cast<size_t>(bin - fromBin)] += 1;
    }
    for (const EchoRecord& record : m_records)
        span.Count(record);
    return span.LossShare();
}

namespace
{
// A reply's arrival and its round trip.
struct TripAt
{
    double atMicros;
    double tripMicros;
};

double MedianOf(const std::vector<TripAt>& trips, double TripAt::*field)
{
    std::vector<double> values;
    for (const TripAt& trip : trips)
        values.push_back(trip.*field);
    return Median(values);
}

// How far the round trips after the shift lie above the line the round trips before it
// followed, and how widely those before scattered about that line. A queue that our pace and
// cross traffic built on the line before the bucket goes on growing at the same pace across
// the shift (a policer downstream changes nothing there); only a shaper's own queue bends the
// line up at the shift. The line through the medians of the two halves before the shift, never
// falling (a queue that drains would make any flat after it read as a rise).
void RiseBeyondTrend(const std::vector<TripAt>& near, const std::vector<TripAt>& early,
                     double* rise, double* scatter)
{
    const size_t half = near.size() / 2;
    const std::vector<TripAt> first(near.begin(), near.begin() + half);
    const std::vector<TripAt> second(near.begin() + half, near.end());
    const double firstAt = MedianOf(first, &TripAt::atMicros);
    const double secondAt = MedianOf(second, &TripAt::atMicros);
    const double secondTrip = MedianOf(second, &TripAt::tripMicros);
    const double slope = secondAt > firstAt
                             ? std::max(0.0, (secondTrip - MedianOf(first, &TripAt::tripMicros)) /
                                                 (secondAt - firstAt))
                             : 0;
    const auto onLine = [&](double atMicros) { return secondTrip + slope * (atMicros - secondAt); };
    *rise = MedianOf(early, &TripAt::tripMicros) - onLine(MedianOf(early, &TripAt::atMicros));
    std::vector<double> offLine;
    for (const TripAt& trip : near)
        offLine.push_back(trip.tripMicros - onLine(trip.atMicros));
    *scatter = RobustDeviation(offLine);
}
} // namespace

int CShapingAnalysis::HoldWindowBins() const
{
    return std::max(HOLD_WINDOW_BINS, static_cast<int>(std::ceil(
                                          HOLD_WINDOW_MICROS / static_cast<double>(m_binMicros))));
}

int CShapingAnalysis::KindWindowBins() const
{
    // confirmBins, and at least KIND_WINDOW_MICROS: in bins of a fast line a queue's rise over
    // a few bins is below what the stamps and the far host wander by.
    return std::max(
        m_options.confirmBins,
        static_cast<int>(std::ceil(KIND_WINDOW_MICROS / static_cast<double>(m_binMicros))));
}

void CShapingAnalysis::DescribeKind(const BinStretch& bins, ShapingStep* step) const
{
    // Round trips just before the shift against those of the first bins after it, and the
    // losses of the requests those first bins answered: a shaper queues the excess from the
    // shift on, so its round trips rise at once beyond their trend, by what the queue holds,
    // and it loses only once that queue is full; a policer drops the excess from the shift
    // on and queues nothing.
    const int window = KindWindowBins();
    const int nearBegin = std::max(bins.firstBin, bins.preEnd - window);
    const int earlyEnd = std::min(bins.lastBin, bins.postBegin + window);
    std::vector<TripAt> nearTrips;
    std::vector<TripAt> earlyTrips;
    std::vector<double> postReplies(static_cast<size_t>(bins.lastBin - bins.postBegin), 0);
    SentSpan before;
    SentSpan early;
    SentSpan after;
    for (const EchoRecord& record : m_records)
    {
        if (!record.answered)
            continue;
        const int bin = BinOf(record);
        const TripAt trip{static_cast<double>(record.replyMicros),
                          static_cast<double>(record.replyMicros - record.sendMicros)};
        if (bin >= bins.firstBin && bin < bins.preEnd)
            before.Widen(record.sendMicros);
        if (bin >= nearBegin && bin < bins.preEnd)
            nearTrips.push_back(trip);
        if (bin >= bins.postBegin && bin < earlyEnd)
        {
            earlyTrips.push_back(trip);
            early.Widen(record.sendMicros);
        }
        if (bin >= bins.postBegin && bin < bins.lastBin)
        {
            after.Widen(record.sendMicros);
            postReplies[static_cast<size_t>(bin - bins.postBegin)] += 1;
        }
    }
    for (const EchoRecord& record : m_records)
    {
        before.Count(record);
        early.Count(record);
        after.Count(record);
    }
    step->lossShareBefore = before.LossShare();
    step->lossShareAfter = after.LossShare();
    std::sort(nearTrips.begin(), nearTrips.end(),
              [](const TripAt& a, const TripAt& b) { return a.atMicros < b.atMicros; });
    double scatter = 0;
    RiseBeyondTrend(nearTrips, earlyTrips, &step->roundTripRiseMicros, &scatter);
    step->kind = KindOf(*step, scatter, early.LossShare(), earlyEnd - bins.postBegin);
    step->replyRate = ReplyRateOf(postReplies, step->lossShareAfter);
}

ShapingKind CShapingAnalysis::KindOf(const ShapingStep& step, double scatterMicros,
                                     double earlyLossShare, int earlyBins) const
{
    // A queue fed at the peak and drained at the sustained rate delays what leaves it by
    // 1 - sustained/peak of the time since the shift, in the replies' time; the early
    // window's median stands half a window after the shift.
    const double grows = step.peak.bitsPerSecond > 0
                             ? 1 - step.sustained.bitsPerSecond / step.peak.bitsPerSecond
                             : 0;
    const double queueRise = grows * earlyBins * static_cast<double>(m_binMicros) / 2.0;
    const double riseNeeded = std::max(
        {RISE_FLOOR_MICROS, RISE_DEVIATIONS * scatterMicros, QUEUE_RISE_SHARE * queueRise});
    const double lossRise = earlyLossShare - step.lossShareBefore;
    const bool queued = step.roundTripRiseMicros > riseNeeded;
    const bool dropped = earlyLossShare >= POLICER_LOSS_SHARE && lossRise >= POLICER_LOSS_SHARE;
    if (queued && dropped)
    {
        // A shaper whose queue filled within the window loses too, and a policer behind a
        // line that queues may see its round trips wander: the larger share of what each kind
        // would show (the whole queue's rise, the whole excess dropped) tells.
        const double riseShare = queueRise > 0 ? step.roundTripRiseMicros / queueRise : 0;
        const double lossShare = grows > 0 ? lossRise / grows : 0;
        return riseShare >= lossShare ? ShapingKind::Shaper : ShapingKind::Policer;
    }
    if (queued)
        return ShapingKind::Shaper;
    return dropped ? ShapingKind::Policer : ShapingKind::None;
}

ReplyRate CShapingAnalysis::ReplyRateOf(const std::vector<double>& repliesPerBin,
                                        double lossShare) const
{
    std::vector<double> rates;
    double replies = 0;
    for (const double count : repliesPerBin)
    {
        rates.push_back(count * MICROS_PER_SECOND / static_cast<double>(m_binMicros));
        replies += count;
    }
    ReplyRate rate;
    rate.datagramBytes = m_records.empty() ? 0 : m_records.front().datagramBytes;
    double halfWidth = 0;
    BatchMean(rates, &rate.repliesPerSecond, &halfWidth);
    const double stretchMicros =
        static_cast<double>(std::max<size_t>(1, repliesPerBin.size()) * m_binMicros);
    halfWidth = std::max(halfWidth, MICROS_PER_SECOND / stretchMicros);
    rate.lowRepliesPerSecond = std::max(0.0, rate.repliesPerSecond - halfWidth);
    rate.highRepliesPerSecond = rate.repliesPerSecond + halfWidth;
    rate.lossShare = lossShare;
    rate.replies = static_cast<int>(replies);
    return rate;
}

double CShapingAnalysis::SentBytesUntilReply(std::int64_t replyMicros) const
{
    std::int64_t lastSend = INT64_MIN;
    for (const EchoRecord& record : m_records)
        if (record.answered && record.replyMicros < replyMicros)
            lastSend = std::max(lastSend, record.sendMicros);
    double bytes = 0;
    for (const EchoRecord& record : m_records)
        if (record.sendMicros <= lastSend)
            bytes += record.datagramBytes;
    return bytes;
}

void CShapingAnalysis::CountSent(const EchoRecord& record)
{
    // By send time from the phase's start (the records' sends begin near 0 or at the first
    // record's stamp; bins before the first one seen are merged into it).
    if (m_sendOriginMicros < 0)
        m_sendOriginMicros = record.sendMicros;
    const size_t bin = static_cast<size_t>(
        std::max<std::int64_t>(0, record.sendMicros - m_sendOriginMicros) / m_binMicros);
    if (bin >= m_sentPerBin.size())
    {
        m_sentPerBin.resize(bin + 1, 0);
        m_lostPerBin.resize(bin + 1, 0);
    }
    m_sentPerBin[bin] += 1;
    m_lostPerBin[bin] += record.answered ? 0 : 1;
}

int CShapingAnalysis::ReplyBins(int fromBin) const
{
    // A confirmation also waits for its replies: at a slow lower level they take longer than
    // its bins.
    const std::vector<double> after(m_binBytes.begin() + fromBin,
                                    m_binBytes.begin() + std::max(fromBin, m_closedBins));
    const double perBin = std::max(Median(after), 1.0);
    return static_cast<int>(
        std::ceil(m_options.confirmReplies * m_records.front().datagramBytes / perBin));
}

bool CShapingAnalysis::FloodWithoutShift() const
{
    if (!m_steps.empty() || m_closedBins == 0 || m_sendOriginMicros < 0)
        return false;
    // The window ends with the requests whose replies the closed bins would hold, so that a
    // shift they show can speak for the losses weighed: the end of the closed bins less the
    // shortest round trip, in send time.
    const std::int64_t coveredSend = BinStart(m_closedBins) - m_shortestTripMicros;
    // A queue that grew since the shortest round trip puts the closed bins' requests earlier
    // still; never past the requests seen.
    const std::int64_t end = std::min(static_cast<std::int64_t>(m_sentPerBin.size()),
                                      (coveredSend - m_sendOriginMicros) / m_binMicros);
    const std::int64_t begin = end - m_options.floodBins;
    if (begin < 0)
        return false;
    int requests = 0;
    int lost = 0;
    for (std::int64_t bin = begin; bin < end; ++bin)
    {
        requests += m_sentPerBin[static_cast<size_t>(bin)];
        lost += m_lostPerBin[static_cast<size_t>(bin)];
    }
    if (requests < m_options.floodMinRequests || lost < m_options.floodLossShare * requests)
        return false;
    // A policer's losses begin at its shift, before the shift can be confirmed: a shift that
    // shows but waits for its confirmation holds the guard back, for a while.
    double earlyPeak = 0;
    if (EarlyBurstShows(&earlyPeak) &&
        m_closedBins - 1 <= PENDING_PATIENCE * std::max(ConfirmBinsNeeded(), ReplyBins(1)))
        return false;
    const CRankChangePoint::Split split = m_firstShift.Best(m_options.minBinsBefore, 1);
    if (split.at < 0)
        return true;
    const std::vector<double>& values = m_firstShift.Values();
    const double before = Median({values.begin(), values.begin() + split.at});
    const double after = Median({values.begin() + split.at, values.end()});
    const int afterBins = static_cast<int>(values.size()) - split.at;
    return !ShiftedDown(before, after, m_options.minShiftShare) ||
           afterBins > PENDING_PATIENCE * std::max(ConfirmBinsNeeded(), ReplyBins(split.at));
}

double CShapingAnalysis::SentBytesBefore(std::int64_t sendMicros) const
{
    const std::int64_t bins = (sendMicros - m_sendOriginMicros) / m_binMicros;
    const int datagramBytes = m_records.empty() ? 0 : m_records.front().datagramBytes;
    double bytes = 0;
    for (std::int64_t bin = 0; bin < bins && bin < static_cast<std::int64_t>(m_sentPerBin.size());
         ++bin)
        bytes += m_sentPerBin[static_cast<size_t>(bin)] * static_cast<double>(datagramBytes);
    return bytes;
}

double CShapingAnalysis::SentBytesCovered() const
{
    // The requests whose replies the closed bins would hold, as the flood guard counts them.
    return SentBytesBefore(BinStart(m_closedBins) - m_shortestTripMicros);
}

bool CShapingAnalysis::SecondShiftPending(double reachBytes) const
{
    // A candidate that would confirm as the second step but for the bins after it, whose
    // shift lies within the reach.
    const int needed = ConfirmBinsNeeded();
    const CRankChangePoint::Split split = m_secondShift.Best(needed, 1);
    if (split.at < 0)
        return false;
    const std::vector<double>& values = m_secondShift.Values();
    const int afterBins = static_cast<int>(values.size()) - split.at;
    const int shiftBin = m_shiftBins.front() + 1 + split.at;
    return afterBins < needed &&
           SentBytesBefore(BinStart(shiftBin) - m_shortestTripMicros) <= reachBytes &&
           ShiftedDown(Median({values.begin(), values.begin() + split.at}),
                       Median({values.begin() + split.at, values.end()}),
                       m_options.minShiftShare) &&
           StandsAboveSpread(values, split.at);
}

ShapingDecision CShapingAnalysis::Decide(double sentBytes) const
{
    if (m_steps.size() >= 2)
        return ShapingDecision::StopShiftConfirmed;
    if (m_steps.size() == 1)
    {
        // The reach is judged on what the closed bins show: replies come a round trip after
        // their requests, and a lost one holds the rest back for its whole wait, so the bytes
        // sent run ahead of those whose fate is known (by a wait's worth, for a policer). The
        // phase goes on until the bins cover the reach, for one confirmation's bytes beyond it
        // at most, and waits for a second shift within the reach until it confirms or fails.
        const double reach = m_options.secondStepReach * m_sentAtFirstShift;
        const bool uncovered =
            SentBytesCovered() < reach && sentBytes < reach + m_options.confirmBytes;
        const bool looking = sentBytes < reach || uncovered || SecondShiftPending(reach);
        return looking ? ShapingDecision::KeepGoing : ShapingDecision::StopShiftConfirmed;
    }
    return FloodWithoutShift() ? ShapingDecision::StopLossesWithoutShift
                               : ShapingDecision::KeepGoing;
}

ShapingResult CShapingAnalysis::Result() const
{
    ShapingResult result;
    result.found = !m_steps.empty();
    result.steps = m_steps;
    result.binMicros = m_binMicros;
    result.bins = m_closedBins;
    if (m_closedBins > 0)
        result.delivered = RateOver(0, m_closedBins);
    int lost = 0;
    for (const EchoRecord& record : m_records)
        lost += record.answered ? 0 : 1;
    if (!m_records.empty())
    {
        const double spanMicros =
            static_cast<double>(m_lastSendMicros - m_firstSendMicros + m_sendGapMicros);
        result.sentBitsPerSecond = m_sentBytes * BITS_PER_BYTE * MICROS_PER_SECOND / spanMicros;
        result.lossShare = static_cast<double>(lost) / static_cast<double>(m_records.size());
    }
    result.needsSizeCheck = result.found && m_steps.front().kind == ShapingKind::Policer;
    return result;
}

namespace
{
// Below this share of losses the run did not reach the limit, and its rate is only ours.
constexpr double LIMIT_REACHED_LOSS_SHARE = 0.05;
constexpr int MIN_CHECK_REPLIES = 10;
// The two sizes must differ by this factor at least for the two units to read apart.
constexpr double MIN_SIZE_RATIO = 1.5;
// Where neither unit fits within the intervals, the nearer one counts when the observed ratio
// lies within this share of the distance between the two (on a log scale) from it.
constexpr double NEAR_SHARE = 0.25;
// The reply rates' ratio may lie this much beyond their intervals and still fit a unit: the
// intervals stand on a few stretches each.
constexpr double RATIO_SLACK = 0.05;
} // namespace

ReplyRate MeasureReplyRate(const std::vector<EchoRecord>& records)
{
    ReplyRate rate;
    std::vector<std::int64_t> arrivals;
    for (const EchoRecord& record : records)
        if (record.answered)
            arrivals.push_back(record.replyMicros);
    if (records.empty())
        return rate;
    rate.datagramBytes = records.front().datagramBytes;
    rate.lossShare = 1 - static_cast<double>(arrivals.size()) / records.size();
    rate.replies = static_cast<int>(arrivals.size());
    if (arrivals.size() < 2)
        return rate;
    std::sort(arrivals.begin(), arrivals.end());
    // Replies per second in RATE_BATCHES equal stretches from the first reply to the last.
    const double spanMicros = static_cast<double>(arrivals.back() - arrivals.front());
    std::vector<double> perStretch(RATE_BATCHES, 0);
    for (size_t i = 1; i < arrivals.size(); ++i)
    {
        const double at = static_cast<double>(arrivals[i] - arrivals.front()) / spanMicros;
        perStretch[std::min<size_t>(RATE_BATCHES - 1, static_cast<size_t>(at * RATE_BATCHES))] +=
            RATE_BATCHES * MICROS_PER_SECOND / spanMicros;
    }
    double halfWidth = 0;
    BatchMean(perStretch, &rate.repliesPerSecond, &halfWidth);
    halfWidth = std::max(halfWidth, MICROS_PER_SECOND / spanMicros);
    rate.lowRepliesPerSecond = std::max(0.0, rate.repliesPerSecond - halfWidth);
    rate.highRepliesPerSecond = rate.repliesPerSecond + halfWidth;
    return rate;
}

LimitUnit CompareReplyRates(const ReplyRate& first, const ReplyRate& second)
{
    for (const ReplyRate* rate : {&first, &second})
        if (rate->replies < MIN_CHECK_REPLIES || rate->lossShare < LIMIT_REACHED_LOSS_SHARE ||
            rate->lowRepliesPerSecond <= 0 || rate->datagramBytes <= 0)
            return LimitUnit::Unclear;
    const double sizeRatio = static_cast<double>(first.datagramBytes) / second.datagramBytes;
    if (std::abs(std::log(sizeRatio)) < std::log(MIN_SIZE_RATIO))
        return LimitUnit::Unclear;
    // The second size's replies per second over the first's: the size ratio for a limit in
    // bits, 1 for a limit in replies.
    const double low = second.lowRepliesPerSecond / first.highRepliesPerSecond * (1 - RATIO_SLACK);
    const double high = second.highRepliesPerSecond / first.lowRepliesPerSecond * (1 + RATIO_SLACK);
    const bool fitsBits = low <= sizeRatio && sizeRatio <= high;
    const bool fitsReplies = low <= 1 && 1 <= high;
    if (fitsBits != fitsReplies)
        return fitsBits ? LimitUnit::Bits : LimitUnit::Replies;
    if (fitsBits)
        return LimitUnit::Unclear;
    const double observed = std::log(second.repliesPerSecond / first.repliesPerSecond);
    const double apart = std::abs(std::log(sizeRatio));
    if (std::abs(observed) < NEAR_SHARE * apart)
        return LimitUnit::Replies;
    if (std::abs(observed - std::log(sizeRatio)) < NEAR_SHARE * apart)
        return LimitUnit::Bits;
    return LimitUnit::Unclear;
}

ShapingKind KindAfterSizeCheck(ShapingKind kind, LimitUnit unit)
{
    return kind == ShapingKind::Policer && unit == LimitUnit::Replies
               ? ShapingKind::ReplyRateLimiter
               : kind;
}
