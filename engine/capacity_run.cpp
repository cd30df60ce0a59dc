#include "engine/capacity_run.h"

#include <algorithm>
#include <map>

#include "engine/capacity.h"
#include "platform/icmp_datagram.h"

namespace
{
// Every fourth step sends a single probe of the sweep instead of a group.
constexpr int SWEEP_EVERY = 4;
// The wait for a group's replies: a few times the longest round trip seen and a margin,
// within bounds.
constexpr DWORD FIRST_WAIT_MS = 1000;
constexpr DWORD MIN_WAIT_MS = 50;
constexpr DWORD MAX_WAIT_MS = 1000;
constexpr std::int64_t WAIT_ROUND_TRIPS = 3;
constexpr DWORD WAIT_MARGIN_MS = 50;
constexpr std::int64_t MICROS_PER_MS = 1000;
constexpr DWORD MS_PER_SECOND = 1000;
// Room for the largest reply and whatever else a raw socket hands over.
constexpr int RECEIVE_SPARE_BYTES = 256;
constexpr int RECEIVE_BUFFER_BYTES = GROUP_DATAGRAM_BYTES + RECEIVE_SPARE_BYTES;

// An echo request laid out like the measurement's probes, dataBytes long in its data part. An
// ICMPv6 one has its own type and a zero checksum, which the kernel fills in.
std::vector<std::uint8_t> BuildModeProbe(int dataBytes, std::uint16_t identifier,
                                         std::uint16_t sequence, int family, std::uint32_t ticks)
{
    std::vector<std::uint8_t> packet(static_cast<size_t>(PROBE_HEADER_BYTES + dataBytes));
    WriteEchoRequest(packet.data(), dataBytes, identifier, sequence, ticks);
    if (family == AF_INET6)
    {
        packet[icmp_datagram::TYPE_OFFSET] = IPV6_HEADER.echoRequestType;
        packet[icmp_datagram::CHECKSUM_OFFSET] = 0;
        packet[icmp_datagram::CHECKSUM_OFFSET + 1] = 0;
    }
    return packet;
}

// The socket layer gives each family's datagrams its own header.
ParsedReply ParseModeReply(const std::uint8_t* datagram, int length,
                           const std::vector<std::uint8_t>& probe, int family)
{
    const int probeLength = static_cast<int>(probe.size());
    return family == AF_INET6 ? ParseReply6(datagram, length, probe.data(), probeLength)
                              : ParseReply(datagram, length, probe.data(), probeLength);
}

// The largest group datagram within mtu: never above a whole frame, never below the floor.
int GroupBytesWithin(int mtu)
{
    return std::clamp(mtu, MIN_GROUP_DATAGRAM_BYTES, GROUP_DATAGRAM_BYTES);
}

timeval TimeoutOf(DWORD milliseconds)
{
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(milliseconds / MS_PER_SECOND);
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % MS_PER_SECOND) * MICROS_PER_MS);
    return timeout;
}
} // namespace

int CapacityRunResult::Answered() const
{
    return static_cast<int>(std::count_if(probes.begin(), probes.end(),
                                          [](const ModeProbe& probe) { return probe.answered; }));
}

struct CCapacityMode::Outstanding
{
    std::vector<std::uint8_t> packet; // empty once the send failed: never answered
    size_t probe = 0;                 // index in the result's probes
    std::int64_t sendMicros = 0;
    std::int64_t callMicros = 0; // the stamps' clock as the send call began
    std::int64_t receiveMicros = -1;
    bool kernelSend = false;
    bool kernelReceive = false;

    bool Waiting() const { return !packet.empty() && receiveMicros < 0; }
};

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
    explicit RunState(int addressFamily) : family(addressFamily) {}

    int family;

    CDispersionFilter filter;
    CRateLimitDetector detector;
    // The smallest round trip of each datagram size the sweep sent; sizes that went out
    // before the groups had to shrink keep theirs, since they did cross the path.
    std::map<int, std::int64_t> sweepMinimum;
    int groupBytes = GROUP_DATAGRAM_BYTES;
    int groupPackets = PAIR_PACKETS;
    int group = 0;
    DWORD waitMs = FIRST_WAIT_MS;
    std::int64_t longestRoundTrip = 0;
    // Changes only when a group is added.
    DispersionEstimate estimate;
    // What the groups of the size before said, when they said something: a short budget can
    // end in the first few bulks, which are too few for a claim of their own.
    DispersionEstimate earlier;
    std::vector<Outstanding> flying;

    Turn TurnOf(int step, const CapacityOptions& options) const
    {
        Turn turn;
        turn.sweep = options.sweep && step % SWEEP_EVERY == SWEEP_EVERY - 1;
        turn.sweepSize = (step / SWEEP_EVERY) % SWEEP_SIZES;
        turn.packets = turn.sweep ? 1 : groupPackets;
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

void CCapacityMode::TakeTime(bool stamped, const PacketStamp& stamp, std::int64_t* micros,
                             bool* kernel)
{
    // The clock of the stamps, so that a time the socket did not stamp still subtracts from
    // one it did.
    *micros = stamped ? stamp.micros : m_sockets.ClockNow().micros;
    *kernel = stamped && stamp.source == StampSource::Kernel;
}

bool CCapacityMode::SendGroup(SOCKET sock, const SocketAddress& dest, const Turn& turn, int family,
                              std::vector<Outstanding>* flying, CapacityRunResult* result)
{
    const int dataBytes = EchoDataBytes(turn.datagramBytes, family);
    // A smaller size may still fit the path: the refusal is no failure.
    const bool mayShrink = turn.datagramBytes > MIN_GROUP_DATAGRAM_BYTES;
    // All packets are built first, so that nothing but the send calls separate them.
    flying->clear();
    for (int i = 0; i < turn.packets; ++i)
    {
        Outstanding probe;
        probe.packet =
            BuildModeProbe(dataBytes, m_identifier, m_sequence++, dest.Family(), m_clock.Ticks());
        flying->push_back(std::move(probe));
    }
    for (auto probe = flying->begin(); probe != flying->end(); ++probe)
    {
        ModeProbe record;
        record.dataBytes = dataBytes;
        record.group = turn.group;
        SendKey key;
        probe->callMicros = m_sockets.ClockNow().micros;
        const int sent = m_sockets.SendTo(sock, reinterpret_cast<const char*>(probe->packet.data()),
                                          static_cast<int>(probe->packet.size()), 0, dest, &key);
        if (sent == SOCKET_ERROR && ws::WSAGetLastError() == WSAEMSGSIZE && mayShrink)
        {
            // The refused datagram never left, nor do the ones behind it.
            flying->erase(probe, flying->end());
            return false;
        }
        PacketStamp stamp;
        TakeTime(m_sockets.TransmitStamp(sock, key, &stamp), stamp, &probe->sendMicros,
                 &probe->kernelSend);
        if (m_startMicros < 0)
            m_startMicros = probe->sendMicros;
        record.sentMicros = probe->sendMicros - m_startMicros;
        if (sent == SOCKET_ERROR)
        {
            result->errors.push_back(FormatText("sendto() - WSAError: %ld", ws::WSAGetLastError()));
            probe->packet.clear();
        }
        probe->probe = result->probes.size();
        result->probes.push_back(record);
    }
    return true;
}

void CCapacityMode::FitPath(const SocketAddress& dest, int refusedBytes, RunState* state)
{
    // The system knows the MTU that refused the send: the link's own, or a smaller one a
    // router reported for an earlier datagram (lost on the way, as the report said).
    const int mtu = m_sockets.PathMtu(dest);
    int fitting = 0;
    if (mtu != SOCKET_ERROR && mtu < refusedBytes)
        fitting = mtu;
    for (const int common : COMMON_PATH_MTUS)
        if (fitting == 0 && common < refusedBytes)
            fitting = common;
    // The turn's size was above the floor, so a smaller size is always left to try.
    state->ResizeGroups(std::min(state->groupBytes, GroupBytesWithin(fitting)));
}

bool CCapacityMode::TooBigForPath(const SocketAddress& dest, const std::vector<Outstanding>& flying)
{
    const int mtu = m_sockets.PathMtu(dest);
    const int ipHeaderBytes = EchoOverheadBytes(dest.Family()) - PROBE_HEADER_BYTES;
    return mtu != SOCKET_ERROR &&
           std::any_of(flying.begin(), flying.end(),
                       [mtu, ipHeaderBytes](const Outstanding& probe) {
                           return probe.Waiting() &&
                                  static_cast<int>(probe.packet.size()) + ipHeaderBytes > mtu;
                       });
}

bool CCapacityMode::CollectReplies(SOCKET sock, const SocketAddress& dest,
                                   std::vector<Outstanding>* flying, DWORD waitMs,
                                   CapacityRunResult* result)
{
    const auto waiting = [flying]()
    { return std::any_of(flying->begin(), flying->end(), std::mem_fn(&Outstanding::Waiting)); };
    const DWORD started = m_clock.Ticks();
    while (waiting())
    {
        const DWORD waited = m_clock.Ticks() - started;
        if (waited >= waitMs || m_stop.IsRaised())
            return true;
        const timeval timeout = TimeoutOf(waitMs - waited);
        const int ready = m_sockets.Select(sock, &timeout, &m_stop);
        if (ready == SOCKET_ERROR)
        {
            result->errors.push_back(FormatText("select() - WSAError: %ld", ws::WSAGetLastError()));
            return false;
        }
        if (ready == 0 || !ReadReply(sock, dest, flying, result))
            return true;
    }
    return true;
}

bool CCapacityMode::ReadReply(SOCKET sock, const SocketAddress& dest,
                              std::vector<Outstanding>* flying, CapacityRunResult* result)
{
    std::uint8_t buffer[RECEIVE_BUFFER_BYTES] = {};
    SocketAddress from;
    PacketStamp arrival;
    const int length = m_sockets.RecvFrom(sock, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                                          &from, &arrival);
    if (length == SOCKET_ERROR)
    {
        // Too long for any reply of ours: another program's datagram. Or, on a raw socket,
        // a router's report that a datagram of ours was too big for the next link: then
        // none in flight that size will come back, and the wait ends.
        if (ws::WSAGetLastError() == WSAEMSGSIZE)
            return !TooBigForPath(dest, *flying);
        result->errors.push_back(FormatText("recvfrom() - WSAError: %ld", ws::WSAGetLastError()));
        return false;
    }
    if (!SameHost(from, dest))
        return true;
    for (Outstanding& probe : *flying)
    {
        if (!probe.Waiting())
            continue;
        const ParsedReply reply = ParseModeReply(buffer, length, probe.packet, dest.Family());
        if (reply.verdict != ReplyVerdict::Ours)
            continue;
        probe.receiveMicros = arrival.micros;
        probe.kernelReceive = arrival.source == StampSource::Kernel;
        ModeProbe& record = result->probes[probe.probe];
        record.answered = true;
        record.ttl = reply.ttl;
        record.roundTripMicros = probe.receiveMicros - probe.sendMicros;
        record.kernelTimed = probe.kernelSend && probe.kernelReceive;
        return true;
    }
    return true;
}

bool CCapacityMode::Open(const char* hostName, int family, SOCKET* sock, SocketAddress* dest,
                         CapacityRunResult* result)
{
    // Resolved first: the socket's family is the address's.
    if (!ws::ResolveHost(m_sockets, hostName, family, dest))
    {
        result->errors.push_back(FormatText("Host not found: %s", hostName));
        return false;
    }
    result->address = static_cast<const char*>(AddressText(*dest));
    result->family = dest->Family();
    *sock = dest->Family() == AF_INET6 ? m_sockets.Socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6)
                                       : m_sockets.Socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (*sock != INVALID_SOCKET)
        return true;
    const long error = ws::WSAGetLastError();
    result->errors.push_back(FormatText("socket() - WSAError: %ld", error));
    if (error == WSAEACCES)
        result->errors.push_back(NO_ICMP_PERMISSION_HINT);
    return false;
}

void CCapacityMode::StartNumbering()
{
    // The sequence numbers are the run's own and may go round, since the identifier sets
    // them apart from other runs.
    m_identifier = TakeCounter(g_nextId);
    m_sequence = static_cast<std::uint16_t>(g_nextSeq);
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

bool CCapacityMode::Probe(SOCKET sock, const SocketAddress& dest, const Turn& turn,
                          DWORD budgetLeftMs, RunState* state, CapacityRunResult* result)
{
    if (!SendGroup(sock, dest, turn, state->family, &state->flying, result))
    {
        FitPath(dest, turn.datagramBytes, state);
        // Probes of the group that left before the refusal keep its number to themselves.
        if (!turn.sweep && !state->flying.empty())
            ++state->group;
        state->flying.clear();
        return true;
    }
    // A reply that comes after the budget has run out is lost with the rest of the run.
    const DWORD waitMs = std::min(state->waitMs, budgetLeftMs);
    if (!CollectReplies(sock, dest, &state->flying, waitMs, result))
        return false;
    Account(turn, state->flying, state);
    return true;
}

void CCapacityMode::Account(const Turn& turn, const std::vector<Outstanding>& flying,
                            RunState* state)
{
    int answered = 0;
    std::vector<bool> answers;
    GroupTiming timing;
    timing.datagramBytes = turn.datagramBytes;
    for (const Outstanding& probe : flying)
    {
        timing.sendMicros.push_back(probe.sendMicros);
        timing.callMicros.push_back(probe.callMicros);
        timing.receiveMicros.push_back(probe.receiveMicros);
        answers.push_back(probe.receiveMicros >= 0);
        if (probe.receiveMicros < 0)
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
        state->filter.Add(timing);
        state->estimate = state->filter.Estimate();
        ++state->group;
        // Only ever larger: groups of one size collect until the estimate is done.
        state->groupPackets = std::max(state->groupPackets, state->filter.SuggestedGroupPackets());
    }
    state->detector.Record(answers);
    const std::int64_t waitMs = WAIT_ROUND_TRIPS * state->longestRoundTrip / MICROS_PER_MS;
    state->waitMs =
        std::clamp<DWORD>(static_cast<DWORD>(waitMs) + WAIT_MARGIN_MS, MIN_WAIT_MS, MAX_WAIT_MS);
}

void CCapacityMode::Finish(const RunState& state, CapacityRunResult* result)
{
    result->estimate =
        state.estimate.claim == CapacityClaim::NoFigure ? state.earlier : state.estimate;
    result->groupDatagramBytes = state.groupBytes;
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
    result.startedAt = std::chrono::system_clock::time_point(
        std::chrono::microseconds(m_sockets.ClockNow().micros));
    SOCKET sock = INVALID_SOCKET;
    SocketAddress dest;
    if (m_stop.IsRaised())
        result.stop = StopReason::Stopped;
    else if (!Open(hostName, options.family, &sock, &dest, &result))
        result.stop = StopReason::Failed;
    if (result.stop != StopReason::None)
        return result;

    StartNumbering();
    RunState state(dest.Family());
    // Datagrams that do not fit the path fail to send instead of leaving in fragments, whose
    // spacing would be the fragments' and whose loss would lose the whole echo. Without it
    // (no such option) the run goes on with what the kernel does.
    if (m_sockets.SetDontFragment(sock) == 0)
    {
        // The route's MTU: the link's, or what a router reported for this host before.
        const int mtu = m_sockets.PathMtu(dest);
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
        if (!Probe(sock, dest, turn, budgetMs - elapsedMs, &state, &result))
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
    if (m_sockets.CloseSocket(sock) == SOCKET_ERROR)
        result.errors.push_back(FormatText("closesocket() - WSAError: %ld", ws::WSAGetLastError()));
    return result;
}
