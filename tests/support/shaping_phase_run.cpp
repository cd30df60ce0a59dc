#include "tests/support/shaping_phase_run.h"

#include <algorithm>
#include <cmath>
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
