// The load phase: echo requests as large as the path carries, paced at the path's measured
// capacity (or as fast as this host sends, where that is lower), while the replies' kernel
// stamps are binned and watched for a level shift: the sign of a token bucket that let a burst
// through at the line's rate and then holds the flow to its own rate. It stops once a shift is
// confirmed, at its byte or time budget, when requests go unanswered with no shift to explain
// them, or when stopped; it never sends past its budget.
//
// Echo requests and their replies cross both directions, so the rate it sees is the lower of
// the two directions' shaped rates, and it cannot send faster than the line it leaves by: a
// downstream shaper above that is out of its sight. Sends and reads go through the echo
// prober, over the sockets and clock it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/echo_prober.h"
#include "engine/load_result.h"
#include "engine/shaping_analysis.h"
#include "platform/probe_environment.h"
#include "platform/stop_signal.h"

// Defaults that suit a home line: a bucket of up to 10 MB at some hundred Mbit/s empties well
// within them.
constexpr double LOAD_MAX_BYTES = 30e6;
constexpr double LOAD_MAX_SECONDS = 10;

struct LoadOptions
{
    double maxBytes = LOAD_MAX_BYTES; // IP bytes of the requests, never passed
    double maxSeconds = LOAD_MAX_SECONDS;
    // The pace in IP bits a second; 0 sends as fast as the host can.
    double paceBitsPerSecond = 0;
    // The requests' IP datagram, header included: as large as the path carries.
    int datagramBytes = GROUP_DATAGRAM_BYTES;
    int family = AF_UNSPEC;
    // What crossed the same bucket just before (the capacity run's probes, IP bytes) and how
    // long before the load began that traffic started: the bucket is what that took from it
    // plus the burst the load saw.
    double precedingBytes = 0;
    double precedingSeconds = 0;
    // How the replies are read: the bins, what confirms a shift, how far past the first step
    // the phase looks for a second (a deeper bucket behind a shallow one needs a longer reach
    // than the default's three times the bytes of the first).
    ShapingOptions analysis;
};

struct LoadProgress
{
    int sent = 0;
    double sentBytes = 0;
};
using LoadProgressSink = std::function<void(const LoadProgress&)>;

class CLoadPhase
{
public:
    explicit CLoadPhase(const ProbeEnvironment& environment = SystemEnvironment());

    // Loads the path to hostName as options say. Calls progress now and then, on the
    // calling thread. Worker thread, or the caller's.
    LoadRunResult Run(const char* hostName, const LoadOptions& options,
                      const LoadProgressSink& progress = {});
    // Ends a run at its next step, and every later one. Any thread.
    void Stop() { m_stop.Raise(); }
    // Ends the run in progress at its next step, and only that one: after Rearm the next run
    // goes ahead. Any thread.
    void Cancel() { m_stop.Cancel(); }
    // Lowers what Cancel raised, between runs; a Stop holds. Any thread, ordered by the caller
    // against Cancel.
    void Rearm() { m_stop.Rearm(); }

private:
    struct Pace;

    bool Open(const char* hostName, int family, SocketAddress* dest, LoadRunResult* result);
    // Sends the requests due by now; false when the budget allows no more.
    bool SendDue(const SocketAddress& dest, const LoadOptions& options, Pace* pace,
                 LoadRunResult* result);
    // Reads what has arrived; false when a read or the wait failed.
    bool ReadArrived(DWORD waitMs, LoadRunResult* result);
    // Hands the analysis each request, in sending order, once it is answered or its wait ran out
    // (all of them when finishing).
    // The analysis begins once the pace is known: gapMicros, or (0) the pace the first
    // requests left at.
    void FeedResolved(std::unique_ptr<CShapingAnalysis>* analysis, std::int64_t gapMicros,
                      bool finishing);
    std::int64_t ObservedGapMicros() const;
    // The requests before this one are settled: a later one's reply came long enough ago
    // that theirs are not coming.
    size_t OvertakenUpTo(std::int64_t nowMicros);
    LoadStop ReasonToStop(const CShapingAnalysis* analysis, const LoadOptions& options,
                          const Pace& pace, const LoadRunResult& result);

    CStopSignal m_stop;
    CEchoProber m_prober;
    ShapingOptions m_analysisOptions;
    CClock& m_clock;
    std::uint16_t m_identifier = 0;
    std::uint16_t m_sequence = 0;
    size_t m_fed = 0;
    // The rows answered and their arrival, until OVERTAKEN_MICROS have passed since: the rows
    // before the latest of them are settled.
    std::deque<std::pair<size_t, std::int64_t>> m_answers;
    size_t m_overtaken = 0;
    int m_closedBinsSeen = 0;
    std::int64_t m_lastDecideMicros = 0;
};
