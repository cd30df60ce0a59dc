#include "engine/available_result.h"

#include <algorithm>

#include "engine/capacity.h"

namespace
{
// A train that left this much slower than asked is worth a note: the host could not keep
// the pace, and the rates the search named are above what was sent.
constexpr double SLOW_SEND_SHARE = 0.9;
constexpr double MS_PER_SECOND = 1000;
constexpr double BITS_PER_KBIT = 1000;
const std::string LINE_PREFIX = "Available bandwidth (round trip): ";

std::string BytesText(double bytes)
{
    if (bytes < 1e6)
        return FormatText("%.0f kB", bytes / 1e3);
    return FormatText("%.1f MB", bytes / 1e6);
}

// "42–47 Mbit/s": both ends in the upper one's unit, rounded outwards.
std::string RangeText(double lowBitsPerSecond, double highBitsPerSecond)
{
    const double lowKbps = lowBitsPerSecond / BITS_PER_KBIT;
    const double highKbps = highBitsPerSecond / BITS_PER_KBIT;
    const RateUnit unit = UnitFor(highKbps, 2);
    return RateNumber(lowKbps, unit, 2, Rounding::Down) + "\u2013" +
           RateNumber(highKbps, unit, 2, Rounding::Up) + " " + UnitName(unit);
}

std::string RateText(double bitsPerSecond)
{
    return RateOf(bitsPerSecond / BITS_PER_KBIT, -1);
}

// "24 trains, 5.1 MB in 3.9 s"
std::string CostText(const AvailableRunResult& result)
{
    return FormatText("%zu train%s, ", result.trains.size(), result.trains.size() == 1 ? "" : "s") +
           BytesText(result.sentBytes) + FormatText(" in %.1f s", result.elapsedMs / MS_PER_SECOND);
}

bool BudgetEnded(AvailableStop stop)
{
    return stop == AvailableStop::ByteBudget || stop == AvailableStop::TimeBudget;
}
} // namespace

const char* AvailableStopName(AvailableStop stop)
{
    switch (stop)
    {
    case AvailableStop::None:
        break;
    case AvailableStop::SearchDone:
        return "search_done";
    case AvailableStop::ByteBudget:
        return "byte_budget";
    case AvailableStop::TimeBudget:
        return "time_budget";
    case AvailableStop::Unanswered:
        return "unanswered";
    case AvailableStop::Stopped:
        return "stopped";
    case AvailableStop::NoCapacity:
        return "no_capacity";
    case AvailableStop::Failed:
        return "failed";
    }
    return "none";
}

std::string AvailableLine(const AvailableRunResult& result)
{
    if (result.stop == AvailableStop::Stopped)
        return LINE_PREFIX + "stopped after " + CostText(result);
    if (!result.Measured())
        return LINE_PREFIX + NOTHING_MEASURED + " (" + AvailableStopName(result.stop) + ")";
    const AvailableResult& a = result.available;
    const std::string of = " of " + RateText(result.capacityBitsPerSecond) + ", ";
    switch (a.claim)
    {
    case AvailableClaim::Range:
        return LINE_PREFIX + RangeText(a.lowBitsPerSecond, a.highBitsPerSecond) + of +
               CostText(result);
    case AvailableClaim::NoQueueUpTo:
        return LINE_PREFIX + "no queue built up to " + RateText(a.highBitsPerSecond) + ", " +
               CostText(result);
    case AvailableClaim::Unsteady:
        // A search the budget cut short is as wide as it got, not proof of unsteady traffic.
        return LINE_PREFIX + (BudgetEnded(result.stop) ? "between " : "unsteady: between ") +
               RateRange(a.lowBitsPerSecond / BITS_PER_KBIT, a.highBitsPerSecond / BITS_PER_KBIT) +
               of + CostText(result);
    case AvailableClaim::Searching:
        break;
    }
    return LINE_PREFIX + NOTHING_MEASURED;
}

std::vector<std::string> AvailableNotes(const AvailableRunResult& result)
{
    std::vector<std::string> notes;
    if (!result.Measured())
        return notes;
    if (BudgetEnded(result.stop))
        notes.push_back(std::string("The ") +
                        (result.stop == AvailableStop::ByteBudget ? "byte" : "time") +
                        " budget ended the search before it reached its resolution");
    if (result.stop == AvailableStop::Unanswered)
        notes.push_back("Whole trains went unanswered: the search ended there");
    if (result.available.claim == AvailableClaim::Unsteady && !BudgetEnded(result.stop))
        notes.push_back("The cross traffic moved too much between the trains for one range");
    if (result.maxGapFactor > 1)
        notes.push_back(FormatText("Its trains filled the queue to losses: it spaced them out "
                                   "up to %d times",
                                   result.maxGapFactor));
    double slowest = 1;
    for (const AvailableTrain& train : result.trains)
        if (train.askedBitsPerSecond > 0 && train.sentBitsPerSecond > 0)
            slowest = std::min(slowest, train.sentBitsPerSecond / train.askedBitsPerSecond);
    if (slowest < SLOW_SEND_SHARE)
        notes.push_back(FormatText("Some trains left %.0f %% slower than asked: this host could "
                                   "not keep their pace",
                                   100 * (1 - slowest)));
    notes.push_back("Echo crosses both directions: this is the lower of the two directions' "
                    "available rates, at the same rate");
    return notes;
}
