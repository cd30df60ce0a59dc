// The capacity mode's run: echo requests sent back to back in groups, one group in flight at
// a time, every fourth step a single probe of the size sweep, until the stop rule or a budget
// ends it. It talks to the network only through the sockets it is given, takes every
// microsecond time from their stamps or their clock (ClockNow) and every budget and wait from
// the clock it is given, so that a scripted network drives it in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/PING.h"
#include "engine/capacity_statistics.h"
#include "engine/capacity_stop.h"
#include "platform/stop_signal.h"
#include "platform/ticks.h"
#include "platform/winsock.h"

// Datagram sizes of the sweep's single probes on a path that takes whole frames: 100 to
// 1500 bytes.
constexpr int SWEEP_SIZES = 5;
constexpr int SWEEP_DATAGRAM_BYTES[SWEEP_SIZES] = {100, 450, 800, 1150, 1500};
// The sweep's size number `size` where the groups' datagrams are largestBytes long: evenly
// spaced from the smallest size up to theirs, so that none exceeds the path MTU either.
constexpr int SweepDatagramBytes(int size, int largestBytes)
{
    return SWEEP_DATAGRAM_BYTES[0] +
           size * (largestBytes - SWEEP_DATAGRAM_BYTES[0]) / (SWEEP_SIZES - 1);
}

// The group's datagram is never smaller: every IPv4 host takes datagrams of 576 bytes, and
// narrower paths leave too few bytes for a spacing worth timing.
constexpr int MIN_GROUP_DATAGRAM_BYTES = 576;
// Where the system cannot say what fits, the sizes tried one after another below a refused
// one: PPPoE, IP in IP, WireGuard, a common tunnel size, the IPv6 minimum, the IPv4 floor.
constexpr int COMMON_PATH_MTUS[] = {1492, 1480, 1420, 1400, 1280, MIN_GROUP_DATAGRAM_BYTES};

// The IP header of the family (40 bytes for IPv6, 20 for IPv4 without options) and the echo's
// own fields (header, zero byte, tick count) around the data.
constexpr int EchoOverheadBytes(int family)
{
    return static_cast<int>(family == AF_INET6 ? IPV6_HEADER.length : IPV4_HEADER.length) +
           PROBE_HEADER_BYTES;
}
// The data bytes that make an echo of the family a datagram of datagramBytes.
constexpr int EchoDataBytes(int datagramBytes, int family)
{
    return datagramBytes - EchoOverheadBytes(family);
}
// A group probe's data where the datagram fills an Ethernet frame.
constexpr int GroupDataBytes(int family)
{
    return EchoDataBytes(GROUP_DATAGRAM_BYTES, family);
}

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
    std::string address;                             // as text, empty if the name did not resolve
    int family = AF_UNSPEC;                          // of the address
    std::chrono::system_clock::time_point startedAt; // on the stamps' clock
    std::vector<ModeProbe> probes;
    DispersionEstimate estimate;
    // The IP datagram of each group probe, header included: a whole frame, or less where the
    // path's MTU is smaller (the size the estimate's groups were sent at).
    int groupDatagramBytes = GROUP_DATAGRAM_BYTES;
    SweepEstimate sweep;
    bool rateLimited = false;          // a slower pace lost clearly fewer replies
    bool backToBackUnanswered = false; // the host answers a group's first request alone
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

class CCapacityMode
{
public:
    // Measures over environment's sockets, and keeps its budgets by its clock.
    explicit CCapacityMode(const ProbeEnvironment& environment = SystemEnvironment())
        : m_sockets(*environment.sockets), m_clock(*environment.clock)
    {
    }

    // Measures the path to hostName until the stop rule or a budget ends it. Calls progress
    // after each group, on the calling thread.
    CapacityRunResult Run(const char* hostName, const CapacityOptions& options,
                          const ProgressSink& progress = {});
    // Ends a run at its next step. Any thread.
    void Stop() { m_stop.Raise(); }

private:
    struct Outstanding;
    struct Turn;
    struct RunState;

    // Resolves the host to an address of the family asked for and opens an ICMP socket of
    // that address's family; on failure the result holds the lines.
    bool Open(const char* hostName, int family, SOCKET* sock, SocketAddress* dest,
              CapacityRunResult* result);
    // One identifier for the run from the process's counter, and its first sequence number.
    void StartNumbering();
    // Whether and why the run ends before the turn.
    StopReason StopBefore(const Turn& turn, const RunState& state, const CapacityOptions& options,
                          DWORD elapsedMs, const CapacityRunResult& result) const;
    // Sends the turn's probes and collects their replies for at most budgetLeftMs; false when
    // the wait failed.
    bool Probe(SOCKET sock, const SocketAddress& dest, const Turn& turn, DWORD budgetLeftMs,
               RunState* state, CapacityRunResult* result);
    // What the replies of the turn tell the filter, the sweep, the detector and the wait.
    static void Account(const Turn& turn, const std::vector<Outstanding>& flying, RunState* state);
    static void Finish(const RunState& state, CapacityRunResult* result);

    // Sends the turn's probes back to back. A send refused as larger than the path takes
    // ends the group there and returns false, unless the turn's size is the smallest worth
    // trying: then, like any other failed send, its line is written and its probe is lost.
    bool SendGroup(SOCKET sock, const SocketAddress& dest, const Turn& turn, int family,
                   std::vector<Outstanding>* flying, CapacityRunResult* result);
    // Makes the groups fit the path after a send of refusedBytes was refused: the path MTU
    // the system knows now, else the next common size below.
    void FitPath(const SocketAddress& dest, int refusedBytes, RunState* state);
    // Reads replies until every probe in flight is answered or the wait ran out; false when
    // the wait itself failed.
    bool CollectReplies(SOCKET sock, const SocketAddress& dest, std::vector<Outstanding>* flying,
                        DWORD waitMs, CapacityRunResult* result);
    // Reads one datagram and matches it to a probe in flight. False when the read failed and
    // the wait ends (its line is in the result).
    bool ReadReply(SOCKET sock, const SocketAddress& dest, std::vector<Outstanding>* flying,
                   CapacityRunResult* result);
    // Whether a probe still in flight is larger than the path MTU the system knows now.
    bool TooBigForPath(const SocketAddress& dest, const std::vector<Outstanding>& flying);
    // A packet's time: the socket's stamp where it gave one, the stamps' clock now where not.
    void TakeTime(bool stamped, const PacketStamp& stamp, std::int64_t* micros, bool* kernel);

    CSocketApi& m_sockets;
    CClock& m_clock;
    CStopSignal m_stop;
    std::int64_t m_startMicros = -1;
    std::uint16_t m_identifier = 0;
    std::uint16_t m_sequence = 0;
};
