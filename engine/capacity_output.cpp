#include "engine/capacity_output.h"

#include <cmath>

#include "engine/capacity.h"
#include "engine/report_json.h"

namespace
{
constexpr double MS_PER_SECOND = 1000;
constexpr double BITS_PER_KBIT = 1000;

const char* MethodOf(const DispersionEstimate& estimate)
{
    return estimate.groupPackets == PAIR_PACKETS ? "packet_pairs" : "packet_bulks";
}

const char* ClaimName(CapacityClaim claim)
{
    switch (claim)
    {
    case CapacityClaim::NoFigure:
        break;
    case CapacityClaim::Figure:
        return "figure";
    case CapacityClaim::Unsteady:
        return "unsteady";
    case CapacityClaim::LowerBound:
        return "lower_bound";
    }
    return "no_figure";
}

Json SweepJson(const CapacityRunResult& result)
{
    if (!result.sweep.valid)
        return nullptr;
    Json sweep;
    sweep["bits_per_second"] = result.sweep.kbps * BITS_PER_KBIT;
    sweep["interval_percent"] = result.sweep.halfWidthPercent;
    sweep["sizes"] = result.sweep.sizes;
    sweep["disagrees"] = Disagree(result.estimate, result.sweep);
    return sweep;
}

Json DispersionJson(const CapacityRunResult& result)
{
    if (!result.Measured())
        return nullptr;
    const DispersionEstimate& estimate = result.estimate;
    Json capacity = CapacityFigure(estimate.kbps, estimate.halfWidthPercent, MethodOf(estimate));
    capacity["claim"] = ClaimName(estimate.claim);
    capacity["low_bits_per_second"] = estimate.lowKbps * BITS_PER_KBIT;
    capacity["high_bits_per_second"] =
        std::isfinite(estimate.highKbps) ? Json(estimate.highKbps * BITS_PER_KBIT) : Json(nullptr);
    capacity["group_packets"] = estimate.groupPackets;
    capacity["group_datagram_bytes"] = result.groupDatagramBytes;
    capacity["groups"] = estimate.groups;
    capacity["groups_kept"] = estimate.kept;
    capacity["kernel_timed"] = estimate.kernelTimed;
    capacity["stop"] = StopReasonName(result.stop);
    capacity["probes"] = result.Sent();
    capacity["seconds"] = result.elapsedMs / MS_PER_SECOND;
    capacity["rate_limited"] = result.rateLimited;
    capacity["pause_ms"] = result.pauseMs;
    capacity["sweep"] = SweepJson(result);
    return capacity;
}

Json ProbeJson(const ModeProbe& probe)
{
    Json written;
    written["size_bytes"] = probe.dataBytes;
    written["group"] = IntegerOrNull(probe.group >= 0, probe.group);
    written["sent_at_us"] = probe.sentMicros;
    written["answered"] = probe.answered;
    written["rtt_us"] = IntegerOrNull(probe.answered, probe.roundTripMicros);
    written["ttl"] = IntegerOrNull(probe.answered, probe.ttl);
    written["kernel_timed"] = probe.kernelTimed;
    return written;
}
} // namespace

std::string CapacityFigureText(const DispersionEstimate& estimate)
{
    switch (estimate.claim)
    {
    case CapacityClaim::NoFigure:
        break;
    case CapacityClaim::Figure:
        return RateWithSpread(estimate.kbps, estimate.halfWidthPercent);
    case CapacityClaim::Unsteady:
        return "unsteady: between " + RateRange(estimate.lowKbps, estimate.highKbps);
    case CapacityClaim::LowerBound:
        return "above " + RateBound(estimate.lowKbps);
    }
    return NOTHING_MEASURED;
}

std::string CapacityModeLine(const CapacityRunResult& result)
{
    const std::string tail =
        FormatText("%d probes in %.1f s", result.Sent(), result.elapsedMs / MS_PER_SECOND);
    if (!result.Measured())
        return std::string(CAPACITY_LINE_PREFIX) + NOTHING_MEASURED + ", " + tail;
    return CAPACITY_LINE_PREFIX + CapacityFigureText(result.estimate) + ", " + tail;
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
    if (result.backToBackUnanswered)
        notes.push_back(BACK_TO_BACK_UNANSWERED_NOTE);
    if (result.Measured() && !result.estimate.kernelTimed)
        notes.push_back("Timed in user space: the kernel gave no receive stamps");
    return notes;
}

std::string ProgressText(const CapacityProgress& progress)
{
    if (progress.estimate.claim == CapacityClaim::NoFigure)
        return FormatText("%d probes, no estimate yet", progress.probesSent);
    return FormatText("%d probes, %s", progress.probesSent,
                      CapacityFigureText(progress.estimate).c_str());
}

std::string CapacityRunJson(const CapacityRunResult& result)
{
    Json json = JsonHead(result.host, result.address, result.family, "capacity", result.startedAt);
    json["probes"] = Json::array();
    for (const ModeProbe& probe : result.probes)
        json["probes"].push_back(ProbeJson(probe));
    json["sent"] = result.Sent();
    json["answered"] = result.Answered();
    json["losses"] = result.Sent() - result.Answered();
    json["bandwidth_kbps"] = nullptr;
    json["capacity"] = DispersionJson(result);
    json["errors"] = result.errors;
    // Here as well as in the capacity: a run stopped before its first figure has no capacity.
    json["stop"] = StopReasonName(result.stop);
    return JsonText(json);
}
