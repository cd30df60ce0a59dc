#include "engine/available_phase.h"

#include <algorithm>
#include <cmath>

#include "engine/PING.h"
#include "engine/capacity_run.h"

namespace
{
// After a train's last request, its replies are waited for this many times the longest round
// trip seen so far (a reply may wait behind the whole queue the train built), within bounds.
constexpr double REPLY_WAIT_ROUND_TRIPS = 3;
constexpr std::int64_t MIN_REPLY_WAIT_MICROS = 200000;
constexpr std::int64_t MAX_REPLY_WAIT_MICROS = 1000000;
// Trains with no reply at all, this many in a row, end the phase: nobody answers, and more
// trains would only load a path for nothing.
constexpr int UNANSWERED_TRAINS_TO_STOP = 2;
// Reads of the clock with no change after which the next request goes anyway.
constexpr int MAX_IDLE_CLOCK_READS = 1000;
constexpr double BITS_PER_BYTE = 8;
constexpr double MICROS_PER_SECOND = 1e6;
constexpr double MICROS_PER_MS = 1000;
constexpr double MS_PER_SECOND = 1000;
} // namespace

CAvailablePhase::CAvailablePhase(const ProbeEnvironment& environment)
    : m_prober(environment, ProbeEchoFormat(), m_stop), m_clock(*environment.clock)
{
}

bool CAvailablePhase::Open(const char* hostName, int family, SocketAddress* dest,
                           AvailableRunResult* result)
{
    ProbedAddress address;
    const bool opened =
        OpenProberTo(m_prober, hostName, family, &m_stop, dest, &address, &result->failures);
    result->address = address.text;
    result->family = address.family;
    return opened;
}

AvailableStop CAvailablePhase::ReasonToStop(const AvailableOptions& options, DWORD startTicks,
                                            double nextTrainMicros,
                                            const AvailableRunResult& result) const
{
    if (m_stop.IsRaised())
        return AvailableStop::Stopped;
    // The next train with its pause must end within the time budget, not merely begin in it.
    if ((m_clock.Ticks() - startTicks) + nextTrainMicros / MICROS_PER_MS >
        options.maxSeconds * MS_PER_SECOND)
        return AvailableStop::TimeBudget;
    // A train is sent whole or not at all: half a train has no trend to read.
    if (result.sentBytes + static_cast<double>(options.trainProbes) * options.datagramBytes >
        options.maxBytes)
        return AvailableStop::ByteBudget;
    int unanswered = 0;
    for (auto train = result.trains.rbegin(); train != result.trains.rend(); ++train)
    {
        if (train->answered > 0)
            break;
        ++unanswered;
    }
    if (unanswered >= UNANSWERED_TRAINS_TO_STOP)
        return AvailableStop::Unanswered;
    return AvailableStop::None;
}

bool CAvailablePhase::ReadArrived(DWORD waitMs, AvailableRunResult* result)
{
    for (int ready = m_prober.WaitForReply(waitMs); ready != 0; ready = m_prober.WaitForReply(0))
    {
        if (ready == SOCKET_ERROR || !m_prober.ReceiveReply().received)
        {
            const char* call = ready == SOCKET_ERROR ? "select()" : "recvfrom()";
            result->failures.push_back(
                RunFailure{RunFailure::FailedCall, call, m_prober.LastError()});
            return false;
        }
    }
    return true;
}

bool CAvailablePhase::SendTrain(const SocketAddress& dest, const AvailableOptions& options,
                                double rateBitsPerSecond, AvailableRunResult* result)
{
    // Each request is due at its own time from the train's start, so that a late wake-up
    // sends the ones it owes at once and the train keeps its rate on the whole.
    const double gapMicros =
        options.datagramBytes * BITS_PER_BYTE * MICROS_PER_SECOND / rateBitsPerSecond;
    const int dataBytes = EchoDataBytes(options.datagramBytes, dest.Family());
    const std::int64_t start = m_prober.ClockMicros();
    std::int64_t lastNow = start;
    int idleReads = 0;
    int sent = 0;
    while (sent < options.trainProbes && !m_stop.IsRaised())
    {
        const std::int64_t now = m_prober.ClockMicros();
        idleReads = now == lastNow ? idleReads + 1 : 0;
        lastNow = now;
        // A clock that does not move while nobody waits (a scripted one) lets the next one go.
        const int owed = idleReads >= MAX_IDLE_CLOCK_READS
                             ? sent + 1
                             : static_cast<int>(static_cast<double>(now - start) / gapMicros) + 1;
        const int due = std::min(options.trainProbes, owed) - sent;
        if (due > 0)
        {
            std::vector<EchoRequest> requests;
            for (int i = 0; i < due; ++i)
                requests.push_back(EchoRequest{dataBytes, m_identifier, m_sequence++});
            const int given = m_prober.Send(dest, requests);
            sent += given;
            result->sentBytes += static_cast<double>(given) * options.datagramBytes;
            if (given < due)
                break; // stopped within the send
        }
        // Replies that come during the train are read now: a long train's would fill the
        // socket's buffer, and the kernel's stamps keep their times whenever they are read.
        // Until the next request is due a millisecond or more ahead, the read may wait for it.
        const double untilNext = start + sent * gapMicros - static_cast<double>(now);
        const DWORD waitMs =
            untilNext >= 2 * MICROS_PER_MS ? static_cast<DWORD>(untilNext / MICROS_PER_MS) - 1 : 0;
        if (!ReadArrived(waitMs, result))
            return false;
    }
    return AwaitReplies(result);
}

bool CAvailablePhase::AwaitReplies(AvailableRunResult* result)
{
    const std::int64_t waitMicros = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(REPLY_WAIT_ROUND_TRIPS * m_longestRoundTripMicros),
        MIN_REPLY_WAIT_MICROS, MAX_REPLY_WAIT_MICROS);
    const std::int64_t deadline = m_prober.ClockMicros() + waitMicros;
    while (WaitingBehindNewestReply() && !m_stop.IsRaised())
    {
        const std::int64_t left = deadline - m_prober.ClockMicros();
        if (left <= 0)
            break;
        if (!ReadArrived(static_cast<DWORD>(std::ceil(left / MICROS_PER_MS)), result))
            return false;
    }
    m_prober.MarkUnanswered();
    return true;
}

bool CAvailablePhase::WaitingBehindNewestReply() const
{
    // The path keeps a train in order: once a request is answered, the ones before it that
    // are still waiting were lost in the queue the train overflowed, and waiting out their
    // time (a few hundred milliseconds a train) would only spend the time budget.
    const std::vector<EchoProbe>& probes = m_prober.Probes();
    for (auto probe = probes.rbegin(); probe != probes.rend(); ++probe)
    {
        if (probe->Answered())
            return false;
        if (probe->IsWaiting())
            return true;
    }
    return false;
}

AvailableTrain CAvailablePhase::TrainOfTable(double askedBitsPerSecond, int datagramBytes) const
{
    AvailableTrain train;
    train.askedBitsPerSecond = askedBitsPerSecond;
    std::vector<TrainProbe> probes;
    const std::vector<EchoProbe>& table = m_prober.Probes();
    for (const EchoProbe& probe : table)
    {
        if (probe.outcome == EchoOutcome::NotSent)
            continue;
        ++train.sent;
        train.answered += probe.Answered() ? 1 : 0;
        probes.push_back({probe.sendMicros, probe.Answered() ? probe.RoundTripMicros() : -1});
    }
    if (probes.size() > 1)
    {
        const double span = static_cast<double>(probes.back().sendMicros - probes[0].sendMicros);
        const double datagramBits = datagramBytes * BITS_PER_BYTE;
        if (span > 0)
            train.sentBitsPerSecond =
                (static_cast<double>(probes.size()) - 1) * datagramBits * MICROS_PER_SECOND / span;
    }
    train.trend = AnalyseTrain(probes);
    return train;
}

void CAvailablePhase::RecordTrain(double rate, double gapBeforeMicros,
                                  const AvailableOptions& options, CAvailableSearch* search,
                                  AvailableRunResult* result)
{
    AvailableTrain train = TrainOfTable(rate, options.datagramBytes);
    train.gapBeforeMicros = gapBeforeMicros;
    for (const EchoProbe& probe : m_prober.Probes())
        if (probe.Answered())
            m_longestRoundTripMicros = std::max(m_longestRoundTripMicros, probe.RoundTripMicros());
    search->AddTrain(train.trend);
    result->maxGapFactor = std::max(result->maxGapFactor, search->GapFactor());
    result->trains.push_back(train);
}

AvailableRunResult CAvailablePhase::Run(const char* hostName, const AvailableOptions& options,
                                        const AvailableProgressSink& progress)
{
    AvailableRunResult result;
    result.host = hostName;
    result.startedAt = m_prober.StartedAt();
    result.capacityBitsPerSecond = options.capacityBitsPerSecond;
    result.datagramBytes = options.datagramBytes;
    if (options.capacityBitsPerSecond <= 0)
    {
        result.stop = AvailableStop::NoCapacity;
        return result;
    }
    SocketAddress dest;
    if (m_stop.IsRaised() || !Open(hostName, options.family, &dest, &result))
    {
        result.stop = m_stop.IsRaised() ? AvailableStop::Stopped : AvailableStop::Failed;
        return result;
    }
    m_identifier = TakeRunIdentifier();
    m_sequence = 0;
    m_longestRoundTripMicros = 0;
    m_prober.SetDontFragment();
    CAvailableSearch search(options.capacityBitsPerSecond, options.capacityBitsPerSecond,
                            options.search);
    const DWORD startTicks = m_clock.Ticks();
    std::int64_t lastTrainEnd = -1;
    while (!search.Done())
    {
        // The next train starts on an empty queue: the pause runs from the last train's end.
        const double gapMicros = search.GapMicros(options.trainGapMicros);
        const double trainMicros = options.trainProbes * options.datagramBytes * BITS_PER_BYTE *
                                   MICROS_PER_SECOND / search.NextRate();
        result.stop = ReasonToStop(options, startTicks, gapMicros + trainMicros, result);
        if (result.stop != AvailableStop::None)
            break;
        if (lastTrainEnd >= 0)
        {
            const std::int64_t wait =
                lastTrainEnd + static_cast<std::int64_t>(gapMicros) - m_prober.ClockMicros();
            if (wait > 0 && m_clock.SleepUnlessStopped(
                                static_cast<DWORD>(std::ceil(wait / MICROS_PER_MS)), &m_stop))
                continue; // stopped: said at the top
        }
        const double rate = search.NextRate();
        m_prober.Forget();
        if (!SendTrain(dest, options, rate, &result))
        {
            result.stop = AvailableStop::Failed;
            break;
        }
        if (m_stop.IsRaised())
            continue;
        lastTrainEnd = m_prober.Probes().empty() ? m_prober.ClockMicros()
                                                 : m_prober.Probes().back().sendMicros;
        RecordTrain(rate, result.trains.empty() ? 0 : gapMicros, options, &search, &result);
        if (progress)
            progress(
                AvailableProgress{static_cast<int>(result.trains.size()), result.sentBytes, rate});
    }
    if (search.Done())
        result.stop = AvailableStop::SearchDone;
    else
        search.Finish();
    result.available = search.Result();
    result.elapsedMs = m_clock.Ticks() - startTicks;
    m_prober.Forget();
    m_prober.Close();
    return result;
}
