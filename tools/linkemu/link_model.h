// The model of one direction of an emulated link: a bottleneck that sends one packet at a
// time at a fixed rate, then a propagation delay with optional jitter. Cross traffic is
// made of virtual packets that occupy the bottleneck like real ones but are never
// delivered, so it takes away rate from the real packets without adding any load to the
// machine. Pure arithmetic on times, so that it can be tested without a clock.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <vector>

// Times and durations in nanoseconds.
using Nanos = std::int64_t;

constexpr Nanos NANOS_PER_MS = 1000000;
constexpr Nanos NANOS_PER_SECOND = 1000000000;

struct DirectionConfig
{
    double rateKbps = 1000;         // bottleneck rate in kbit/s (1 kbit = 1000 bit)
    Nanos delay = 5 * NANOS_PER_MS; // one-way propagation delay
    Nanos jitter = 0;               // extra delay drawn evenly from [0, jitter] per packet
    double crossKbps = 0;           // mean rate of cross traffic (Poisson arrivals)
    int crossPacketBytes = 1500;    // size of one cross traffic packet
    // A packet that would wait longer than this before it is sent is dropped, as a full
    // queue drops it; cross traffic as well.
    Nanos queueLimit = 2 * NANOS_PER_SECOND;
};

struct DirectionStats
{
    std::uint64_t packets = 0; // real packets admitted
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0; // real packets dropped at the full queue
    std::uint64_t crossPackets = 0;
    std::uint64_t crossDropped = 0;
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

    const DirectionStats& Stats() const { return m_stats; }

private:
    // Puts every cross traffic packet that arrives up to now into the queue.
    void RunCrossTrafficUntil(Nanos now);
    Nanos NextCrossGap();

    DirectionConfig m_config;
    DirectionStats m_stats;
    Nanos m_busyUntil;      // when the bottleneck has sent everything queued so far
    Nanos m_lastDelivery;   // arrival time at the far end of the previous real packet
    Nanos m_nextCross = -1; // arrival of the next cross traffic packet; -1 without any
    std::mt19937_64 m_random;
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

    // Packets and bytes that came through, drops and cross traffic of all links.
    DirectionStats Stats() const;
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
