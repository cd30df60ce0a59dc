#include "engine/size_check.h"

#include <algorithm>
#include <cmath>

namespace
{
// The check's requests are this share of the load's: far enough apart in size to tell the
// units apart (CompareReplyRates wants 1.5 at least), and still larger than the headers.
constexpr double SIZE_SHARE = 0.25;
constexpr int SMALLEST_DATAGRAM_BYTES = 96;
// Long enough for some tens of replies at a limit of a few hundred a second; the budgets left
// may make it shorter.
constexpr double CHECK_SECONDS = 1;
// Less than this left of the byte budget is too little for a check: it is skipped.
constexpr double LEAST_CHECK_BYTES = 50e3;
constexpr double MS_PER_SECOND = 1000;
constexpr double DEVIATIONS = 2;

// The options of the check after first: smaller requests, the same requests a second, what is
// left of the budgets. False where too little is left.
bool CheckOptions(const LoadRunResult& first, const LoadOptions& options, LoadOptions* check)
{
    *check = options;
    check->datagramBytes =
        std::max(SMALLEST_DATAGRAM_BYTES, static_cast<int>(first.datagramBytes * SIZE_SHARE));
    check->paceBitsPerSecond =
        first.sentBitsPerSecond * check->datagramBytes / std::max(1, first.datagramBytes);
    check->maxBytes = options.maxBytes - first.sentBytes;
    check->maxSeconds =
        std::min(CHECK_SECONDS, options.maxSeconds - first.elapsedMs / MS_PER_SECOND);
    check->precedingBytes = 0;
    check->precedingSeconds = 0;
    return check->maxBytes >= LEAST_CHECK_BYTES && check->maxSeconds > 0 &&
           check->paceBitsPerSecond > 0;
}

// The check's held rate: the step's where its bucket had refilled enough to show one, else the
// whole load's.
ReplyRate HeldRate(const LoadRunResult& check)
{
    if (!check.shaping.steps.empty())
        return check.shaping.steps.front().replyRate;
    return WholeLoadReplyRate(check);
}
} // namespace

ReplyRate WholeLoadReplyRate(const LoadRunResult& load)
{
    ReplyRate rate;
    rate.datagramBytes = load.datagramBytes;
    rate.replies = load.answered;
    rate.lossShare = load.sent > 0 ? 1 - static_cast<double>(load.answered) / load.sent : 0;
    if (load.replyRates.size() < 2 || load.answered == 0 || load.datagramBytes <= 0)
        return rate;
    // The stretches of the series are of equal width and end with the last reply.
    const double width = load.replyRates[1].seconds - load.replyRates[0].seconds;
    const double seconds = width * static_cast<double>(load.replyRates.size());
    const double replies = load.answered;
    rate.repliesPerSecond = replies / seconds;
    rate.lowRepliesPerSecond = std::max(0.0, replies - DEVIATIONS * std::sqrt(replies)) / seconds;
    rate.highRepliesPerSecond = (replies + DEVIATIONS * std::sqrt(replies)) / seconds;
    return rate;
}

LoadRunResult LoadWithSizeCheck(CLoadPhase& phase, const char* address, const LoadOptions& options)
{
    LoadRunResult result = phase.Run(address, options);
    LoadOptions checkOptions;
    if (!result.shaping.needsSizeCheck || result.stop == LoadStop::Stopped ||
        !CheckOptions(result, options, &checkOptions))
        return result;
    const LoadRunResult check = phase.Run(address, checkOptions);
    result.sizeCheck.ran = true;
    result.sizeCheck.sent = check.sent;
    result.sizeCheck.sentBytes = check.sentBytes;
    result.sizeCheck.rate = HeldRate(check);
    result.sizeCheck.unit =
        CompareReplyRates(result.shaping.steps.front().replyRate, result.sizeCheck.rate);
    result.sent += check.sent;
    result.answered += check.answered;
    result.sentBytes += check.sentBytes;
    result.elapsedMs += check.elapsedMs;
    if (check.stop == LoadStop::Stopped)
        result.stop = LoadStop::Stopped;
    for (const RunFailure& failure : check.failures)
        result.failures.push_back(failure);
    ShapingStep& step = result.shaping.steps.front();
    step.kind = KindAfterSizeCheck(step.kind, result.sizeCheck.unit);
    result.shaping.needsSizeCheck = result.sizeCheck.unit == LimitUnit::Unclear;
    return result;
}
