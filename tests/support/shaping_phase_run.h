// The load phase as the tests and the benchmark run it against a token-bucket path: requests
// at the path's pace until the analysis says stop or a budget ends, each record handed over
// once its reply came or its wait ran out, as the prober would.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/shaping_analysis.h"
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
