#include "engine/load_phase.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/PING.h"
#include "engine/capacity.h"
#include "engine/capacity_run.h"

namespace
{
// A request whose reply has not come this long after it left is lost.
constexpr std::int64_t REPLY_WAIT_MICROS = 1000000;
// ... and so is one whose reply has not come while a request sent after it was answered this
// long ago: replies overtake each other by a far host's jitter at most, not by a whole wait.
// A bucket that drops leaves a request unanswered every few, and the analysis is handed the
// records in sending order: with the wait alone, it saw the bins a second late, while the
// phase went on sending (12.5 MB at 100 Mbit/s, the whole budget at 1 Gbit/s).
constexpr std::int64_t OVERTAKEN_MICROS = 3000;
// As fast as the host sends: this many requests back to back between reads.
constexpr int FULL_SPEED_BATCH = 16;
// Sent as fast as the host sends, the requests' pace is known only once this many have left:
// the analysis bins by it.
constexpr size_t PACE_SAMPLE = 64;
// The analysis is asked whether to stop at most this often: its answer weighs every bin so
// far, and asked at every bin of a fast path it would take more time than the sending. Every
// millisecond of it is 125 kB sent at 1 Gbit/s: at 10 ms a policer's 100 kB bucket there cost
// 0.3 MB past the phase's budget.
constexpr std::int64_t DECIDE_EVERY_MICROS = 2000;
constexpr double BITS_PER_BYTE = 8;
constexpr double MICROS_PER_SECOND = 1e6;
constexpr double MS_PER_SECOND = 1000;

// The first step's burst plus what the traffic before the load took out of the bucket beyond
// the rate's refill over its time.
BytesInterval BucketOf(const ShapingResult& shaping, const LoadOptions& options)
{
    if (shaping.steps.empty())
        return {};
    const ShapingStep& step = shaping.steps.front();
    const double refilled = step.sustained.bitsPerSecond / BITS_PER_BYTE * options.precedingSeconds;
    const double taken = std::max(0.0, options.precedingBytes - refilled);
    return BytesInterval{step.burst.bytes + taken, step.burst.lowBytes + taken,
                         step.burst.highBytes + taken};
}

// A stretch of the reply-rate plot holds at least this many replies at the lowest rate found:
// with fewer, the stretches after a step read one reply or none, a comb rather than a level.
constexpr double PLOT_REPLIES_PER_POINT = 8;

// The reply rate over the phase for a plot, in at most LOAD_PLOT_POINTS stretches of equal
// width.
std::vector<ReplyRateSample> ReplyRatesOf(const std::vector<EchoProbe>& probes,
                                          const LoadRunResult& result)
{
    const int datagramBytes = result.datagramBytes;
    std::vector<ReplyArrival> arrivals;
    std::int64_t first = -1;
    std::int64_t last = -1;
    for (const EchoProbe& probe : probes)
    {
        if (first < 0 || probe.sendMicros < first)
            first = probe.sendMicros;
        if (!probe.Answered())
            continue;
        arrivals.push_back({probe.receiveMicros, datagramBytes});
        last = std::max(last, probe.receiveMicros);
    }
    if (arrivals.empty())
        return {};
    const std::int64_t span = std::max<std::int64_t>(1, last - first);
    std::int64_t binMicros = (span + LOAD_PLOT_POINTS - 1) / LOAD_PLOT_POINTS;
    double lowest = 0;
    for (const ShapingStep& step : result.shaping.steps)
        if (lowest == 0 || step.sustained.bitsPerSecond < lowest)
            lowest = step.sustained.bitsPerSecond;
    if (lowest > 0)
        binMicros = std::max(binMicros,
                             static_cast<std::int64_t>(PLOT_REPLIES_PER_POINT * datagramBytes *
                                                       BITS_PER_BYTE / lowest * MICROS_PER_SECOND));
    return ReplyRateSeries(std::move(arrivals), first, binMicros);
}
} // namespace

struct CLoadPhase::Pace
{
    std::int64_t startMicros = -1;
    std::int64_t gapMicros = 0; // 0: as fast as the host sends
    int dataBytes = 0;
    DWORD startTicks = 0;
};

CLoadPhase::CLoadPhase(const ProbeEnvironment& environment)
    : m_prober(environment, ProbeEchoFormat(), m_stop), m_clock(*environment.clock)
{
}

bool CLoadPhase::Open(const char* hostName, int family, SocketAddress* dest, LoadRunResult* result)
{
    ProbedAddress address;
    const bool opened =
        OpenProberTo(m_prober, hostName, family, &m_stop, dest, &address, &result->failures);
    result->address = address.text;
    result->family = address.family;
    return opened;
}

bool CLoadPhase::SendDue(const SocketAddress& dest, const LoadOptions& options, Pace* pace,
                         LoadRunResult* result)
{
    const std::int64_t now = m_prober.ClockMicros();
    if (pace->startMicros < 0)
        pace->startMicros = now;
    std::int64_t due = FULL_SPEED_BATCH;
    if (pace->gapMicros > 0)
        due = (now - pace->startMicros) / pace->gapMicros + 1 - result->sent;
    const double left = options.maxBytes - result->sentBytes;
    const std::int64_t allowed = static_cast<std::int64_t>(left / options.datagramBytes);
    if (allowed <= 0)
        return false;
    due = std::min(due, allowed);
    std::vector<EchoRequest> requests;
    for (std::int64_t i = 0; i < due; ++i)
        requests.push_back(EchoRequest{pace->dataBytes, m_identifier, m_sequence++});
    const size_t before = m_prober.Probes().size();
    const int given = m_prober.Send(dest, requests, pace->gapMicros);
    result->sent += given;
    result->sentBytes += static_cast<double>(given) * options.datagramBytes;
    const std::vector<EchoProbe>& probes = m_prober.Probes();
    for (size_t i = before; i < probes.size(); ++i)
        if (probes[i].outcome == EchoOutcome::NotSent && result->failures.empty())
        {
            RunFailure failure;
            failure.call = "sendto()";
            failure.error = probes[i].sendError;
            result->failures.push_back(failure);
        }
    return true;
}

bool CLoadPhase::ReadArrived(DWORD waitMs, LoadRunResult* result)
{
    for (int ready = m_prober.WaitForReply(waitMs); ready != 0; ready = m_prober.WaitForReply(0))
    {
        const ReadResult read = ready == SOCKET_ERROR ? ReadResult{} : m_prober.ReceiveReply();
        if (!read.received)
        {
            const char* call = ready == SOCKET_ERROR ? "select()" : "recvfrom()";
            result->failures.push_back(
                RunFailure{RunFailure::FailedCall, call, m_prober.LastError()});
            return false;
        }
        if (read.matched >= 0)
        {
            const size_t row = static_cast<size_t>(read.matched);
            m_answers.emplace_back(row, m_prober.Probes()[row].receiveMicros);
        }
    }
    return true;
}

std::int64_t CLoadPhase::ObservedGapMicros() const
{
    const std::vector<EchoProbe>& probes = m_prober.Probes();
    const size_t last = std::min(probes.size(), PACE_SAMPLE) - 1;
    const std::int64_t span = probes[last].sendMicros - probes.front().sendMicros;
    return std::max<std::int64_t>(1, span / static_cast<std::int64_t>(std::max<size_t>(1, last)));
}

size_t CLoadPhase::OvertakenUpTo(std::int64_t nowMicros)
{
    for (; !m_answers.empty() && m_answers.front().second + OVERTAKEN_MICROS <= nowMicros;
         m_answers.pop_front())
        m_overtaken = std::max(m_overtaken, m_answers.front().first);
    return m_overtaken;
}

void CLoadPhase::FeedResolved(std::unique_ptr<CShapingAnalysis>* analysis, std::int64_t gapMicros,
                              bool finishing)
{
    const std::vector<EchoProbe>& probes = m_prober.Probes();
    if (!*analysis)
    {
        // Bins of a width the real pace fills: bins far finer than the replies come in would
        // only make the rank test's work grow with the square of the time.
        if (probes.empty() || (gapMicros == 0 && probes.size() < PACE_SAMPLE && !finishing))
            return;
        *analysis = std::make_unique<CShapingAnalysis>(
            gapMicros > 0 ? gapMicros : ObservedGapMicros(), m_analysisOptions);
    }
    const std::int64_t now = m_prober.ClockMicros();
    const size_t overtaken = OvertakenUpTo(now);
    for (; m_fed < probes.size(); ++m_fed)
    {
        const EchoProbe& probe = probes[m_fed];
        const bool resolved = probe.Answered() || probe.outcome == EchoOutcome::NotSent ||
                              finishing || m_fed < overtaken ||
                              now - probe.sendMicros > REPLY_WAIT_MICROS;
        if (!resolved)
            return;
        EchoRecord record;
        record.sendMicros = probe.sendMicros;
        record.datagramBytes = static_cast<int>(probe.packet.size()) +
                               EchoOverheadBytes(m_prober.Family()) - PROBE_HEADER_BYTES;
        record.answered = probe.Answered();
        record.replyMicros = probe.Answered() ? probe.receiveMicros : -1;
        (*analysis)->Add(record);
    }
}

LoadStop CLoadPhase::ReasonToStop(const CShapingAnalysis* analysis, const LoadOptions& options,
                                  const Pace& pace, const LoadRunResult& result)
{
    if (m_stop.IsRaised())
        return LoadStop::Stopped;
    if ((m_clock.Ticks() - pace.startTicks) >= options.maxSeconds * MS_PER_SECOND)
        return LoadStop::TimeBudget;
    const std::int64_t now = m_prober.ClockMicros();
    if (analysis == nullptr || analysis->ClosedBins() == m_closedBinsSeen ||
        now - m_lastDecideMicros < DECIDE_EVERY_MICROS)
        return LoadStop::None;
    m_closedBinsSeen = analysis->ClosedBins();
    m_lastDecideMicros = now;
    switch (analysis->Decide(result.sentBytes))
    {
    case ShapingDecision::StopShiftConfirmed:
        return LoadStop::ShiftConfirmed;
    case ShapingDecision::StopLossesWithoutShift:
        return LoadStop::LossesWithoutShift;
    case ShapingDecision::KeepGoing:
        break;
    }
    return LoadStop::None;
}

LoadRunResult CLoadPhase::Run(const char* hostName, const LoadOptions& options,
                              const LoadProgressSink& progress)
{
    LoadRunResult result;
    result.host = hostName;
    result.startedAt = m_prober.StartedAt();
    result.paceBitsPerSecond = options.paceBitsPerSecond;
    result.datagramBytes = options.datagramBytes;
    SocketAddress dest;
    if (m_stop.IsRaised() || !Open(hostName, options.family, &dest, &result))
    {
        result.stop = m_stop.IsRaised() ? LoadStop::Stopped : LoadStop::Failed;
        return result;
    }
    m_analysisOptions = options.analysis;
    m_identifier = TakeRunIdentifier();
    m_sequence = 0;
    m_fed = 0;
    m_answers.clear();
    m_overtaken = 0;
    m_closedBinsSeen = 0;
    m_lastDecideMicros = 0;
    m_prober.SetDontFragment();

    Pace pace;
    pace.dataBytes = EchoDataBytes(options.datagramBytes, dest.Family());
    const double datagramBits = options.datagramBytes * BITS_PER_BYTE;
    if (options.paceBitsPerSecond > 0)
        pace.gapMicros = std::max<std::int64_t>(
            1, std::llround(datagramBits * MICROS_PER_SECOND / options.paceBitsPerSecond));
    pace.startTicks = m_clock.Ticks();
    std::unique_ptr<CShapingAnalysis> analysis;

    for (;;)
    {
        result.stop = ReasonToStop(analysis.get(), options, pace, result);
        if (result.stop != LoadStop::None)
            break;
        if (!SendDue(dest, options, &pace, &result))
        {
            result.stop = LoadStop::ByteBudget;
            break;
        }
        if (!ReadArrived(0, &result))
        {
            result.stop = LoadStop::Failed;
            break;
        }
        FeedResolved(&analysis, pace.gapMicros, false);
        if (progress)
            progress(LoadProgress{result.sent, result.sentBytes});
    }
    // The requests still in flight have their wait, unless the phase was stopped.
    const DWORD drainStarted = m_clock.Ticks();
    while (result.stop != LoadStop::Stopped && result.stop != LoadStop::Failed &&
           m_prober.AnyWaiting() && m_clock.Ticks() - drainStarted < REPLY_WAIT_MICROS / 1000 &&
           !m_stop.IsRaised())
        if (!ReadArrived(static_cast<DWORD>(REPLY_WAIT_MICROS / 1000) -
                             (m_clock.Ticks() - drainStarted),
                         &result))
            break;
    FeedResolved(&analysis, pace.gapMicros, true);
    if (analysis)
    {
        analysis->Finish();
        result.shaping = analysis->Result();
    }
    result.bucket = BucketOf(result.shaping, options);
    result.sentBitsPerSecond = result.shaping.sentBitsPerSecond;
    result.answered = static_cast<int>(std::count_if(
        m_prober.Probes().begin(), m_prober.Probes().end(), std::mem_fn(&EchoProbe::Answered)));
    result.elapsedMs = m_clock.Ticks() - pace.startTicks;
    result.replyRates = ReplyRatesOf(m_prober.Probes(), result);
    m_prober.Forget();
    m_prober.Close();
    return result;
}
