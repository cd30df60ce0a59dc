// The capacity mode's run: echo requests sent back to back in groups, one group in flight at
// a time, every fourth step a single probe of the size sweep, until the stop rule or a budget
// ends it. It sends and reads through the echo prober, over the sockets and clock it is given,
// so that a scripted network drives it in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/PING.h"
#include "engine/capacity_result.h"
#include "engine/capacity_statistics.h"
#include "engine/capacity_stop.h"
#include "engine/echo_prober.h"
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

struct CapacityProgress
{
    int probesSent = 0;
    DispersionEstimate estimate;
};
using ProgressSink = std::function<void(const CapacityProgress&)>;

// Where a phase's probes go: the address its host name resolved to, and its family.
struct ProbedAddress
{
    std::string text;
    int family = AF_UNSPEC;
};

// Resolves hostName (of family, or AF_UNSPEC) and opens prober for the address found. False,
// with the failure added to failures, where the name did not resolve or the socket was refused
// (and then, where permission was missing, the hint that says so). stop, where given, ends a
// slow lookup.
bool OpenProberTo(CEchoProber& prober, const char* hostName, int family, const CStopSignal* stop,
                  SocketAddress* dest, ProbedAddress* address, std::vector<RunFailure>* failures);

class CCapacityMode
{
public:
    // Measures over environment's sockets, and keeps its budgets by its clock.
    explicit CCapacityMode(const ProbeEnvironment& environment = SystemEnvironment())
        : m_prober(environment, ProbeEchoFormat(), m_stop), m_clock(*environment.clock)
    {
    }

    // Measures the path to hostName until the stop rule or a budget ends it. Calls progress
    // after each group, on the calling thread.
    CapacityRunResult Run(const char* hostName, const CapacityOptions& options,
                          const ProgressSink& progress = {});
    // Ends a run at its next step. Any thread.
    void Stop() { m_stop.Raise(); }
    // Ends the run in progress at its next step, and only that one: after Rearm the next run
    // goes ahead. Any thread.
    void Cancel() { m_stop.Cancel(); }
    // Lowers what Cancel raised, between runs; a Stop holds. Any thread, ordered by the caller
    // against Cancel.
    void Rearm() { m_stop.Rearm(); }

private:
    struct Turn;
    struct RunState;

    // Resolves the host to an address of the family asked for and opens an ICMP socket of
    // that address's family; on failure the result holds why.
    bool Open(const char* hostName, int family, SocketAddress* dest, CapacityRunResult* result);
    // One identifier for the run, and its first sequence number.
    void StartNumbering();
    // Whether and why the run ends before the turn.
    StopReason StopBefore(const Turn& turn, const RunState& state, const CapacityOptions& options,
                          DWORD elapsedMs, const CapacityRunResult& result) const;
    // Sends the turn's probes and collects their replies for at most budgetLeftMs; false when
    // the wait failed.
    bool Probe(const SocketAddress& dest, const Turn& turn, DWORD budgetLeftMs, RunState* state,
               CapacityRunResult* result);
    // What the replies of the turn tell the filter, the sweep, the detector and the wait.
    void Account(const Turn& turn, const std::vector<size_t>& rows, RunState* state) const;
    // Shrinks the groups after a few that came back with nothing while smaller datagrams did.
    static void NoteSilence(const Turn& turn, int answered, RunState* state);
    static void Finish(const RunState& state, CapacityRunResult* result);

    // Sends the turn's probes back to back and gives each a row of the result. A send refused
    // as larger than the path takes ends the group there and returns false, unless the turn's
    // size is the smallest worth trying: then, like any other failed send, it is noted and its
    // probe is lost.
    bool SendGroup(const SocketAddress& dest, const Turn& turn, std::vector<size_t>* rows,
                   CapacityRunResult* result);
    // Makes the groups fit the path after a send of refusedBytes was refused: the path MTU
    // the system knows now, else the next common size below.
    void FitPath(const SocketAddress& dest, int refusedBytes, RunState* state);
    // Waits for the replies of the probes in flight; false when the wait itself failed.
    bool CollectReplies(DWORD waitMs, const std::vector<size_t>& rows, CapacityRunResult* result);
    void NoteFailure(const char* call, long error, CapacityRunResult* result) const;
    // Counts a lost probe's ICMP error with the others of its kind and sender.
    void NoteIcmpError(const EchoProbe& probe, CapacityRunResult* result) const;

    CStopSignal m_stop;
    CEchoProber m_prober;
    CClock& m_clock;
    std::int64_t m_startMicros = -1;
    std::uint16_t m_identifier = 0;
    std::uint16_t m_sequence = 0;
};
