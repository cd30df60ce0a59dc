// A path with token buckets, packet by packet, for the shaping analysis' tests and benchmark:
// echo requests paced onto a line, one or two token buckets in a row (a shaper that queues
// what exceeds them, or a policer that drops it), cross traffic that shares the buckets, a far
// host that may limit its replies per second, and a reply path with delay and jitter. Written
// from the token bucket's definition, apart from the analysis; seeded, so a run repeats.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

struct TokenBucket
{
    double rateBitsPerSecond = 0;
    double bucketBytes = 0;
};

struct TokenBucketPathConfig
{
    double lineBitsPerSecond = 100e6; // the link the requests cross before the buckets
    double lineQueueBytes = 0;        // its queue; 0: 50 ms at its rate
    std::vector<TokenBucket> buckets; // none: an unshaped path
    bool policer = false;             // drop what exceeds the buckets, else queue it
    double shaperQueueBytes = 0;      // the shaper's queue; 0: 100 ms at the lowest rate
    // Cross traffic that shares the line and then the buckets: Poisson arrivals of
    // 1500-byte packets at this rate, or on/off bursts of it (onOffMicros > 0: on and off
    // spells of that mean length, the rate doubled while on).
    double crossBitsPerSecond = 0;
    double onOffMicros = 0;
    // The far host answers at most this many echoes per second (a bucket of a tenth of a
    // second's replies); 0: every one.
    double replyLimitPerSecond = 0;
    double baseRoundTripMicros = 10000;
    double replyJitterMicros = 0; // each reply's own delay, uniform up to this; may reorder
    int datagramBytes = 1500;
    double sendGapMicros = 120; // our pace
};

// A line of lineBitsPerSecond with buckets (of a policer, or a shaper) behind it, the load
// paced at the line's rate as the capacity phase measured it.
TokenBucketPathConfig LinePacedPath(double lineBitsPerSecond, std::vector<TokenBucket> buckets,
                                    bool policer);

struct ModelEcho
{
    std::int64_t sendMicros = 0;
    int datagramBytes = 0;
    bool answered = false;
    std::int64_t replyMicros = -1;
};

// What the model saw happen to our requests in the buckets: where each bucket first held a
// packet back, and the bytes of ours that left the buckets by then.
struct BucketTruth
{
    bool ranDry = false;
    double dryMicros = 0;
    double oursPassedBytes = 0;
};

class CTokenBucketPath
{
public:
    CTokenBucketPath(const TokenBucketPathConfig& config, std::uint64_t seed);

    // The next request, sent at its pace; sends the same path on from where it stopped.
    ModelEcho SendNext();
    // As SendNext, with another datagram size at a pace of gapMicros.
    ModelEcho SendNext(int datagramBytes, double gapMicros);
    // A request sent at a time of the sender's own (no earlier than the last one), not at the
    // path's pace: for a sender whose pace the model does not set.
    ModelEcho SendAt(double micros, int datagramBytes);

    const std::vector<BucketTruth>& Truth() const { return m_truth; }
    // Our bytes per second that left the buckets between two times (in send-time terms of the
    // bucket's clock, which runs with the replies less the base delay).
    double OursPassedRate(double fromMicros, double toMicros) const;
    // Our bytes that left the buckets before a time.
    double OursPassedBefore(double micros) const;
    // When our first request left the buckets.
    double FirstPassMicros() const { return m_passes.empty() ? 0 : m_passes.front().first; }
    double LastPassMicros() const { return m_passes.empty() ? 0 : m_passes.back().first; }

private:
    void ServeCrossUntil(double micros);
    bool CrossLine(double arrival, int bytes, double* leave);
    bool CrossBuckets(double arrival, int bytes, double* leave);
    bool Police(double arrival, int bytes, double* leave);
    bool Shape(double arrival, int bytes, double* leave);
    void MarkDry(size_t bucket, double micros);
    void Refill(double micros);
    bool ReplyAllowed(double micros);
    double NextCrossGap();

    TokenBucketPathConfig m_config;
    std::mt19937_64 m_random;
    std::vector<double> m_tokens;
    double m_tokensAt = 0;
    std::vector<BucketTruth> m_truth;
    double m_nextSend = 0;
    double m_lineFree = 0;
    double m_shaperFree = 0; // when the shaper's output may send its next packet
    std::vector<std::pair<double, int>> m_queued; // shaper: departure and bytes of queued ones
    double m_nextCross = 0;
    bool m_crossOn = true;
    double m_crossSwitch = 0;
    double m_replyTokens = 0;
    double m_replyTokensAt = 0;
    std::vector<std::pair<double, double>> m_passes; // ours: when each left, bytes so far
};
