// The capacity mode: echo requests sent back to back in groups (pairs, or short bulks where a
// pair's spacing is too small to time), one group in flight at a time. A group leaves the
// bottleneck spaced by its rate; the spacing of the replies' kernel receive stamps gives the
// capacity. Cross traffic that slips into a group stretches it, a queue after the bottleneck
// squeezes it; both delay some packet of the group, so the groups with the smallest delay sum
// are the clean ones and only they count. A sweep of single probes of several sizes (minimum
// round trip against size) checks the figure by another route.
//
// No wx here; the run talks to the network only through ws:: and to the clock only through
// GetTickCount, so that the scripted network drives it in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/PING.h"
#include "platform/stop_signal.h"
#include "platform/ticks.h"
#include "platform/winsock.h"

// A group probe fills an Ethernet frame: a 1500-byte IPv4 datagram.
constexpr int GROUP_DATA_BYTES = 1467;
// The IPv4 header and the echo's own fields (header, zero byte, tick count) around the data.
constexpr int IPV4_ECHO_OVERHEAD_BYTES = static_cast<int>(IPV4_HEADER.length) + PROBE_HEADER_BYTES;
// Data bytes of the sweep's single probes: datagrams of 100 to 1500 bytes.
constexpr int SWEEP_SIZES = 5;
constexpr int SWEEP_DATA_BYTES[SWEEP_SIZES] = {67, 417, 767, 1117, 1467};

constexpr int DatagramBytes(int dataBytes)
{
    return dataBytes + IPV4_ECHO_OVERHEAD_BYTES;
}

struct CapacityOptions
{
    double budgetSeconds = 10;
    int budgetProbes = 1000;
    double targetPercent = 2; // stop once the interval's half-width is this small
    bool sweep = true;
};

// The send and receive stamps of one group, in microseconds; a receive time below 0 marks a
// lost reply.
struct GroupTiming
{
    int datagramBytes = DatagramBytes(GROUP_DATA_BYTES);
    std::vector<std::int64_t> sendMicros;
    std::vector<std::int64_t> receiveMicros;
    bool kernelReceive = true; // every receive stamp came from the kernel

    bool Complete() const;
    // From the first reply's arrival to the last one's.
    std::int64_t Dispersion() const;
    // The round trips of the group added up.
    std::int64_t DelaySum() const;
    // The time between neighbouring arrivals: the dispersion for a pair, for a bulk the slope
    // of the arrivals after the first against their order.
    double SpacingMicros() const;
    // The rate the spacing stands for; 0 when it is not positive.
    double Kbps() const;
};

// Smallest spacing worth timing: kernel stamps of one size are precise to a few microseconds,
// a user-space clock read carries the thread's wake-up.
constexpr std::int64_t KERNEL_DISPERSION_RESOLUTION_MICROS = 10;
constexpr std::int64_t USER_SPACE_DISPERSION_RESOLUTION_MICROS = 100;
// A pair should span this many resolutions; smaller spacings call for bulks.
constexpr int RESOLUTIONS_PER_GROUP = 40;
constexpr int MAX_GROUP_PACKETS = 32;

struct DispersionEstimate
{
    bool valid = false;
    double kbps = 0;
    double halfWidthPercent = -1; // of kbps; negative while there are too few groups
    int groupPackets = 2;
    int groups = 0; // complete groups of groupPackets
    int kept = 0;   // of them, the ones with the smallest delay sums
    bool kernelTimed = true;
};

// Collects complete groups of one size and estimates from the cleanest of them. A group of
// another size starts the collection again: delay sums of different sizes do not compare.
class CDispersionFilter
{
public:
    // The share of pairs that count, and never fewer than MIN_KEPT groups. A pair that cross
    // traffic stretched or squeezed is off by a whole spacing, so only the cleanest tenth is
    // trusted. A packet that slips into a bulk of n moves its fitted spacing by about one gap
    // in n - 1, so bulks need less choosing and gain more from numbers: their share grows
    // with their gaps (KeptShare) up to MAX_KEPT_SHARE, where the median of the kept ones
    // still stands against the other half. Kept at a tenth, the same three bulks would count
    // until thirty had come, and however many more arrived, the jitter among those three
    // would hold the interval as wide as it first was.
    static constexpr double KEPT_SHARE = 0.1;
    static constexpr double MAX_KEPT_SHARE = 0.5;
    static constexpr int MIN_KEPT = 3;
    static double KeptShare(int groupPackets);

    void Add(const GroupTiming& group);
    DispersionEstimate Estimate() const;
    // Groups of a size after which an interval still this wide calls for the longest groups.
    static constexpr int NOISY_AFTER_GROUPS = 20;
    static constexpr double NOISY_PERCENT = 8;

    // The group size the groups seen so far ask for (the current one until three groups
    // have come): larger where their spacing is too small to time, or where even the
    // cleanest of them disagree.
    int SuggestedGroupPackets() const;

private:
    // With wholeRangeOfThree, three kept groups must all agree for a narrow interval.
    DispersionEstimate EstimateWith(bool wholeRangeOfThree) const;

    std::vector<GroupTiming> m_groups;
};

// When to end a run.
enum class StopReason
{
    None,
    Precise,     // the interval is as narrow as asked
    ProbeBudget, // the next group would exceed the probe budget
    TimeBudget,
    Stopped, // stopped from outside
    Failed,  // no socket, no address, a failed wait
};
// How many groups of the current size the interval may end the run after. With cross
// traffic a pair stretched by one packet can have a smaller delay sum than a clean one that
// queued as a whole, and it reads half the capacity; among 20 pairs the kept ones are clean
// far more often than among 10. Every bulk of n brings n - 1 gaps to the choice, and a packet
// that slips in moves it by one of them only, so the count asked for is one of gaps
// (MIN_GAPS_TO_STOP), in never fewer than MIN_BULKS_TO_STOP groups so that the interval
// stands on several kept ones. Where jitter drove the run to the longest bulks (whose
// fitted spacing jitter hardly moves), ten of them end it in about 400 probes where twenty
// took 700.
constexpr int MIN_GAPS_TO_STOP = 20;
constexpr int MIN_BULKS_TO_STOP = 10;
int MinGroupsToStop(int groupPackets);

StopReason CheckStop(const DispersionEstimate& estimate, int probesSent, int nextGroupPackets,
                     DWORD elapsedMs, const CapacityOptions& options);
const char* StopReasonName(StopReason reason);

// Watches the losses per window of probes. When they are high it slows the groups down, step
// by step while they stay high; once they fall to two thirds of the loss at full pace, the far end
// limits the rate of its replies and that pace stays. If even the slowest pace loses as much, the
// path loses packets whatever the rate and the full pace returns.
class CRateLimitDetector
{
public:
    static constexpr int WINDOW_PROBES = 20;
    static constexpr double HIGH_LOSS = 0.1;
    // Losses at a slower pace at most this share of those at full pace: the pace matters.
    static constexpr double EASED_SHARE = 2.0 / 3;
    static constexpr DWORD FIRST_PAUSE_MS = 20;
    // The slowest pace tried: a path that loses as much there loses whatever the rate.
    static constexpr DWORD MAX_PAUSE_MS = 160;

    void Record(int sent, int answered);
    DWORD PauseMs() const { return m_pauseMs; }
    bool Limited() const { return m_limited; }

private:
    void EndWindow(double loss);

    enum class State
    {
        Watching,
        Testing, // slowed down; the next window tells whether it helped
        Settled, // losses do not depend on the rate: no more tests
    };
    State m_state = State::Watching;
    int m_sent = 0;
    int m_answered = 0;
    double m_lossBefore = 0;
    DWORD m_pauseBefore = 0;
    DWORD m_pauseMs = 0;
    bool m_limited = false;
};

// One size of the sweep: its datagram bytes and smallest round trip.
struct SweepPoint
{
    int datagramBytes = 0;
    std::int64_t minimumMicros = 0;
};

struct SweepEstimate
{
    bool valid = false; // needs three sizes
    double kbps = 0;
    double halfWidthPercent = -1;
    int sizes = 0;
};

// A straight line through the minimum round trips against size: each byte crosses the
// bottleneck twice, so the slope is 2 x 8 bits over the capacity.
SweepEstimate FitSweep(const std::vector<SweepPoint>& points);

// Whether the two figures lie further apart than their intervals reach.
bool Disagree(const DispersionEstimate& groups, const SweepEstimate& sweep);

struct ModeProbe
{
    int dataBytes = 0;
    int group = -1;              // index of its group; -1 for a sweep probe
    std::int64_t sentMicros = 0; // after the run's first send
    bool answered = false;
    std::int64_t roundTripMicros = 0;
    int ttl = 0;
    bool kernelTimed = false; // both ends stamped by the kernel
};

struct CapacityRunResult
{
    std::string host;
    std::string address; // dotted, empty if the name did not resolve
    std::vector<ModeProbe> probes;
    DispersionEstimate estimate;
    SweepEstimate sweep;
    bool rateLimited = false;
    DWORD pauseMs = 0;
    StopReason stop = StopReason::None;
    DWORD elapsedMs = 0;
    std::vector<std::string> errors; // lines about failed calls, in the dialog's words

    int Sent() const { return static_cast<int>(probes.size()); }
    int Answered() const;
    bool Measured() const { return estimate.valid; }
};

struct CapacityProgress
{
    int probesSent = 0;
    DispersionEstimate estimate;
};
using ProgressSink = std::function<void(const CapacityProgress&)>;

// "Path capacity: 94.1 Mbit/s (±0.8 %), 212 probes in 3.1 s"
std::string CapacityModeLine(const CapacityRunResult& result);
// Lines after it: a sweep that disagrees, a rate limit. May be empty.
std::vector<std::string> CapacityModeNotes(const CapacityRunResult& result);
// "212 probes, 94.1 Mbit/s ±0.8 %" for a progress line.
std::string ProgressText(const CapacityProgress& progress);

class CCapacityMode
{
public:
    // Measures the path to hostName until the stop rule or a budget ends it. Calls progress
    // after each group, on the calling thread.
    CapacityRunResult Run(const char* hostName, const CapacityOptions& options,
                          const ProgressSink& progress = {});
    // Ends a run at its next step. Any thread.
    void Stop() { m_stop.Raise(); }

private:
    struct Outstanding;

    void SendGroup(SOCKET sock, const sockaddr_in& dest, int packets, int dataBytes, int group,
                   std::vector<Outstanding>* flying, CapacityRunResult* result);
    // Reads replies until every probe in flight is answered or the wait ran out; false when
    // the wait itself failed.
    bool CollectReplies(SOCKET sock, const sockaddr_in& dest, std::vector<Outstanding>* flying,
                        DWORD waitMs, CapacityRunResult* result);
    std::int64_t Now() const;
    // A packet's time: the socket's stamp where it gave one, the clock now where not.
    void TakeTime(bool stamped, const PacketStamp& stamp, std::int64_t* micros, bool* kernel) const;

    CStopSignal m_stop;
    std::int64_t m_startMicros = -1;
    std::uint16_t m_identifier = 0;
    std::uint16_t m_sequence = 0;
};

// The whole run as one JSON object.
std::string CapacityRunJson(const CapacityRunResult& result);
