#include "engine/capacity_run.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/capacity.h"

namespace
{
// Groups in a row that get no answer at all, while smaller datagrams do, before the groups
// shrink to the next common path MTU.
constexpr int SILENT_GROUPS_TO_SHRINK = 3;
// Every fourth step sends a single probe of the sweep instead of a group.
constexpr int SWEEP_EVERY = 4;
// The wait for a group's replies: a few times the longest round trip seen and a margin,
// within bounds.
struct GroupWait
{
    DWORD firstMs;
    DWORD leastMs;
    DWORD mostMs;
    std::int64_t roundTrips;
    DWORD marginMs;

    DWORD After(std::int64_t longestRoundTripMicros) const
    {
        constexpr std::int64_t MICROS_PER_MS = 1000;
        const std::int64_t ms = roundTrips * longestRoundTripMicros / MICROS_PER_MS;
        return std::clamp<DWORD>(static_cast<DWORD>(ms) + marginMs, leastMs, mostMs);
    }
};
constexpr GroupWait GROUP_WAIT{1000, 50, 1000, 3, 50};
// The largest group datagram within mtu: never above a whole frame, never below the floor.
int GroupBytesWithin(int mtu)
{
    return std::clamp(mtu, MIN_GROUP_DATAGRAM_BYTES, GROUP_DATAGRAM_BYTES);
}

} // namespace

// What one step of the run sends: a group, or a single probe of the sweep.
struct CCapacityMode::Turn
{
    bool sweep = false;
    int sweepSize = 0; // the sweep's size number (SweepDatagramBytes)
    int packets = PAIR_PACKETS;
    int datagramBytes = GROUP_DATAGRAM_BYTES;
    int group = -1;
};

struct CCapacityMode::RunState
{
    explicit RunState(int addressFamily, int answeredBytes)
        : family(addressFamily), answeredDatagramBytes(answeredBytes)
    {
    }

    int family;
    // The largest datagram that came back, and groups in a row of the current size that got
    // no answer at all.
    int answeredDatagramBytes;
    int silentGroups = 0;
    int unansweredDatagramBytes = 0;
    // A group of a size below the unanswered one came back: the size was what mattered.
    bool answeredBelowSilence = false;

    CDispersionFilter filter;
    CRateLimitDetector detector;
    // The smallest round trip of each datagram size the sweep sent; sizes that went out
    // before the groups had to shrink keep theirs, since they did cross the path.
    std::map<int, std::int64_t> sweepMinimum;
    int groupBytes = GROUP_DATAGRAM_BYTES;
    int groupPackets = PAIR_PACKETS;
    double longestGroupMicros = HUGE_VAL;
    int group = 0;
    DWORD waitMs = GROUP_WAIT.firstMs;
    std::int64_t longestRoundTrip = 0;
    // Changes only when a group is added.
    DispersionEstimate estimate;
    // What the groups of the size before said, when they said something: a short budget can
    // end in the first few bulks, which are too few for a claim of their own.
    DispersionEstimate earlier;

    Turn TurnOf(int step, const CapacityOptions& options) const
    {
        Turn turn;
        turn.sweep = options.sweep && step % SWEEP_EVERY == SWEEP_EVERY - 1;
        turn.sweepSize = (step / SWEEP_EVERY) % SWEEP_SIZES;
        turn.packets = turn.sweep ? 1 : filter.NextGroupPackets(groupPackets);
        turn.datagramBytes =
            turn.sweep ? SweepDatagramBytes(turn.sweepSize, groupBytes) : groupBytes;
        turn.group = turn.sweep ? -1 : group;
        return turn;
    }

    // Groups of bytes from now on. The delay sums of groups of another size do not compare
    // with theirs, so the estimate starts again.
    void ResizeGroups(int bytes)
    {
        groupBytes = bytes;
        filter = CDispersionFilter();
        estimate = DispersionEstimate();
        earlier = DispersionEstimate();
    }
};

namespace
{
// Whether every send of the run so far failed for want of a route.
bool NoRouteToHost(const CapacityRunResult& result)
{
    int refused = 0;
    for (const RunFailure& failure : result.failures)
    {
        if (failure.kind != RunFailure::FailedCall || failure.call != "sendto()")
            continue;
        if (!IsNoRouteError(failure.error))
            return false;
        ++refused;
    }
    return refused > 0 && refused == result.Sent();
}
} // namespace

void CCapacityMode::NoteFailure(const char* call, long error, CapacityRunResult* result) const
{
    RunFailure failure;
    failure.call = call;
    failure.error = error;
    result->failures.push_back(failure);
}

void CCapacityMode::NoteIcmpError(const EchoProbe& probe, CapacityRunResult* result) const
{
    RunFailure met;
    met.kind = RunFailure::IcmpError;
    met.family = m_prober.Family();
    met.icmpType = probe.error.type;
    met.icmpCode = probe.error.code;
    met.from = AddressText(probe.errorFrom).str();
    for (RunFailure& failure : result->failures)
        if (failure.kind == met.kind && failure.icmpType == met.icmpType &&
            failure.icmpCode == met.icmpCode && failure.from == met.from)
        {
            ++failure.probes;
            return;
        }
    met.probes = 1;
    result->failures.push_back(met);
}

bool CCapacityMode::SendGroup(const SocketAddress& dest, const Turn& turn,
                              std::vector<size_t>* rows, CapacityRunResult* result)
{
    const int dataBytes = EchoDataBytes(turn.datagramBytes, dest.Family());
    // A smaller size may still fit the path: the refusal is no failure.
    const bool mayShrink = turn.datagramBytes > MIN_GROUP_DATAGRAM_BYTES;
    std::vector<EchoRequest> requests;
    for (int i = 0; i < turn.packets; ++i)
        requests.push_back(EchoRequest{dataBytes, m_identifier, m_sequence++});
    m_prober.Forget();
    const int given = m_prober.Send(dest, requests, 0, mayShrink);
    rows->clear();
    for (const EchoProbe& probe : m_prober.Probes())
    {
        if (m_startMicros < 0)
            m_startMicros = probe.sendMicros;
        ModeProbe record;
        record.dataBytes = dataBytes;
        record.group = turn.group;
        record.sentMicros = probe.sendMicros - m_startMicros;
        if (probe.outcome == EchoOutcome::NotSent)
            NoteFailure("sendto()", probe.sendError, result);
        rows->push_back(result->probes.size());
        result->probes.push_back(record);
    }
    return given == turn.packets;
}

void CCapacityMode::FitPath(const SocketAddress& dest, int refusedBytes, RunState* state)
{
    // The system knows the MTU that refused the send: the link's own, or a smaller one a
    // router reported for an earlier datagram (lost on the way, as the report said).
    const int mtu = m_prober.PathMtu(dest);
    int fitting = 0;
    if (mtu != SOCKET_ERROR && mtu < refusedBytes)
        fitting = mtu;
    for (const int common : COMMON_PATH_MTUS)
        if (fitting == 0 && common < refusedBytes)
            fitting = common;
    // The turn's size was above the floor, so a smaller size is always left to try.
    state->ResizeGroups(std::min(state->groupBytes, GroupBytesWithin(fitting)));
}

bool CCapacityMode::CollectReplies(DWORD waitMs, const std::vector<size_t>& rows,
                                   CapacityRunResult* result)
{
    const WaitEnd end = m_prober.Collect(waitMs);
    if (end == WaitEnd::SelectFailed)
        NoteFailure("select()", m_prober.LastError(), result);
    else if (end == WaitEnd::ReceiveFailed)
        NoteFailure("recvfrom()", m_prober.LastError(), result);
    const std::vector<EchoProbe>& probes = m_prober.Probes();
    for (size_t i = 0; i < probes.size() && i < rows.size(); ++i)
    {
        const EchoProbe& probe = probes[i];
        if (probe.errorSeen && !probe.Answered())
            NoteIcmpError(probe, result);
        if (!probe.Answered())
            continue;
        ModeProbe& record = result->probes[rows[i]];
        record.answered = true;
        record.ttl = probe.ttl;
        record.roundTripMicros = probe.RoundTripMicros();
        record.kernelTimed = probe.KernelTimed();
        record.duplicates = probe.duplicates;
    }
    return end != WaitEnd::SelectFailed;
}

bool OpenProberTo(CEchoProber& prober, const char* hostName, int family, const CStopSignal* stop,
                  SocketAddress* dest, ProbedAddress* address, std::vector<RunFailure>* failures)
{
    // Resolved first: the socket's family is the address's.
    if (!ws::ResolveHost(*prober.Sockets(), hostName, family, dest, stop))
    {
        RunFailure notFound;
        notFound.kind = RunFailure::HostNotFound;
        failures->push_back(notFound);
        return false;
    }
    address->text = static_cast<const char*>(AddressText(*dest));
    address->family = dest->Family();
    if (prober.Open(dest->Family()))
        return true;
    failures->push_back(RunFailure{RunFailure::FailedCall, "socket()", prober.LastError()});
    if (prober.LastError() == WSAEACCES)
    {
        RunFailure hint;
        hint.kind = RunFailure::PermissionHint;
        failures->push_back(hint);
    }
    return false;
}

bool CCapacityMode::Open(const char* hostName, int family, SocketAddress* dest,
                         CapacityRunResult* result)
{
    ProbedAddress address;
    const bool opened =
        OpenProberTo(m_prober, hostName, family, nullptr, dest, &address, &result->failures);
    result->address = address.text;
    result->family = address.family;
    return opened;
}

void CCapacityMode::StartNumbering()
{
    // The sequence numbers are the run's own and may go round, since the identifier sets
    // them apart from other runs.
    m_identifier = TakeRunIdentifier();
    m_sequence = 0;
    m_startMicros = -1;
}

StopReason CCapacityMode::StopBefore(const Turn& turn, const RunState& state,
                                     const CapacityOptions& options, DWORD elapsedMs,
                                     const CapacityRunResult& result) const
{
    const StopReason reason =
        CheckStop(state.estimate, result.Sent(), turn.packets, elapsedMs, options);
    if (reason == StopReason::None && m_stop.IsRaised())
        return StopReason::Stopped;
    return reason;
}

bool CCapacityMode::Probe(const SocketAddress& dest, const Turn& turn, DWORD budgetLeftMs,
                          RunState* state, CapacityRunResult* result)
{
    std::vector<size_t> rows;
    const bool sentWhole = SendGroup(dest, turn, &rows, result);
    // With no way to the host, the rest of the budget would go to nowhere, a send at a time.
    if (NoRouteToHost(*result))
        return false;
    if (!sentWhole)
    {
        FitPath(dest, turn.datagramBytes, state);
        // Probes of the group that left before the refusal keep its number to themselves.
        if (!turn.sweep && !rows.empty())
            ++state->group;
        m_prober.Forget();
        return true;
    }
    // A reply that comes after the budget has run out is lost with the rest of the run.
    const DWORD waitMs = std::min(state->waitMs, budgetLeftMs);
    if (!CollectReplies(waitMs, rows, result))
        return false;
    Account(turn, rows, state);
    return true;
}

void CCapacityMode::Account(const Turn& turn, const std::vector<size_t>& /*rows*/,
                            RunState* state) const
{
    int answered = 0;
    std::vector<bool> answers;
    GroupTiming timing;
    timing.datagramBytes = turn.datagramBytes;
    for (const EchoProbe& probe : m_prober.Probes())
    {
        const std::int64_t receiveMicros = probe.Answered() ? probe.receiveMicros : -1;
        timing.sendMicros.push_back(probe.sendMicros);
        timing.callMicros.push_back(probe.callMicros);
        timing.receiveMicros.push_back(receiveMicros);
        answers.push_back(receiveMicros >= 0);
        if (receiveMicros < 0)
            continue;
        ++answered;
        timing.kernelReceive = timing.kernelReceive && probe.kernelReceive;
        state->longestRoundTrip =
            std::max(state->longestRoundTrip, probe.receiveMicros - probe.sendMicros);
    }
    if (turn.sweep)
    {
        const std::int64_t roundTrip = timing.receiveMicros[0] - timing.sendMicros[0];
        const auto known = state->sweepMinimum.find(turn.datagramBytes);
        if (answered == 1 && (known == state->sweepMinimum.end() || roundTrip < known->second))
            state->sweepMinimum[turn.datagramBytes] = roundTrip;
    }
    else
    {
        if (timing.sendMicros.size() != static_cast<size_t>(state->estimate.groupPackets) &&
            state->estimate.claim != CapacityClaim::NoFigure)
            state->earlier = state->estimate;
        // Copies of a reply cross the path's links as replies do and space the group's later
        // replies by their own bytes: such a group's spacing is not the path's rate.
        if (DuplicatesOf(m_prober.Probes()) == 0)
        {
            state->filter.Add(timing);
            state->estimate = state->filter.Estimate();
        }
        ++state->group;
        // Only ever larger: groups of one size collect until the estimate is done.
        state->groupPackets = std::max(
            state->groupPackets, state->filter.SuggestedGroupPackets(state->longestGroupMicros));
    }
    state->detector.Record(answers);
    NoteSilence(turn, answered, state);
    state->waitMs = GROUP_WAIT.After(state->longestRoundTrip);
}

void CCapacityMode::NoteSilence(const Turn& turn, int answered, RunState* state)
{
    if (answered > 0)
        state->answeredDatagramBytes = std::max(state->answeredDatagramBytes, turn.datagramBytes);
    if (!turn.sweep)
        state->silentGroups = answered == 0 ? state->silentGroups + 1 : 0;
    if (!turn.sweep && answered > 0 && turn.datagramBytes < state->unansweredDatagramBytes)
        state->answeredBelowSilence = true;
    // Groups that come back with nothing while smaller datagrams return are too big for a
    // link that drops what it cannot carry without a word (a path MTU black hole): the next
    // common size below, but never below a size that came back.
    const int known = state->answeredDatagramBytes;
    if (state->silentGroups < SILENT_GROUPS_TO_SHRINK || known == 0 || known >= state->groupBytes ||
        state->groupBytes <= MIN_GROUP_DATAGRAM_BYTES)
        return;
    int next = MIN_GROUP_DATAGRAM_BYTES;
    for (const int common : COMMON_PATH_MTUS)
        if (common < state->groupBytes)
        {
            next = common;
            break;
        }
    state->unansweredDatagramBytes = std::max(state->unansweredDatagramBytes, state->groupBytes);
    state->ResizeGroups(GroupBytesWithin(std::max(next, known)));
    state->silentGroups = 0;
}

void CCapacityMode::Finish(const RunState& state, CapacityRunResult* result)
{
    // A host that fell silent at every size says nothing about sizes: then the groups' size
    // stays the one it started with.
    const bool sizeMattered = state.answeredBelowSilence;
    result->unansweredDatagramBytes = sizeMattered ? state.unansweredDatagramBytes : 0;
    result->estimate =
        state.estimate.claim == CapacityClaim::NoFigure ? state.earlier : state.estimate;
    result->groupDatagramBytes = sizeMattered || state.unansweredDatagramBytes == 0
                                     ? state.groupBytes
                                     : state.unansweredDatagramBytes;
    std::vector<SweepPoint> points;
    for (const auto& [bytes, minimum] : state.sweepMinimum)
        points.push_back({bytes, minimum});
    result->sweep = FitSweep(points);
    result->rateLimited = state.detector.Limited();
    result->backToBackUnanswered = state.detector.BackToBackUnanswered();
    result->pauseMs = state.detector.KeptPauseMs();
}

CapacityRunResult CCapacityMode::Run(const char* hostName, const CapacityOptions& options,
                                     const ProgressSink& progress)
{
    CapacityRunResult result;
    result.host = hostName;
    result.startedAt = m_prober.StartedAt();
    SocketAddress dest;
    if (m_stop.IsRaised())
        result.stop = StopReason::Stopped;
    else if (!Open(hostName, options.family, &dest, &result))
        result.stop = StopReason::Failed;
    if (result.stop != StopReason::None)
        return result;

    StartNumbering();
    RunState state(dest.Family(), options.answeredDatagramBytes);
    state.longestGroupMicros = LongestGroupMicros(options);
    // Datagrams that do not fit the path fail to send instead of leaving in fragments, whose
    // spacing would be the fragments' and whose loss would lose the whole echo. Without it
    // (no such option) the run goes on with what the kernel does.
    if (m_prober.SetDontFragment() == 0)
    {
        // The route's MTU: the link's, or what a router reported for this host before.
        const int mtu = m_prober.PathMtu(dest);
        if (mtu != SOCKET_ERROR && mtu < state.groupBytes)
            state.ResizeGroups(GroupBytesWithin(mtu));
    }
    const DWORD started = m_clock.Ticks();
    const DWORD budgetMs = TimeBudgetMs(options);
    for (int step = 0;; ++step)
    {
        const Turn turn = state.TurnOf(step, options);
        const DWORD elapsedMs = m_clock.Ticks() - started;
        result.stop = StopBefore(turn, state, options, elapsedMs, result);
        if (result.stop != StopReason::None)
            break;
        // Neither the wait for the replies nor the pause after them outlasts the budget.
        if (!Probe(dest, turn, budgetMs - elapsedMs, &state, &result))
        {
            result.stop = StopReason::Failed;
            break;
        }
        if (progress)
            progress(CapacityProgress{result.Sent(), state.estimate});
        const DWORD leftMs = budgetMs - std::min(budgetMs, m_clock.Ticks() - started);
        const DWORD pauseMs = std::min(state.detector.PauseMs(), leftMs);
        if (pauseMs > 0)
            m_clock.SleepUnlessStopped(pauseMs, &m_stop);
    }
    result.elapsedMs = m_clock.Ticks() - started;
    Finish(state, &result);
    if (m_prober.Close() == SOCKET_ERROR)
        NoteFailure("closesocket()", m_prober.LastError(), &result);
    return result;
}
