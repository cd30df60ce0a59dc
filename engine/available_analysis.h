// The available-bandwidth phase's arithmetic: whether one train of echo requests, sent at a
// chosen rate, built a queue (its round trips rise along the train), and the search over the
// trains' rates for what is left of the tight link. In the spirit of self-loading periodic
// streams (Jain and Dovrolis' pairwise comparison and pairwise difference tests on the
// medians of a stream's groups), but on round trips: echo loads both directions, so the rate
// found is the lower of the two. Plain records; no sockets, no clock; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

// One echo request of a train: when it left and its round trip, below 0 when lost.
struct TrainProbe
{
    std::int64_t sendMicros = 0;
    std::int64_t roundTripMicros = -1;
};

enum class TrendVerdict
{
    Increasing,    // the train built a queue: its rate is above what the tight link had left
    NotIncreasing, // its round trips stayed level
    Unclear,       // the two statistics disagree, or too few replies
};

struct TrendResult
{
    TrendVerdict verdict = TrendVerdict::Unclear;
    // Share of neighbouring groups whose median rose (0.5 for noise, 1 for a steady rise).
    double pairwiseComparison = 0;
    // The rise from the first group to the last over the sum of the steps between them (0 for
    // noise, 1 for a steady rise).
    double pairwiseDifference = 0;
    int groups = 0;
    double lossShare = 0;
    // The train's shortest round trip and the median of its last group: what the queue it
    // left behind holds, over the path's shortest round trip.
    double shortestMicros = 0;
    double lastGroupMicros = 0;
    // The median of its first group, and the time from the first group's middle request to
    // the last group's: how fast its queue grew.
    double firstGroupMicros = 0;
    double spanMicros = 0;
};

// A train of at least this many requests gives groups enough for both statistics.
constexpr int MIN_TRAIN_PROBES = 36;
constexpr int DEFAULT_TRAIN_PROBES = 100;

TrendResult AnalyseTrain(const std::vector<TrainProbe>& train);

struct AvailableSearchOptions
{
    // The search ends when the range is this narrow: a share of the capacity, and never
    // narrower than the floor.
    double resolutionShare = 0.05;
    double resolutionFloorBitsPerSecond = 100e3;
    // The trains at one rate; their verdicts make the rate's.
    int trainsPerRate = 6;
    // Trains that each lost at least this share, this many in a row, back the phase off.
    double backOffLossShare = 0.05;
    int backOffAfterLossyTrains = 2;
    int maxBackOff = 5; // the gap doubles up to 2^maxBackOff times
    // A range wider than this share of the capacity when the search ends is unsteady.
    double unsteadyShare = 0.3;
    int maxRates = 20; // rates tried before the search gives its answer
};

enum class AvailableClaim
{
    Searching,
    Range,       // the available bandwidth lies within [low, high]
    NoQueueUpTo, // no train up to high (the highest rate we could send) built a queue
    // The cross traffic moved too much to say: the verdicts disagreed over too wide a range,
    // or trains contradicted the bracket far beyond its resolution; between low and high.
    Unsteady,
};

struct AvailableResult
{
    AvailableClaim claim = AvailableClaim::Searching;
    double lowBitsPerSecond = 0;
    double highBitsPerSecond = 0;
    int trains = 0;
    int rates = 0;
};

// Proposes each train's rate and takes its verdict: a binary search between a floor and the
// highest rate (the capacity, or what we can send when that is lower); a rate whose trains
// disagree joins a grey region, and the search narrows the gaps on either side of it.
class CAvailableSearch
{
public:
    CAvailableSearch(double capacityBitsPerSecond, double highestSendableBitsPerSecond,
                     AvailableSearchOptions options = {});

    bool Done() const;
    // Ends the search where it stands (a budget ran out): Result() then answers from the
    // trains so far.
    void Finish() { m_done = true; }
    // The rate for the next train, in bits per second of IP datagrams.
    double NextRate() const { return m_rate; }
    // The verdict of the train just sent at NextRate().
    void AddTrain(const TrendResult& trend);
    // How many times the usual gap the phase should leave before the next train: 1, or more
    // while its own trains keep filling the queue to losses.
    int GapFactor() const { return 1 << m_backOff; }
    // The gap to leave before the next train: the usual one times GapFactor, and never less
    // than the queue the last train left behind needs to drain, so that the next train starts
    // on an empty queue (one that starts on a full queue cannot rise and reads as level).
    double GapMicros(double usualGapMicros) const;
    AvailableResult Result() const;

private:
    void FinishRate();
    void RecordVerdicts();
    bool NearCeiling(const TrendResult& trend) const;
    int ContradictingTrains() const;
    // What the rises of the trains at and above the bracket's lower end say is left, on
    // average; infinity with too few of them.
    double LeftByRises() const;
    // Makes the result unsteady: up to the highest rate that built no queue, and down to the
    // rates where trains contradicted the bracket when they did so too often.
    void MakeUnsteady(AvailableResult* result) const;
    double LowestRateTried() const;
    void ChooseNextRate();

    AvailableSearchOptions m_options;
    double m_capacity;
    double m_highest;
    double m_resolution;
    double m_rate;
    double m_notIncreasing; // the highest rate whose trains did not build a queue
    double m_increasing;    // the lowest rate whose trains did; m_highest until one did
    bool m_sawIncreasing = false;
    bool m_testedHighest = false;
    double m_greyLow = -1; // the grey region, where trains at one rate disagreed
    double m_greyHigh = -1;
    int m_trainsAtRate = 0;
    int m_increasingAtRate = 0;
    int m_notIncreasingAtRate = 0;
    int m_lossyInARow = 0;
    int m_backOff = 0;
    int m_trains = 0;
    int m_rates = 0;
    bool m_done = false;
    double m_shortestMicros = -1; // the shortest round trip of every train so far
    double m_leftQueueMicros = 0; // the delay the last train left in the queue
    double m_ceilingMicros = 0;   // the longest last group of a train that overflowed the queue
    // Trains with a verdict, the verdicts at every rate tried, and the lowest rate where any
    // train built a queue and the highest where any did not.
    struct RateVerdicts
    {
        double rate;
        int increasing;
        int level;
    };
    int m_decidedTrains = 0;
    std::vector<RateVerdicts> m_verdictsByRate;
    double m_lowestQueued = std::numeric_limits<double>::infinity();
    // Each train's rate and what its rise says is left.
    struct TrainRise
    {
        double rate;
        double leftBitsPerSecond;
    };
    std::vector<TrainRise> m_rises;
    double m_highestLevel = 0;
};
