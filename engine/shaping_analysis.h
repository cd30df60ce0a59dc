// The load phase's arithmetic: echo requests sent at a steady pace, their replies binned by
// arrival, and a level shift in the delivered rate found by a rank test: the sign of a token
// bucket (a shaper queues what exceeds its rate, a policer drops it) that let a burst through
// at the line's rate and then held the flow to its own. Fed plain records; no sockets, no
// clock. Not thread-safe: one phase feeds and asks it.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

// One echo request of the load phase, once its reply came or its wait ran out.
struct EchoRecord
{
    std::int64_t sendMicros = 0;
    int datagramBytes = 0; // the IP datagram, request and reply alike
    bool answered = false;
    std::int64_t replyMicros = -1; // the reply's kernel receive stamp, when answered
};

struct RateInterval
{
    double bitsPerSecond = 0;
    double lowBitsPerSecond = 0;
    double highBitsPerSecond = 0;
};

struct BytesInterval
{
    double bytes = 0;
    double lowBytes = 0;
    double highBytes = 0;
};

enum class ShapingKind
{
    None,
    Shaper,  // the round trips rose: what exceeded the rate waited in a queue
    Policer, // the replies fell short with losses and flat round trips
    // Losses and flat round trips, at a rate in replies per second whatever the size: the far
    // host (or a router) limits echo replies, the path's bytes are not limited. Only a second
    // datagram size tells it from a policer (KindAfterSizeCheck).
    ReplyRateLimiter,
};

// The replies per second over a stretch where the rate was held, and the share of requests
// that went unanswered there: what a second datagram size is compared by.
struct ReplyRate
{
    int datagramBytes = 0;
    double repliesPerSecond = 0;
    double lowRepliesPerSecond = 0;
    double highRepliesPerSecond = 0;
    double lossShare = 0;
    int replies = 0;
};

// One level shift: the delivered rate before it and after it, and the bytes that passed
// beyond what the lower rate would have carried from the first reply on.
struct ShapingStep
{
    RateInterval peak;
    RateInterval sustained;
    BytesInterval burst;
    std::int64_t shiftMicros = 0; // arrival stamp where the lower level begins
    ShapingKind kind = ShapingKind::None;
    double lossShareBefore = 0;
    double lossShareAfter = 0;
    // The median round trip of the first bins after the shift above the line the round trips
    // before it followed.
    double roundTripRiseMicros = 0;
    ReplyRate replyRate; // after the shift
};

enum class ShapingDecision
{
    KeepGoing,
    StopShiftConfirmed,
    // Requests go unanswered and no shift explains it: the phase floods the path, or a link
    // that loses at any rate; either way it stops.
    StopLossesWithoutShift,
};

struct ShapingOptions
{
    // A bin holds this many requests' worth of the sending pace (fewer replies make a rate per
    // bin too coarse to rank), and never spans less than minBinMicros, what kernel stamps and
    // a far host's replies clump by. Sized by the pace, so that a bucket of some hundred kB
    // on a line of 1 Gbit/s, dry within a few milliseconds, still spans bins enough.
    int binPackets = 8;
    std::int64_t minBinMicros = 100;
    // A shift needs this many bins before it and holds the lower level for confirmBins after
    // it; the lower level must also last confirmMicros, or as long as sending confirmBytes
    // takes at the pace when that is shorter (a burst of cross traffic lasts less).
    int minBinsBefore = 3;
    int confirmBins = 8;
    // ... and brings this many replies at the lower rate, enough to time it to a few percent.
    int confirmReplies = 40;
    std::int64_t confirmMicros = 100000;
    double confirmBytes = 1e6;
    // The medians either side lie at least this share of the lower one apart.
    double minShiftShare = 0.1;
    // After the first shift the phase goes on looking for a second (stacked buckets) until the
    // closed bins cover this many times the bytes it had sent up to the first (for one
    // confirmation's bytes beyond it at most), and while a second shift within that reach
    // waits for its confirmation; 0 stops at the first.
    double secondStepReach = 3;
    // The flood guard: this share of the requests of the last floodBins bins unanswered, at
    // least floodMinRequests of them, and no shift that explains it.
    double floodLossShare = 0.1;
    int floodBins = 32;
    int floodMinRequests = 64;
};

struct ShapingResult
{
    bool found = false;
    std::vector<ShapingStep> steps; // one per confirmed shift, in order
    RateInterval delivered;         // over every complete bin
    double sentBitsPerSecond = 0;   // the pace the requests left at
    double lossShare = 0;           // of every request
    // The first step reads as a policer: only a short run with a second datagram size tells
    // it from a host that limits its replies per second (CompareReplyRates).
    bool needsSizeCheck = false;
    std::int64_t binMicros = 0;
    int bins = 0;
};

// The split of a series where the values before it rank above those after it the most: the
// Mann-Whitney U of the two parts at every split (pairs of an earlier value above a later one,
// ties counted half), kept up to date in one pass per new value. A rank test, so one bin that
// a stall emptied or a clump of replies filled does not move it.
class CRankChangePoint
{
public:
    struct Split
    {
        int at = -1; // the first value after the split; -1 where none qualifies
        double z = 0;
    };

    void Add(double value);
    // The split with the largest z (earlier values higher) that leaves at least minBefore
    // values before it and minAfter after it.
    Split Best(int minBefore, int minAfter) const;
    const std::vector<double>& Values() const { return m_values; }

private:
    std::vector<double> m_values;
    std::vector<double> m_pairsAbove; // [k]: U of values [0, k) against [k, n)
};

class CShapingAnalysis
{
public:
    // sendGapMicros: the pace the phase sends at, one request every so many microseconds.
    explicit CShapingAnalysis(std::int64_t sendGapMicros, ShapingOptions options = {});

    // Each record once its reply came or its wait ran out, in that order (not the order the
    // requests left: a lost one comes a wait late).
    void Add(const EchoRecord& record);
    // The phase has sent its last request and every record is in: the bins up to the last
    // reply count, not only those that later replies have closed.
    void Finish();
    // Asked after every bin (any time is fine): what the bins closed so far say, with the
    // bytes the phase has sent by now (those in flight too).
    ShapingDecision Decide(double sentBytes) const;
    ShapingResult Result() const;

    std::int64_t BinMicros() const { return m_binMicros; }
    // Bins closed so far: Decide has news when this grows.
    int ClosedBins() const { return m_closedBins; }

private:
    void CloseBinsUpTo(std::int64_t micros);
    void CloseBin();
    void Confirm();
    void WithdrawIfLevelCameBack();
    bool TryConfirmEarly(ShapingStep* step, int* shiftBin) const;
    bool EarlyBurstShows(double* peakBitsPerSecond) const;
    // The bins a confirmation's replies take at the level of the closed bins from fromBin on.
    int ReplyBins(int fromBin) const;
    double EarlyPeak(double burstBytes, double sustainedBitsPerSecond,
                     double paceBitsPerSecond) const;
    // The median bin before a split: the level a step came down from.
    static double LevelBefore(const CRankChangePoint& detector, int split);
    bool TryConfirm(const CRankChangePoint& detector, int firstBin, int minBefore,
                    ShapingStep* step, int* shiftBin) const;
    bool FloodWithoutShift() const;
    bool SecondShiftPending(double reachBytes) const;
    // The bytes of the requests sent before a time, and of those the closed bins cover.
    double SentBytesBefore(std::int64_t sendMicros) const;
    double SentBytesCovered() const;
    ShapingStep Describe(int firstBin, int shiftBin, int lastBin) const;
    void RefineSteps();
    RateInterval RateOver(int fromBin, int toBin) const;
    BytesInterval BurstFor(const RateInterval& sustained, int fromBin, int toBin) const;
    std::vector<double> LineOffsets(double bitsPerSecond, int fromBin, int toBin) const;
    // The bins a step is described from: [firstBin, preEnd) before the shift,
    // [postBegin, lastBin) after it; the bins at the split itself may hold both levels.
    struct BinStretch
    {
        int firstBin;
        int preEnd;
        int postBegin;
        int lastBin;
    };
    BinStretch StretchOf(int firstBin, int shiftBin, int lastBin) const;
    // The bins either side of a shift that tell a shaper from a policer.
    int KindWindowBins() const;
    // The bins over which a lower level must not come back.
    int HoldWindowBins() const;
    void DescribeKind(const BinStretch& bins, ShapingStep* step) const;
    // The share of the requests answered in [fromBin, toBin) (by their sends) that went
    // unanswered, and the replies per bin there.
    double LossShareOver(int fromBin, int toBin, std::vector<double>* repliesPerBin) const;
    ShapingKind KindOf(const ShapingStep& step, double scatterMicros, double earlyLossShare,
                       int earlyBins) const;
    ReplyRate ReplyRateOf(const std::vector<double>& repliesPerBin, double lossShare) const;
    int BinOf(const EchoRecord& record) const;
    void CountSent(const EchoRecord& record);
    double SentBytesUntilReply(std::int64_t replyMicros) const;
    std::int64_t BinStart(int bin) const { return m_anchorMicros + bin * m_binMicros; }
    int ConfirmBinsNeeded() const;

    ShapingOptions m_options;
    std::int64_t m_sendGapMicros;
    std::int64_t m_binMicros;
    std::vector<EchoRecord> m_records; // in the order they came
    double m_sentBytes = 0;
    std::int64_t m_firstSendMicros = -1;
    std::int64_t m_lastSendMicros = -1;
    std::int64_t m_shortestTripMicros = std::numeric_limits<std::int64_t>::max();
    // Requests and losses by send time, in bins of the same width from the first send seen.
    std::int64_t m_sendOriginMicros = -1;
    std::vector<int> m_sentPerBin;
    std::vector<int> m_lostPerBin;
    std::int64_t m_anchorMicros = -1; // the first reply's arrival: bin 0 starts there
    std::int64_t m_lastReplyMicros = -1;
    std::vector<double> m_binBytes; // every bin a reply fell in, closed or not
    // The arrival and bytes of the replies in the first minBinsBefore bins.
    std::vector<std::pair<std::int64_t, int>> m_earlyReplies;
    int m_closedBins = 0;
    int m_nextConfirmBins = 0; // confirmation is tried once the closed bins reach this
    std::vector<ShapingStep> m_steps;
    std::vector<int> m_shiftBins;       // the bin each step's lower level begins at
    std::vector<double> m_levelsBefore; // each step's median bin before its shift
    double m_sentAtFirstShift = 0;      // bytes sent when the first shift was confirmed
    CRankChangePoint m_firstShift;      // over every closed bin
    CRankChangePoint m_secondShift;     // over the bins after the first shift
};

// A run with a second datagram size, sent right after the load phase so that the bucket is
// already spent: its replies per second and losses. Records in send order.
ReplyRate MeasureReplyRate(const std::vector<EchoRecord>& records);

enum class LimitUnit
{
    Bits,    // the replies per second scaled with the size inversely: a rate of bytes
    Replies, // the same replies per second at both sizes: a limit on replies
    Unclear, // too few replies, too few losses (the limit was not reached), or in between
};

// Which unit the limit holds in, from the held rate at two sizes at least twice apart.
LimitUnit CompareReplyRates(const ReplyRate& first, const ReplyRate& second);

// A policer whose limit holds in replies per second is a reply-rate limiter.
ShapingKind KindAfterSizeCheck(ShapingKind kind, LimitUnit unit);
