// The model of one direction of an emulated link: optional token buckets (a shaper or a
// policer, and a second one stacked behind), then a bottleneck that sends one packet at a
// time at a fixed rate, then a propagation delay with optional jitter. Cross traffic is
// made of virtual packets that occupy the bottleneck like real ones but are never
// delivered, so it takes away rate from the real packets without adding any load to the
// machine. A link that batches (frames aggregated into bursts, or sent only in granted
// slots) may follow. Pure arithmetic on times, so that it can be tested without a clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

// Times and durations in nanoseconds.
using Nanos = std::int64_t;

constexpr Nanos NANOS_PER_MS = 1000000;
constexpr Nanos NANOS_PER_SECOND = 1000000000;

// What a token bucket does with a packet that finds too few tokens.
enum class BucketKind
{
    None,
    Shaper,  // holds it in its queue until the tokens are there; drops it when the queue is full
    Policer, // drops it at once
};

// A shaper's queue when none is given: large enough that TCP through it keeps its rate.
constexpr std::int64_t DEFAULT_SHAPER_QUEUE_BYTES = 256 * 1024;

// A token bucket as tbf keeps one: tokens (bytes) flow in at the rate up to the bucket's
// size, a packet takes its size in tokens when it leaves, and the bucket starts full.
struct TokenBucketConfig
{
    BucketKind kind = BucketKind::None;
    double rateKbps = 0;
    std::int64_t bucketBytes = 0;
    std::int64_t queueBytes = DEFAULT_SHAPER_QUEUE_BYTES; // a shaper's queue, waiting packets
    // A shaper on a faster line: packets leave one after the other at this rate, so a full
    // bucket drains at it, not at once. 0: no peak rate.
    double peakKbps = 0;
};

// Two buckets at most: a first one, and one stacked behind it (cable's "speed boost").
constexpr int BUCKETS = 2;

// How the sizes of cross traffic packets are drawn when crossPacketBytes is CROSS_MIX: 64,
// 576 and 1500 bytes in the proportions 7 : 4 : 1 of a common Internet mix.
constexpr int CROSS_MIX = 0;

enum class CrossKind
{
    Poisson,  // exponential gaps
    Constant, // each packet follows the previous one after exactly its time at the mean rate
    OnOff,    // constant-rate bursts during on periods, silence during off periods
};

struct DirectionConfig
{
    double rateKbps = 1000;         // bottleneck rate in kbit/s (1 kbit = 1000 bit)
    Nanos delay = 5 * NANOS_PER_MS; // one-way propagation delay
    Nanos jitter = 0;               // extra delay drawn evenly from [0, jitter] per packet
    double crossKbps = 0;           // mean rate of cross traffic
    int crossPacketBytes = 1500;    // size of one cross traffic packet, or CROSS_MIX
    CrossKind crossKind = CrossKind::Poisson;
    // On/off cross traffic: mean lengths of the periods, each drawn from an exponential
    // distribution. During an on period packets come at crossKbps * (on + off) / on, so that
    // the mean rate is crossKbps.
    Nanos crossMeanOn = 0;
    Nanos crossMeanOff = 0;
    // The token buckets real packets pass, in order, before the bottleneck; cross traffic is
    // other users' and passes none.
    TokenBucketConfig buckets[BUCKETS];
    // A packet that would wait longer than this before it is sent is dropped, as a full
    // queue drops it; cross traffic as well.
    Nanos queueLimit = 2 * NANOS_PER_SECOND;
};

// The arrivals of cross traffic packets, one after the other. It draws from the generator
// of the link it belongs to, which the link hands in on each call.
class CCrossTraffic
{
public:
    // The cross traffic of config, from start on; none when its rate is 0.
    CCrossTraffic(const DirectionConfig& config, Nanos start, std::mt19937_64& random);

    bool Active() const { return m_nextArrival >= 0; }
    // The next packet's arrival and size.
    Nanos NextArrival() const { return m_nextArrival; }
    int NextBytes() const { return m_nextBytes; }
    // Moves on to the packet after it.
    void Advance(std::mt19937_64& random);

private:
    int DrawBytes(std::mt19937_64& random) const;
    // The time from a packet of bytes to the next one, at rate.
    Nanos Gap(int bytes, double kbps, std::mt19937_64& random) const;
    // The arrival after a packet of bytes at time.
    Nanos ArrivalAfter(Nanos time, int bytes, std::mt19937_64& random);
    Nanos DrawPeriod(Nanos mean, std::mt19937_64& random) const;

    DirectionConfig m_config;
    Nanos m_nextArrival = -1;
    int m_nextBytes = 0;
    Nanos m_onEnd = 0; // on/off: when the current on period ends
};

struct DirectionStats
{
    std::uint64_t packets = 0; // real packets admitted
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0; // real packets dropped at the full queue
    std::uint64_t crossPackets = 0;
    std::uint64_t crossBytes = 0;
    std::uint64_t crossDropped = 0;
};

// What one token bucket let through and dropped.
struct BucketStats
{
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0;
};

class CTokenBucket
{
public:
    CTokenBucket(const TokenBucketConfig& config, Nanos start);

    // A packet of bytes arrives at now (never earlier than a previous call's now). Returns
    // when it leaves the bucket, or -1 if it is dropped. Packets leave in the order they came.
    Nanos Pass(Nanos now, int bytes);

    const BucketStats& Stats() const { return m_stats; }

private:
    Nanos PassShaped(Nanos now, int bytes);
    Nanos PassPoliced(Nanos now, int bytes);
    // The tokens at time (not before the last packet took its tokens).
    double TokensAt(Nanos time) const;
    double BytesPerNano(double kbps) const { return kbps / 8e6; }
    Nanos Count(Nanos departure, int bytes);

    TokenBucketConfig m_config;
    BucketStats m_stats;
    double m_tokens;
    Nanos m_tokensAt;
    Nanos m_lineFreeAt; // with a peak rate, when the previous packet has left
    // A shaper's queue, the packets waiting for their tokens or the line: when each leaves
    // the queue, and its size.
    std::deque<std::pair<Nanos, int>> m_waiting;
    std::int64_t m_waitingBytes = 0;
};

class CBottleneck
{
public:
    // The link exists from start on; cross traffic begins there.
    CBottleneck(const DirectionConfig& config, Nanos start, std::uint64_t seed);

    // A packet of bytes arrives at the queue at now (never earlier than a previous call's
    // now). Returns when it arrives at the far end, or -1 if it is dropped. Deliveries
    // keep the order of arrivals: jitter never reorders packets.
    Nanos Admit(Nanos now, int bytes);

    // How long the bottleneck needs to send bytes.
    Nanos SerializationTime(int bytes) const;
    // Lets the cross traffic that arrives up to now take its place, so that its counts are
    // complete up to now; a time already passed changes nothing.
    void RunUntil(Nanos now) { RunCrossTrafficUntil(now); }

    const DirectionStats& Stats() const { return m_stats; }
    const BucketStats& BucketStatsOf(int bucket) const { return m_buckets[bucket].Stats(); }

private:
    // Puts every cross traffic packet that arrives up to now into the queue.
    void RunCrossTrafficUntil(Nanos now);
    // When the packet leaves the last of the token buckets; -1 if one dropped it.
    Nanos PassBuckets(Nanos now, int bytes);

    DirectionConfig m_config;
    DirectionStats m_stats;
    Nanos m_busyUntil;    // when the bottleneck has sent everything queued so far
    Nanos m_lastDelivery; // arrival time at the far end of the previous real packet
    std::mt19937_64 m_random;
    CCrossTraffic m_cross;
    std::vector<CTokenBucket> m_buckets; // one per entry of the config's buckets
};

// Links in series, each a CBottleneck with its own rate, queue, delay and jitter: a packet is
// stored and forwarded, so it enters the next link when the previous one has delivered all
// of it. Each link keeps the order of its packets, so the arrivals at every link come in
// order, and the whole path can be worked out when a packet enters it; only the release at
// the far end needs a clock.
class CPath
{
public:
    // links in the order a packet crosses them; at least one. Link i draws its jitter and
    // cross traffic from seed + 2 * i.
    CPath(const std::vector<DirectionConfig>& links, Nanos start, std::uint64_t seed);

    // As CBottleneck::Admit for the whole path: when the packet leaves the last link, or -1
    // if a full queue on the way dropped it.
    Nanos Admit(Nanos now, int bytes);

    // As CBottleneck::RunUntil for every link.
    void RunUntil(Nanos now);
    // Packets and bytes that came through, drops and cross traffic of all links.
    DirectionStats Stats() const;
    // What the token buckets of all links let through and dropped, bucket by bucket.
    BucketStats BucketStatsOf(int bucket) const;
    // The rate of the slowest link, which sets the spacing of packets sent back to back.
    double NarrowestKbps() const;
    size_t LinkCount() const { return m_links.size(); }

private:
    std::vector<CBottleneck> m_links;
    double m_narrowestKbps = 0;
};

// A far host that answers late, as a busy one does: each packet handed to it waits its own
// time, drawn evenly from [0, longest] and independent of the others', before it leaves for
// the link. Unlike a link's jitter this reorders packets: one may overtake another that came
// before it. Held packets leave in the order of their release times.
class CHostDelay
{
public:
    CHostDelay(Nanos longest, std::uint64_t seed);

    // Holds packet, ready at now; returns when it leaves.
    Nanos Hold(Nanos now, std::vector<std::uint8_t> packet);
    // When the next held packet leaves; -1 when none is held.
    Nanos NextRelease() const;
    // Takes the next packet whose time has come by now; false when none has.
    bool Release(Nanos now, std::vector<std::uint8_t>* packet);
    size_t Held() const { return m_held.size(); }

private:
    Nanos m_longest;
    std::mt19937_64 m_random;
    // Equal times leave in the order they were held.
    std::multimap<Nanos, std::vector<std::uint8_t>> m_held;
};

// How a link that batches sends.
enum class BatchKind
{
    None,
    // As Wi-Fi aggregates frames: the link wins the medium after a random contention gap,
    // then sends the frames waiting then, up to a burst's bytes and airtime, back to back at
    // its rate, and the far end takes the whole burst at its end.
    Aggregate,
    // As a DOCSIS upstream: the link sends only in granted slots, one every slot interval
    // from the link's start, each carrying up to a slot's bytes at its rate; a packet larger
    // than what is left of a slot continues in the next one.
    Grant,
};

struct BatchConfig
{
    BatchKind kind = BatchKind::None;
    double rateKbps = 0;    // the rate within a burst or a slot
    int burstBytes = 0;     // the most bytes of one burst or slot
    Nanos burstTime = 0;    // aggregate: the longest airtime of a burst
    Nanos longestGap = 0;   // aggregate: contention gap before a burst, evenly from 0 to this
    Nanos slotInterval = 0; // grant: time from one slot to the next
};

// A link that batches, behind the rest of a direction. A frame's arrival at the far end may
// depend on frames that arrive after it (those that join its burst), so it is known only
// once the burst has begun: frames are handed in, and taken out as their time comes.
class CBatchingLink
{
public:
    CBatchingLink(const BatchConfig& config, Nanos start, std::uint64_t seed);

    bool Enabled() const { return m_config.kind != BatchKind::None; }
    // A frame of bytes arrives at now (never earlier than a previous call's now).
    void Admit(Nanos now, int bytes);
    // When something next happens (a burst begins, or a frame arrives at the far end), so
    // that a clock knows when to call Release; -1 when no frame is held.
    Nanos NextEvent() const;
    // Takes the first frame if it has arrived at the far end by now, and says when it did.
    // False when it has not; frames come out in the order they went in.
    bool Release(Nanos now, Nanos* arrival);
    size_t Held() const { return m_frames.size(); }
    // Bursts (aggregate) or slots (grant) that carried something.
    std::uint64_t Bursts() const { return m_bursts; }

private:
    struct Frame
    {
        Nanos arrival;
        int bytes;
        Nanos delivery; // -1 until its burst has begun
    };

    Nanos Airtime(std::int64_t bytes) const;
    Nanos DrawGap();
    // Aggregate: when the burst of the first frame without one begins; -1 if none waits.
    Nanos NextBurstStart() const;
    void BeginBurstsUntil(Nanos now);
    void BeginBurst(Nanos begin);
    Nanos GrantDelivery(Nanos now, int bytes);

    BatchConfig m_config;
    Nanos m_start;
    std::mt19937_64 m_random;
    std::deque<Frame> m_frames;
    size_t m_scheduled = 0;      // the first frames whose burst has begun
    Nanos m_mediumFreeAt;        // aggregate: when the last burst ended
    Nanos m_nextGap = 0;         // aggregate: the contention gap before the next burst
    std::int64_t m_slot = -1;    // grant: the slot being filled
    std::int64_t m_slotUsed = 0; // grant: its bytes so far
    std::uint64_t m_bursts = 0;
};
