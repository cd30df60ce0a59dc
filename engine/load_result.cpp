#include "engine/load_result.h"

#include <algorithm>

#include "engine/capacity.h"

namespace
{
constexpr double MS_PER_SECOND = 1000;
constexpr double BITS_PER_KBIT = 1000;

std::string BytesText(double bytes)
{
    if (bytes < 1e6)
        return FormatText("%.0f kB", bytes / 1e3);
    return FormatText("%.1f MB", bytes / 1e6);
}

std::string RateText(const RateInterval& rate)
{
    const double kbps = rate.bitsPerSecond / BITS_PER_KBIT;
    const double halfWidth = (rate.highBitsPerSecond - rate.lowBitsPerSecond) / 2;
    const double percent = rate.bitsPerSecond > 0 ? 100 * halfWidth / rate.bitsPerSecond : -1;
    return RateWithSpread(kbps, percent);
}

const char* KindText(ShapingKind kind)
{
    switch (kind)
    {
    case ShapingKind::Shaper:
        return "a shaper: what exceeds its rate waits";
    case ShapingKind::Policer:
        return "a policer: what exceeds its rate is dropped";
    case ShapingKind::ReplyRateLimiter:
        return "the host limits its echo replies a second";
    case ShapingKind::None:
        break;
    }
    return "of an unknown kind";
}

std::string SizeCheckNote(const ReplyRate& first, const SizeCheck& check)
{
    std::string note =
        FormatText("Requests of %d bytes came back %.0f times a second, against %.0f at %d bytes: ",
                   check.rate.datagramBytes, check.rate.repliesPerSecond, first.repliesPerSecond,
                   first.datagramBytes);
    switch (check.unit)
    {
    case LimitUnit::Bits:
        return note + "the limit holds in bytes, a policer";
    case LimitUnit::Replies:
        return note + "the limit holds in replies, the host limits its echo replies a second";
    case LimitUnit::Unclear:
        break;
    }
    return note + "too close to tell a policer from a host that limits its echo replies";
}
} // namespace

const char* LoadStopName(LoadStop stop)
{
    switch (stop)
    {
    case LoadStop::None:
        break;
    case LoadStop::ShiftConfirmed:
        return "shift_confirmed";
    case LoadStop::LossesWithoutShift:
        return "losses_without_shift";
    case LoadStop::ByteBudget:
        return "byte_budget";
    case LoadStop::TimeBudget:
        return "time_budget";
    case LoadStop::Stopped:
        return "stopped";
    case LoadStop::Failed:
        return "failed";
    }
    return "none";
}

std::string LoadLine(const LoadRunResult& result)
{
    const std::string prefix = "Shaping: ";
    if (result.sent == 0)
        return prefix + NOTHING_MEASURED;
    if (!result.shaping.found || result.shaping.steps.empty())
    {
        std::string line = prefix + "none within " + BytesText(result.sentBytes) + " at " +
                           RateOf(result.sentBitsPerSecond / BITS_PER_KBIT, 1) +
                           FormatText(" in %.1f s (%s)", result.elapsedMs / MS_PER_SECOND,
                                      LoadStopName(result.stop));
        if (result.stop == LoadStop::LossesWithoutShift)
            line += ", stopped: requests went unanswered with no shift to explain it";
        return line;
    }
    const ShapingStep& step = result.shaping.steps.front();
    return prefix + "held to " + RateText(step.sustained) + " after " +
           BytesText(result.bucket.bytes) + " at " + RateText(step.peak) + ", " +
           KindText(step.kind);
}

std::vector<std::string> LoadNotes(const LoadRunResult& result)
{
    std::vector<std::string> notes;
    const ShapingResult& shaping = result.shaping;
    for (size_t i = 1; i < shaping.steps.size(); ++i)
        notes.push_back("Then held to " + RateText(shaping.steps[i].sustained) + " after " +
                        BytesText(shaping.steps[i].burst.bytes) + " more");
    if (result.sizeCheck.ran && !shaping.steps.empty())
        notes.push_back(SizeCheckNote(shaping.steps.front().replyRate, result.sizeCheck));
    else if (shaping.needsSizeCheck)
        notes.push_back("A host that limits its echo replies a second would look the same; "
                        "only probes of another size tell the two apart");
    if (result.sent > 0)
        notes.push_back("Echo crosses both directions: this is the slower direction's rate, and "
                        "a shaper faster than the line we send on is out of sight");
    return notes;
}

std::vector<ReplyRateSample> ReplyRateSeries(std::vector<ReplyArrival> arrivals,
                                             std::int64_t startMicros, std::int64_t binMicros)
{
    std::vector<ReplyRateSample> series;
    if (arrivals.empty() || binMicros <= 0)
        return series;
    std::sort(arrivals.begin(), arrivals.end(),
              [](const ReplyArrival& a, const ReplyArrival& b) { return a.micros < b.micros; });
    const double binSeconds = binMicros / 1e6;
    double bytes = 0;
    std::int64_t binEnd = startMicros + binMicros;
    const auto closeBin = [&]
    {
        series.push_back({(binEnd - startMicros - binMicros / 2) / 1e6, bytes * 8 / binSeconds});
        bytes = 0;
        binEnd += binMicros;
    };
    for (const ReplyArrival& arrival : arrivals)
    {
        while (arrival.micros >= binEnd)
            closeBin();
        bytes += arrival.bytes;
    }
    closeBin();
    return series;
}
