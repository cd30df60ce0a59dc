// The available-bandwidth phase: trains of echo requests, each at a rate the search proposes
// (engine/available_analysis), each spaced from the one before by what the search asks for,
// until the search has its answer, the byte or time budget is spent, the far host stops
// answering, or it is stopped. A train faster than what the tight link has left builds a
// queue, and its round trips rise along it.
//
// Echo requests and their replies cross both directions, so the rate it finds is the lower
// of the two directions' at the same rate. It needs the path's capacity (the capacity run's
// figure) to know the rates to try, and never sends faster than that. Sends and reads go
// through the echo prober, over the sockets and clock it is given.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/available_analysis.h"
#include "engine/available_result.h"
#include "engine/echo_prober.h"
#include "platform/probe_environment.h"
#include "platform/stop_signal.h"

// Defaults sized for a line of 100 Mbit/s: the search's few dozen trains of 150 kB fit in
// them with room for the rates a grey region adds. A line of 10 Mbit/s takes ten times as long
// over each train: the time budget leaves it room to finish.
constexpr double AVAILABLE_MAX_BYTES = 7e6;
constexpr double AVAILABLE_MAX_SECONDS = 20;
// The usual pause between two trains, which the search lengthens while a queue drains.
constexpr double AVAILABLE_TRAIN_GAP_MICROS = 20000;

struct AvailableOptions
{
    double maxBytes = AVAILABLE_MAX_BYTES; // IP bytes of the requests, never passed
    double maxSeconds = AVAILABLE_MAX_SECONDS;
    // The path's capacity in IP bits a second (the capacity run's figure): the highest rate
    // a train is sent at. Needed: without it the phase sends nothing.
    double capacityBitsPerSecond = 0;
    // The requests' IP datagram, header included: as large as the path carries.
    int datagramBytes = GROUP_DATAGRAM_BYTES;
    int family = AF_UNSPEC;
    int trainProbes = DEFAULT_TRAIN_PROBES;
    double trainGapMicros = AVAILABLE_TRAIN_GAP_MICROS;
    AvailableSearchOptions search;
};

struct AvailableProgress
{
    int trains = 0;
    double sentBytes = 0;
    double rateBitsPerSecond = 0; // of the train just sent
};
using AvailableProgressSink = std::function<void(const AvailableProgress&)>;

class CAvailablePhase
{
public:
    explicit CAvailablePhase(const ProbeEnvironment& environment = SystemEnvironment());

    // Searches the path to hostName for its available bandwidth as options say. Calls
    // progress after each train, on the calling thread. Worker thread, or the caller's.
    AvailableRunResult Run(const char* hostName, const AvailableOptions& options,
                           const AvailableProgressSink& progress = {});
    // Ends a run at its next step (within a train or a pause). Any thread.
    void Stop() { m_stop.Raise(); }

private:
    bool Open(const char* hostName, int family, SocketAddress* dest, AvailableRunResult* result);
    // Why to end before a train that with its pause lasts nextTrainMicros, or None.
    AvailableStop ReasonToStop(const AvailableOptions& options, DWORD startTicks,
                               double nextTrainMicros, const AvailableRunResult& result) const;
    // Sends one train at rateBitsPerSecond, reading replies as they come, then waits for the
    // rest; false when a call failed.
    bool SendTrain(const SocketAddress& dest, const AvailableOptions& options,
                   double rateBitsPerSecond, AvailableRunResult* result);
    bool ReadArrived(DWORD waitMs, AvailableRunResult* result);
    bool AwaitReplies(AvailableRunResult* result);
    // Whether a request sent after the newest answered one still waits for its reply.
    bool WaitingBehindNewestReply() const;
    AvailableTrain TrainOfTable(double askedBitsPerSecond, int datagramBytes) const;
    // Reads the train just sent out of the table, hands its trend to the search and keeps it.
    void RecordTrain(double rate, double gapBeforeMicros, const AvailableOptions& options,
                     CAvailableSearch* search, AvailableRunResult* result);

    CStopSignal m_stop;
    CEchoProber m_prober;
    CClock& m_clock;
    std::uint16_t m_identifier = 0;
    std::uint16_t m_sequence = 0;
    std::int64_t m_longestRoundTripMicros = 0; // of every reply so far: how long to wait
};
