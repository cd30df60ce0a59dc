#include "tests/support/shaping_phase_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

namespace
{
EchoRecord RecordOf(const ModelEcho& echo)
{
    EchoRecord record;
    record.sendMicros = echo.sendMicros;
    record.datagramBytes = echo.datagramBytes;
    record.answered = echo.answered;
    record.replyMicros = echo.replyMicros;
    return record;
}

// Whether the oldest pending record is settled by a time: its reply came, or its wait ran
// out, or a request sent after it was answered a reorder margin ago (the far host answered
// later requests, so this one is not coming). The phase hands records over in the order their
// requests left, so a lost one holds the rest back until it is settled.
bool FrontSettledBy(const std::deque<ModelEcho>& pending, double micros,
                    const ShapingPhaseBudget& budget)
{
    const ModelEcho& front = pending.front();
    if (front.answered)
        return front.replyMicros <= micros;
    if (front.sendMicros + budget.replyWaitMicros <= micros)
        return true;
    for (const ModelEcho& later : pending)
        if (later.answered && later.replyMicros + budget.reorderMicros <= micros)
            return true;
    return false;
}
} // namespace

ShapingPhaseRun RunShapingPhase(CTokenBucketPath& path, const TokenBucketPathConfig& config,
                                const ShapingOptions& options, const ShapingPhaseBudget& budget)
{
    CShapingAnalysis analysis(static_cast<std::int64_t>(std::llround(config.sendGapMicros)),
                              options);
    ShapingPhaseRun run;
    std::deque<ModelEcho> pending;
    int bins = 0;
    double now = 0;
    while (run.sentBytes + config.datagramBytes <= budget.maxBytes && now < budget.maxMicros)
    {
        const ModelEcho echo = path.SendNext();
        now = static_cast<double>(echo.sendMicros);
        run.sentBytes += echo.datagramBytes;
        pending.push_back(echo);
        while (!pending.empty() && FrontSettledBy(pending, now, budget))
        {
            analysis.Add(RecordOf(pending.front()));
            pending.pop_front();
        }
        if (analysis.ClosedBins() != bins)
        {
            bins = analysis.ClosedBins();
            run.stop = analysis.Decide(run.sentBytes);
            if (run.stop != ShapingDecision::KeepGoing)
                break;
        }
    }
    run.sentMicros = now + config.sendGapMicros;
    // The phase waits for the replies still on their way before it reads the result.
    for (const ModelEcho& echo : pending)
        analysis.Add(RecordOf(echo));
    analysis.Finish();
    run.result = analysis.Result();
    return run;
}

ReplyRate RunSizeCheck(CTokenBucketPath& path, const TokenBucketPathConfig& config,
                       int datagramBytes, double micros)
{
    const double gap = config.sendGapMicros * datagramBytes / config.datagramBytes;
    std::vector<EchoRecord> records;
    for (double sent = 0; sent < micros; sent += gap)
        records.push_back(RecordOf(path.SendNext(datagramBytes, gap)));
    return MeasureReplyRate(records);
}

std::vector<StepTruth> TruthOf(const CTokenBucketPath& path)
{
    std::vector<double> dry;
    for (const BucketTruth& bucket : path.Truth())
        if (bucket.ranDry)
            dry.push_back(bucket.dryMicros);
    std::sort(dry.begin(), dry.end());
    std::vector<StepTruth> steps;
    for (size_t i = 0; i < dry.size(); ++i)
    {
        const double to = i + 1 < dry.size() ? dry[i + 1] : path.LastPassMicros();
        StepTruth step;
        step.dryMicros = dry[i];
        step.sustainedBitsPerSecond = path.OursPassedRate(dry[i] + (to - dry[i]) / 10, to);
        step.burstBytes = path.OursPassedBefore(dry[i]) -
                          step.sustainedBitsPerSecond / 8 * (dry[i] - path.FirstPassMicros()) / 1e6;
        steps.push_back(step);
    }
    return steps;
}

namespace
{
// What a call into the system costs the caller: a clock read, and a send or a wait.
constexpr std::int64_t CLOCK_READ_MICROS = 1;
constexpr std::int64_t CALL_MICROS = 2;
} // namespace

CTokenBucketNetwork::CTokenBucketNetwork(const TokenBucketPathConfig& config, std::uint64_t seed)
    : m_path(config, seed)
{
}

int CTokenBucketNetwork::SendTo(SOCKET s, const char* buffer, int length, int flags,
                                const SocketAddress& to, SendKey* key)
{
    m_micros += CALL_MICROS;
    const int given = CScriptedNetwork::SendTo(s, buffer, length, flags, to, key);
    if (given == SOCKET_ERROR)
        return given;
    const Bytes request(buffer, buffer + length);
    sent.clear(); // only the request in hand makes its reply; a long phase sends thousands
    if (key != nullptr)
    {
        key->number = static_cast<std::uint32_t>(m_sendMicros.size());
        key->recorded = true;
    }
    if (m_sendMicros.empty())
        m_originMicros = m_micros;
    m_sendMicros.push_back(m_micros);
    // The model's time starts at the first send.
    const ModelEcho echo = m_path.SendAt(static_cast<double>(m_micros - m_originMicros),
                                         length + static_cast<int>(IpHeaderBytes()));
    if (echo.answered)
        m_replies.push(Reply{m_originMicros + echo.replyMicros, EchoReply()(request)});
    return given;
}

int CTokenBucketNetwork::Select(SOCKET, const timeval* timeout, const CStopSignal* stop)
{
    m_micros += CALL_MICROS;
    if (stop != nullptr && stop->IsRaised())
        return 0;
    const std::int64_t until =
        m_micros + static_cast<std::int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    if (!m_replies.empty() && m_replies.top().arrivalMicros <= until)
    {
        m_micros = std::max(m_micros, m_replies.top().arrivalMicros);
        return 1;
    }
    m_micros = until;
    return 0;
}

int CTokenBucketNetwork::RecvFrom(SOCKET, char* buffer, int length, int, SocketAddress* from,
                                  PacketStamp* arrival)
{
    m_micros += CALL_MICROS;
    if (m_replies.empty() || m_replies.top().arrivalMicros > m_micros)
    {
        ws::WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    const Reply reply = m_replies.top();
    m_replies.pop();
    if (arrival != nullptr)
        *arrival = PacketStamp{reply.arrivalMicros, StampSource::Kernel};
    if (from != nullptr)
        *from = MakeSocketAddress(hostAddress);
    const int copied = std::min<int>(length, static_cast<int>(reply.datagram.size()));
    std::memcpy(buffer, reply.datagram.data(), static_cast<size_t>(copied));
    return copied;
}

bool CTokenBucketNetwork::TransmitStamp(SOCKET, const SendKey& key, PacketStamp* stamp)
{
    if (!key.recorded || key.number >= m_sendMicros.size())
        return false;
    *stamp = PacketStamp{m_sendMicros[key.number], StampSource::Kernel};
    return true;
}

PacketStamp CTokenBucketNetwork::ClockNow()
{
    m_micros += CLOCK_READ_MICROS;
    return PacketStamp{m_micros, StampSource::UserSpace};
}

bool CTokenBucketNetwork::SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop)
{
    if (stop != nullptr && stop->IsRaised())
        return false;
    m_micros += static_cast<std::int64_t>(milliseconds) * 1000;
    return true;
}
