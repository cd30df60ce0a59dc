// The load phase against a token-bucket path, two ways: the analysis fed as the tests and the
// benchmark run it (requests at the path's pace until the analysis says stop or a budget ends,
// each record handed over once its reply came or its wait ran out), and the phase itself
// (CLoadPhase, its prober and its feeding) over sockets and a clock that the model answers.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "engine/shaping_analysis.h"
#include "tests/support/scripted_network.h"
#include "tests/support/token_bucket_path.h"

struct ShapingPhaseBudget
{
    double maxBytes = 30e6;
    double maxMicros = 10e6;
    double replyWaitMicros = 100000; // an unanswered request counts as lost this late
    // ... or once a request sent after it has been answered this long ago: replies overtake
    // each other by a far host's jitter at most, not by a whole wait.
    double reorderMicros = 5000;
};

struct ShapingPhaseRun
{
    ShapingResult result;
    ShapingDecision stop = ShapingDecision::KeepGoing; // KeepGoing: a budget ended it
    double sentBytes = 0;
    double sentMicros = 0;
};

ShapingPhaseRun RunShapingPhase(CTokenBucketPath& path, const TokenBucketPathConfig& config,
                                const ShapingOptions& options, const ShapingPhaseBudget& budget);

// A short run at another datagram size right after the phase, at the same rate in bits.
ReplyRate RunSizeCheck(CTokenBucketPath& path, const TokenBucketPathConfig& config,
                       int datagramBytes, double micros);

// What the model says each step should read: the rate our requests left the buckets at while
// that step's bucket held them (from a tenth of its stretch on), and the bytes of ours that
// had passed beyond that rate when the bucket first held one back.
struct StepTruth
{
    double sustainedBitsPerSecond = 0;
    double burstBytes = 0;
    double dryMicros = 0;
};

std::vector<StepTruth> TruthOf(const CTokenBucketPath& path);

// The token-bucket model behind a socket layer and a clock, for the load phase itself
// (CLoadPhase): every request it sends crosses the model, and the model's reply becomes
// readable when the model says, with a kernel stamp of that time. Time moves by what the
// phase's calls cost (a clock read, a wait) and by its waits, in microseconds.
class CTokenBucketNetwork : public CScriptedNetwork
{
public:
    CTokenBucketNetwork(const TokenBucketPathConfig& config, std::uint64_t seed);

    const CTokenBucketPath& Path() const { return m_path; }
    std::int64_t Micros() const { return m_micros; }

    int SendTo(SOCKET s, const char* buffer, int length, int flags, const SocketAddress& to,
               SendKey* key) override;
    int Select(SOCKET s, const timeval* timeout, const CStopSignal* stop) override;
    int RecvFrom(SOCKET s, char* buffer, int length, int flags, SocketAddress* from,
                 PacketStamp* arrival) override;
    bool TransmitStamp(SOCKET s, const SendKey& key, PacketStamp* stamp) override;
    PacketStamp ClockNow() override;
    DWORD Ticks() override { return static_cast<DWORD>(m_micros / 1000); }
    bool SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop) override;

private:
    struct Reply
    {
        std::int64_t arrivalMicros;
        Bytes datagram;
        bool operator>(const Reply& other) const { return arrivalMicros > other.arrivalMicros; }
    };

    CTokenBucketPath m_path;
    std::int64_t m_micros = 1000000;
    std::int64_t m_originMicros = 0;
    std::vector<std::int64_t> m_sendMicros; // by send key
    std::priority_queue<Reply, std::vector<Reply>, std::greater<Reply>> m_replies;
};
