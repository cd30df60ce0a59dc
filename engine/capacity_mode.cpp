#include "engine/capacity_mode.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/PING.h"
#include "engine/capacity.h"
#include "engine/json_writer.h"

namespace
{
// Every fourth step sends a single probe of the sweep instead of a group.
constexpr int SWEEP_EVERY = 4;
// The wait for a group's replies: a few times the longest round trip seen, within bounds.
constexpr DWORD FIRST_WAIT_MS = 1000;
constexpr DWORD MIN_WAIT_MS = 50;
constexpr DWORD MAX_WAIT_MS = 1000;
// Room for the largest reply and whatever else a raw socket hands over.
constexpr int RECEIVE_BUFFER_BYTES = DatagramBytes(GROUP_DATA_BYTES) + 256;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A normal sample of three spans this many standard deviations on average.
constexpr double RANGE_OF_THREE_IN_DEVIATIONS = 1.693;

// The spread of values as a standard deviation, from their median absolute deviation: one
// group that met a stall of the host does not widen it. Of three values, though, that is the
// median's distance to its nearer neighbour, and the third does not count at all: two jittered
// pairs that agree by chance would make the interval narrow however far off the third lies.
// Where the spread decides that a figure is precise, three are too few to set one aside, and
// their range stands for it (wholeRangeOfThree).
double RobustDeviation(const std::vector<double>& values, bool wholeRangeOfThree)
{
    if (values.size() < 2)
        return 0;
    if (wholeRangeOfThree && values.size() == 3)
    {
        const auto range = std::minmax_element(values.begin(), values.end());
        return (*range.second - *range.first) / RANGE_OF_THREE_IN_DEVIATIONS;
    }
    const double median = Median(values);
    std::vector<double> deviations;
    for (const double value : values)
        deviations.push_back(std::abs(value - median));
    return 1.4826 * Median(deviations);
}

std::int64_t ResolutionOf(bool kernelTimed)
{
    return kernelTimed ? KERNEL_DISPERSION_RESOLUTION_MICROS
                       : USER_SPACE_DISPERSION_RESOLUTION_MICROS;
}

// An echo request laid out like the measurement's probes, dataBytes long in its data part.
std::vector<std::uint8_t> BuildModeProbe(int dataBytes, std::uint16_t identifier,
                                         std::uint16_t sequence)
{
    std::vector<std::uint8_t> packet(static_cast<size_t>(PROBE_HEADER_BYTES + dataBytes));
    WriteEchoRequest(packet.data(), dataBytes, identifier, sequence);
    return packet;
}

void WriteDispersion(CJsonWriter& json, const CapacityRunResult& result)
{
    const DispersionEstimate& estimate = result.estimate;
    json.BeginObject();
    WriteCapacityFigure(json, estimate.kbps, estimate.halfWidthPercent,
                        estimate.groupPackets == 2 ? "packet_pairs" : "packet_bulks");
    json.Key("group_packets");
    json.Integer(estimate.groupPackets);
    json.Key("groups");
    json.Integer(estimate.groups);
    json.Key("groups_kept");
    json.Integer(estimate.kept);
    json.Key("kernel_timed");
    json.Bool(estimate.kernelTimed);
    json.Key("stop");
    json.String(StopReasonName(result.stop));
    json.Key("probes");
    json.Integer(result.Sent());
    json.Key("seconds");
    json.Number(result.elapsedMs / 1000.0);
    json.Key("rate_limited");
    json.Bool(result.rateLimited);
    json.Key("pause_ms");
    json.Integer(result.pauseMs);
    json.Key("sweep");
    if (!result.sweep.valid)
    {
        json.Null();
    }
    else
    {
        json.BeginObject();
        json.Key("bits_per_second");
        json.Number(result.sweep.kbps * 1000);
        json.Key("interval_percent");
        json.Number(result.sweep.halfWidthPercent);
        json.Key("sizes");
        json.Integer(result.sweep.sizes);
        json.Key("disagrees");
        json.Bool(Disagree(estimate, result.sweep));
        json.EndObject();
    }
    json.EndObject();
}
} // namespace

bool GroupTiming::Complete() const
{
    return sendMicros.size() >= 2 && receiveMicros.size() == sendMicros.size() &&
           std::all_of(receiveMicros.begin(), receiveMicros.end(),
                       [](std::int64_t micros) { return micros >= 0; });
}

std::int64_t GroupTiming::Dispersion() const
{
    // Replies may come out of order; the group spans from the first arrival to the last.
    const auto range = std::minmax_element(receiveMicros.begin(), receiveMicros.end());
    return *range.second - *range.first;
}

std::int64_t GroupTiming::DelaySum() const
{
    std::int64_t sum = 0;
    for (size_t i = 0; i < sendMicros.size(); ++i)
        sum += receiveMicros[i] - sendMicros[i];
    return sum;
}

double GroupTiming::SpacingMicros() const
{
    std::vector<std::int64_t> arrivals = receiveMicros;
    std::sort(arrivals.begin(), arrivals.end());
    if (arrivals.size() < 3)
        return static_cast<double>(Dispersion()) / static_cast<double>(arrivals.size() - 1);
    // The first reply of a group comes after an idle spell and is handed on a few
    // microseconds later than the ones right behind it (caches, a waking processor), so a
    // bulk is timed from its second arrival on: by a straight line through them, which
    // jitter on any single one moves less than it moves the span.
    arrivals.erase(arrivals.begin());
    const double n = static_cast<double>(arrivals.size());
    const double meanIndex = (n - 1) / 2;
    double meanArrival = 0;
    for (const std::int64_t arrival : arrivals)
        meanArrival += static_cast<double>(arrival - arrivals.front()) / n;
    double sxx = 0;
    double sxy = 0;
    for (size_t i = 0; i < arrivals.size(); ++i)
    {
        const double x = static_cast<double>(i) - meanIndex;
        sxx += x * x;
        sxy += x * (static_cast<double>(arrivals[i] - arrivals.front()) - meanArrival);
    }
    return sxy / sxx;
}

double GroupTiming::Kbps() const
{
    const double spacing = SpacingMicros();
    if (!(spacing > 0))
        return 0;
    // bits per microsecond are Mbit/s
    return datagramBytes * 8.0 / spacing * 1000;
}

void CDispersionFilter::Add(const GroupTiming& group)
{
    if (!group.Complete())
        return;
    if (!m_groups.empty() && m_groups.front().sendMicros.size() != group.sendMicros.size())
        m_groups.clear();
    m_groups.push_back(group);
}

double CDispersionFilter::KeptShare(int groupPackets)
{
    return std::min(MAX_KEPT_SHARE, KEPT_SHARE * std::max(1, groupPackets - 1));
}

DispersionEstimate CDispersionFilter::Estimate() const
{
    return EstimateWith(true);
}

DispersionEstimate CDispersionFilter::EstimateWith(bool wholeRangeOfThree) const
{
    DispersionEstimate estimate;
    if (m_groups.empty())
        return estimate;
    estimate.groupPackets = static_cast<int>(m_groups.front().sendMicros.size());
    estimate.groups = static_cast<int>(m_groups.size());

    std::vector<const GroupTiming*> bySum;
    for (const GroupTiming& group : m_groups)
        bySum.push_back(&group);
    std::stable_sort(bySum.begin(), bySum.end(),
                     [](const GroupTiming* a, const GroupTiming* b)
                     { return a->DelaySum() < b->DelaySum(); });
    const int share =
        static_cast<int>(std::ceil(estimate.groups * KeptShare(estimate.groupPackets)));
    estimate.kept = std::min(estimate.groups, std::max(MIN_KEPT, share));

    std::vector<double> rates;
    std::vector<double> dispersions;
    for (int i = 0; i < estimate.kept; ++i)
    {
        rates.push_back(bySum[static_cast<size_t>(i)]->Kbps());
        dispersions.push_back(static_cast<double>(bySum[static_cast<size_t>(i)]->Dispersion()));
        estimate.kernelTimed = estimate.kernelTimed && bySum[static_cast<size_t>(i)]->kernelReceive;
    }
    estimate.kbps = Median(rates);
    estimate.valid = estimate.kbps > 0;
    if (estimate.valid && estimate.kept >= MIN_KEPT)
    {
        const double root = std::sqrt(static_cast<double>(estimate.kept));
        const double statistical =
            2 * RobustDeviation(rates, wholeRangeOfThree) / root / estimate.kbps;
        // The stamps' own microseconds (or a user-space clock's wake-ups) bound it from below.
        const double stamped = static_cast<double>(estimate.kernelTimed ? 1 : ResolutionOf(false)) /
                               Median(dispersions) / root;
        estimate.halfWidthPercent = 100 * std::max(statistical, stamped);
    }
    return estimate;
}

int CDispersionFilter::SuggestedGroupPackets() const
{
    const int current = m_groups.empty() ? 2 : static_cast<int>(m_groups.front().sendMicros.size());
    if (m_groups.size() < static_cast<size_t>(MIN_KEPT))
        return current;
    std::vector<double> gaps;
    bool kernel = true;
    for (const GroupTiming& group : m_groups)
    {
        gaps.push_back(static_cast<double>(group.Dispersion()) / (current - 1));
        kernel = kernel && group.kernelReceive;
    }
    const double gap = Median(gaps);
    const double wanted = static_cast<double>(RESOLUTIONS_PER_GROUP * ResolutionOf(kernel));
    if (gap * (current - 1) >= wanted)
    {
        // Even the cleanest groups disagree: jitter, which longer groups average out. One
        // pair that cross traffic stretched among three kept ones must not send the run to
        // bulks, which cross traffic slips into: here the spread sets one of three aside.
        const DispersionEstimate estimate = EstimateWith(false);
        if (estimate.groups >= NOISY_AFTER_GROUPS && estimate.halfWidthPercent > NOISY_PERCENT)
            return MAX_GROUP_PACKETS;
        return current;
    }
    if (gap <= 0)
        return MAX_GROUP_PACKETS;
    return std::min(MAX_GROUP_PACKETS, 1 + static_cast<int>(std::ceil(wanted / gap)));
}

int MinGroupsToStop(int groupPackets)
{
    const int gaps = std::max(1, groupPackets - 1);
    return std::max(MIN_BULKS_TO_STOP, (MIN_GAPS_TO_STOP + gaps - 1) / gaps);
}

StopReason CheckStop(const DispersionEstimate& estimate, int probesSent, int nextGroupPackets,
                     DWORD elapsedMs, const CapacityOptions& options)
{
    if (estimate.valid && estimate.groups >= MinGroupsToStop(estimate.groupPackets) &&
        estimate.halfWidthPercent >= 0 && estimate.halfWidthPercent <= options.targetPercent)
        return StopReason::Precise;
    if (elapsedMs >= options.budgetSeconds * 1000)
        return StopReason::TimeBudget;
    if (probesSent + nextGroupPackets > options.budgetProbes)
        return StopReason::ProbeBudget;
    return StopReason::None;
}

const char* StopReasonName(StopReason reason)
{
    // In the order of the enumeration.
    static constexpr const char* NAMES[] = {"none",        "precise", "probe_budget",
                                            "time_budget", "stopped", "failed"};
    static_assert(std::size(NAMES) == static_cast<size_t>(StopReason::Failed) + 1,
                  "a name for every reason");
    const auto index = static_cast<size_t>(reason);
    return index < std::size(NAMES) ? NAMES[index] : NAMES[0];
}

void CRateLimitDetector::Record(int sent, int answered)
{
    m_sent += sent;
    m_answered += answered;
    if (m_sent < WINDOW_PROBES)
        return;
    const double loss = 1.0 - static_cast<double>(m_answered) / m_sent;
    m_sent = 0;
    m_answered = 0;
    EndWindow(loss);
}

void CRateLimitDetector::EndWindow(double loss)
{
    switch (m_state)
    {
    case State::Watching:
        if (loss < HIGH_LOSS || m_pauseMs >= MAX_PAUSE_MS)
            return;
        m_lossBefore = loss;
        m_pauseBefore = m_pauseMs;
        m_pauseMs = m_pauseMs == 0 ? FIRST_PAUSE_MS : 2 * m_pauseMs;
        m_state = State::Testing;
        return;
    case State::Testing:
        if (loss <= m_lossBefore * EASED_SHARE)
        {
            m_limited = true;
            m_state = State::Watching;
            return;
        }
        if (loss >= HIGH_LOSS && m_pauseMs < MAX_PAUSE_MS)
        {
            m_pauseMs = std::min(MAX_PAUSE_MS, 2 * m_pauseMs);
            return;
        }
        // Slower did not help: the losses are the path's own.
        m_pauseMs = m_pauseBefore;
        m_state = State::Settled;
        return;
    case State::Settled:
        return;
    }
}

SweepEstimate FitSweep(const std::vector<SweepPoint>& points)
{
    SweepEstimate estimate;
    estimate.sizes = static_cast<int>(points.size());
    if (points.size() < 3)
        return estimate;
    const double n = static_cast<double>(points.size());
    double meanX = 0;
    double meanY = 0;
    for (const SweepPoint& point : points)
    {
        meanX += point.datagramBytes / n;
        meanY += static_cast<double>(point.minimumMicros) / n;
    }
    double sxx = 0;
    double sxy = 0;
    for (const SweepPoint& point : points)
    {
        sxx += (point.datagramBytes - meanX) * (point.datagramBytes - meanX);
        sxy += (point.datagramBytes - meanX) * (static_cast<double>(point.minimumMicros) - meanY);
    }
    if (sxx <= 0)
        return estimate;
    const double slope = sxy / sxx; // microseconds per byte
    if (slope <= 0)
        return estimate;
    double residuals = 0;
    for (const SweepPoint& point : points)
    {
        const double fitted = meanY + slope * (point.datagramBytes - meanX);
        const double off = static_cast<double>(point.minimumMicros) - fitted;
        residuals += off * off;
    }
    const double slopeError = std::sqrt(residuals / (n - 2) / sxx);
    estimate.valid = true;
    estimate.kbps = 2 * 8 / slope * 1000;
    // Never narrower than a microsecond over the whole sweep.
    const double span = (points.back().datagramBytes - points.front().datagramBytes) * slope;
    estimate.halfWidthPercent =
        100 * std::max(2 * slopeError / slope, span > 0 ? 1 / std::abs(span) : 1.0);
    return estimate;
}

bool Disagree(const DispersionEstimate& groups, const SweepEstimate& sweep)
{
    if (!groups.valid || !sweep.valid || groups.halfWidthPercent < 0)
        return false;
    const double reach =
        groups.kbps * groups.halfWidthPercent / 100 + sweep.kbps * sweep.halfWidthPercent / 100;
    return std::abs(groups.kbps - sweep.kbps) > reach;
}

int CapacityRunResult::Answered() const
{
    return static_cast<int>(std::count_if(probes.begin(), probes.end(),
                                          [](const ModeProbe& probe) { return probe.answered; }));
}

std::string CapacityModeLine(const CapacityRunResult& result)
{
    const std::string tail =
        FormatText("%d probes in %.1f s", result.Sent(), result.elapsedMs / 1000.0);
    if (!result.Measured())
        return std::string(CAPACITY_LINE_PREFIX) + NOTHING_MEASURED + ", " + tail;
    return CAPACITY_LINE_PREFIX +
           RateWithSpread(result.estimate.kbps, result.estimate.halfWidthPercent) + ", " + tail;
}

std::vector<std::string> CapacityModeNotes(const CapacityRunResult& result)
{
    std::vector<std::string> notes;
    if (Disagree(result.estimate, result.sweep))
        notes.push_back("Size sweep disagrees: " +
                        RateWithSpread(result.sweep.kbps, result.sweep.halfWidthPercent) +
                        " from the minimum round trip against size");
    if (result.rateLimited)
        notes.push_back(FormatText("Echo replies are rate-limited: slowed to one group every %u ms",
                                   static_cast<unsigned>(result.pauseMs)));
    if (result.Measured() && !result.estimate.kernelTimed)
        notes.push_back("Timed in user space: the kernel gave no receive stamps");
    return notes;
}

std::string ProgressText(const CapacityProgress& progress)
{
    if (!progress.estimate.valid)
        return FormatText("%d probes, no estimate yet", progress.probesSent);
    return FormatText("%d probes, %s %s", progress.probesSent,
                      FormatRate(progress.estimate.kbps).c_str(),
                      SpreadText(progress.estimate.halfWidthPercent).c_str());
}

struct CCapacityMode::Outstanding
{
    std::vector<std::uint8_t> packet;
    size_t probe = 0; // index in the result's probes
    std::int64_t sendMicros = 0;
    std::int64_t receiveMicros = -1;
    bool kernelSend = false;
    bool kernelReceive = false;
};

std::int64_t CCapacityMode::Now() const
{
    return static_cast<std::int64_t>(GetTickCount()) * 1000;
}

void CCapacityMode::TakeTime(bool stamped, const PacketStamp& stamp, std::int64_t* micros,
                             bool* kernel) const
{
    *micros = stamped ? stamp.micros : Now();
    *kernel = stamped && stamp.source == StampSource::Kernel;
}

void CCapacityMode::SendGroup(SOCKET sock, const sockaddr_in& dest, int packets, int dataBytes,
                              int group, std::vector<Outstanding>* flying,
                              CapacityRunResult* result)
{
    // All packets are built first, so that nothing but the send calls separate them.
    flying->clear();
    for (int i = 0; i < packets; ++i)
    {
        Outstanding probe;
        probe.packet = BuildModeProbe(dataBytes, m_identifier, m_sequence++);
        flying->push_back(std::move(probe));
    }
    for (Outstanding& probe : *flying)
    {
        ModeProbe record;
        record.dataBytes = dataBytes;
        record.group = group;
        const int sent = ws::sendto(sock, reinterpret_cast<const char*>(probe.packet.data()),
                                    static_cast<int>(probe.packet.size()), 0, &dest, sizeof dest);
        PacketStamp stamp;
        TakeTime(ws::LastSendTime(sock, &stamp), stamp, &probe.sendMicros, &probe.kernelSend);
        if (m_startMicros < 0)
            m_startMicros = probe.sendMicros;
        record.sentMicros = probe.sendMicros - m_startMicros;
        if (sent == SOCKET_ERROR)
        {
            result->errors.push_back(FormatText("sendto() - WSAError: %ld", ws::WSAGetLastError()));
            // Never answered: it stays lost.
            probe.packet.clear();
        }
        probe.probe = result->probes.size();
        result->probes.push_back(record);
    }
}

bool CCapacityMode::CollectReplies(SOCKET sock, const sockaddr_in& dest,
                                   std::vector<Outstanding>* flying, DWORD waitMs,
                                   CapacityRunResult* result)
{
    const auto waiting = [flying]()
    {
        return std::count_if(flying->begin(), flying->end(),
                             [](const Outstanding& probe)
                             { return !probe.packet.empty() && probe.receiveMicros < 0; });
    };
    const DWORD started = GetTickCount();
    while (waiting() > 0)
    {
        const DWORD waited = GetTickCount() - started;
        if (waited >= waitMs || m_stop.IsRaised())
            return true;
        const DWORD left = waitMs - waited;
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(left / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
        const int ready = ws::select(sock, &timeout, &m_stop);
        if (ready == SOCKET_ERROR)
        {
            result->errors.push_back(FormatText("select() - WSAError: %ld", ws::WSAGetLastError()));
            return false;
        }
        if (ready == 0)
            return true;

        std::uint8_t buffer[RECEIVE_BUFFER_BYTES] = {};
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int length = ws::recvfrom(sock, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                                        &from, &fromLength);
        if (length == SOCKET_ERROR)
        {
            // Too long for any reply of ours: another program's datagram.
            if (ws::WSAGetLastError() == WSAEMSGSIZE)
                continue;
            result->errors.push_back(
                FormatText("recvfrom() - WSAError: %ld", ws::WSAGetLastError()));
            return true;
        }
        if (from.sin_addr.s_addr != dest.sin_addr.s_addr)
            continue;
        for (Outstanding& probe : *flying)
        {
            if (probe.packet.empty() || probe.receiveMicros >= 0)
                continue;
            const ParsedReply reply = ParseReply(buffer, length, probe.packet.data(),
                                                 static_cast<int>(probe.packet.size()));
            if (reply.verdict != ReplyVerdict::Ours)
                continue;
            PacketStamp stamp;
            TakeTime(ws::LastReceiveTime(sock, &stamp), stamp, &probe.receiveMicros,
                     &probe.kernelReceive);
            ModeProbe& record = result->probes[probe.probe];
            record.answered = true;
            record.ttl = reply.ttl;
            record.roundTripMicros = probe.receiveMicros - probe.sendMicros;
            record.kernelTimed = probe.kernelSend && probe.kernelReceive;
            break;
        }
    }
    return true;
}

CapacityRunResult CCapacityMode::Run(const char* hostName, const CapacityOptions& options,
                                     const ProgressSink& progress)
{
    CapacityRunResult result;
    result.host = hostName;
    if (m_stop.IsRaised())
    {
        result.stop = StopReason::Stopped;
        return result;
    }
    const SOCKET sock = ws::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (sock == INVALID_SOCKET)
    {
        const long error = ws::WSAGetLastError();
        result.errors.push_back(FormatText("socket() - WSAError: %ld", error));
        if (error == WSAEACCES)
            result.errors.push_back(NO_ICMP_PERMISSION_HINT);
        result.stop = StopReason::Failed;
        return result;
    }
    in_addr address{};
    if (!ws::gethostbyname(hostName, &address))
    {
        // Bursts are sent on an IPv4 socket only; a host that has nothing but IPv6 addresses
        // is there all the same, and the message must not say otherwise.
        SocketAddress ipv6{};
        const bool onlyIpv6 = ws::ResolveHost(hostName, AF_INET6, &ipv6);
        result.errors.push_back(
            onlyIpv6
                ? FormatText("Capacity mode measures IPv4 hosts only; %s has IPv6 addresses only",
                             hostName)
                : FormatText("Host not found: %s", hostName));
        result.stop = StopReason::Failed;
        ws::closesocket(sock);
        return result;
    }
    result.address = static_cast<const char*>(ws::inet_ntoa(address));
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = address;

    // One identifier for the run from the process's counter; the sequence numbers are the
    // run's own and may go round, since the identifier sets them apart from other runs.
    m_identifier = TakeCounter(g_nextId);
    m_sequence = static_cast<std::uint16_t>(g_nextSeq);
    m_startMicros = -1;

    CDispersionFilter filter;
    CRateLimitDetector detector;
    std::vector<std::int64_t> sweepMinimum(SWEEP_SIZES, -1);
    int groupPackets = 2;
    int group = 0;
    DWORD waitMs = FIRST_WAIT_MS;
    std::int64_t longestRoundTrip = 0;
    std::vector<Outstanding> flying;
    // Changes only when a group is added.
    DispersionEstimate estimate = filter.Estimate();
    const DWORD started = GetTickCount();
    for (int step = 0;; ++step)
    {
        const bool sweepTurn = options.sweep && step % SWEEP_EVERY == SWEEP_EVERY - 1;
        const int packets = sweepTurn ? 1 : groupPackets;
        result.stop =
            CheckStop(estimate, result.Sent(), packets, GetTickCount() - started, options);
        if (result.stop == StopReason::None && m_stop.IsRaised())
            result.stop = StopReason::Stopped;
        if (result.stop != StopReason::None)
            break;

        const int sweepSize = (step / SWEEP_EVERY) % SWEEP_SIZES;
        const int dataBytes = sweepTurn ? SWEEP_DATA_BYTES[sweepSize] : GROUP_DATA_BYTES;
        SendGroup(sock, dest, packets, dataBytes, sweepTurn ? -1 : group, &flying, &result);
        if (!CollectReplies(sock, dest, &flying, waitMs, &result))
        {
            result.stop = StopReason::Failed;
            break;
        }

        int answered = 0;
        GroupTiming timing;
        timing.datagramBytes = DatagramBytes(dataBytes);
        for (const Outstanding& probe : flying)
        {
            timing.sendMicros.push_back(probe.sendMicros);
            timing.receiveMicros.push_back(probe.receiveMicros);
            if (probe.receiveMicros < 0)
                continue;
            ++answered;
            timing.kernelReceive = timing.kernelReceive && probe.kernelReceive;
            longestRoundTrip = std::max(longestRoundTrip, probe.receiveMicros - probe.sendMicros);
        }
        if (sweepTurn)
        {
            const std::int64_t roundTrip = timing.receiveMicros[0] - timing.sendMicros[0];
            std::int64_t& minimum = sweepMinimum[static_cast<size_t>(sweepSize)];
            if (answered == 1 && (minimum < 0 || roundTrip < minimum))
                minimum = roundTrip;
        }
        else
        {
            filter.Add(timing);
            estimate = filter.Estimate();
            ++group;
            // Only ever larger: groups of one size collect until the estimate is done.
            const int suggested = filter.SuggestedGroupPackets();
            if (suggested > groupPackets)
                groupPackets = suggested;
        }
        detector.Record(packets, answered);
        waitMs = std::clamp<DWORD>(static_cast<DWORD>(3 * longestRoundTrip / 1000) + 50,
                                   MIN_WAIT_MS, MAX_WAIT_MS);
        if (progress)
            progress(CapacityProgress{result.Sent(), estimate});
        if (detector.PauseMs() > 0)
            SleepUnlessStopped(detector.PauseMs(), &m_stop);
    }
    result.elapsedMs = GetTickCount() - started;
    result.estimate = estimate;
    std::vector<SweepPoint> points;
    for (int size = 0; size < SWEEP_SIZES; ++size)
        if (sweepMinimum[static_cast<size_t>(size)] >= 0)
            points.push_back(
                {DatagramBytes(SWEEP_DATA_BYTES[size]), sweepMinimum[static_cast<size_t>(size)]});
    result.sweep = FitSweep(points);
    result.rateLimited = detector.Limited();
    result.pauseMs = detector.PauseMs();
    if (ws::closesocket(sock) == SOCKET_ERROR)
        result.errors.push_back(FormatText("closesocket() - WSAError: %ld", ws::WSAGetLastError()));
    return result;
}

std::string CapacityRunJson(const CapacityRunResult& result)
{
    CJsonWriter json;
    json.BeginObject();
    WriteReportHead(json, result.host, result.address, "capacity");
    json.Key("probes");
    json.BeginArray();
    for (const ModeProbe& probe : result.probes)
    {
        json.BeginObject();
        json.Key("size_bytes");
        json.Integer(probe.dataBytes);
        WriteIntegerOrNull(json, "group", probe.group >= 0, probe.group);
        json.Key("sent_at_us");
        json.Integer(probe.sentMicros);
        json.Key("answered");
        json.Bool(probe.answered);
        WriteProbeReply(json, probe.answered, probe.roundTripMicros, probe.answered, probe.ttl,
                        probe.kernelTimed);
        json.EndObject();
    }
    json.EndArray();
    WriteProbeCounts(json, result.Sent(), result.Answered());
    json.Key("bandwidth_kbps");
    json.Null();
    json.Key("capacity");
    if (result.Measured())
        WriteDispersion(json, result);
    else
        json.Null();
    json.Key("errors");
    json.BeginArray();
    for (const std::string& error : result.errors)
        json.String(error);
    json.EndArray();
    json.EndObject();
    return json.Text();
}
