#include "engine/capacity_output.h"

#include <cmath>

#include "engine/capacity.h"
#include "engine/capacity_phase.h"
#include "engine/icmp_error_name.h"
#include "engine/report_json.h"

namespace
{
constexpr double MS_PER_SECOND = 1000;
constexpr double BITS_PER_KBIT = 1000;

const char* MethodOf(const DispersionEstimate& estimate)
{
    return estimate.groupPackets == PAIR_PACKETS ? "packet_pairs" : "packet_bulks";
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

NLOHMANN_JSON_SERIALIZE_ENUM(CapacityClaim, {{CapacityClaim::NoFigure, nullptr},
                                             {CapacityClaim::Figure, "figure"},
                                             {CapacityClaim::Unsteady, "unsteady"},
                                             {CapacityClaim::LowerBound, "lower_bound"}})

Json CapacityFigureJson(const CapacityRunResult& run, const Json* otherDirection)
{
    const DispersionEstimate& estimate = run.estimate;
    if (!run.Ran() || estimate.claim == CapacityClaim::NoFigure)
        return nullptr;
    const bool bound = estimate.claim == CapacityClaim::LowerBound;
    Json json =
        CapacityFigure(bound ? estimate.lowKbps : estimate.kbps,
                       estimate.claim == CapacityClaim::Figure ? estimate.halfWidthPercent : -1,
                       MethodOf(estimate));
    json["claim"] = estimate.claim;
    json["low_bits_per_second"] = estimate.lowKbps * BITS_PER_KBIT;
    json["high_bits_per_second"] = bound || !std::isfinite(estimate.highKbps)
                                       ? Json(nullptr)
                                       : Json(estimate.highKbps * BITS_PER_KBIT);
    if (otherDirection != nullptr)
        json["other_direction_bits_per_second"] = *otherDirection;
    json["group_packets"] = estimate.groupPackets;
    json["group_datagram_bytes"] = run.groupDatagramBytes;
    json["groups"] = estimate.groups;
    json["groups_kept"] = estimate.kept;
    json["kernel_timed"] = estimate.kernelTimed;
    json["probes"] = run.Sent();
    json["answered"] = run.Answered();
    json["seconds"] = run.elapsedMs / MS_PER_SECOND;
    json["stop"] = StopReasonName(run.stop);
    json["rate_limited"] = run.rateLimited;
    json["pause_ms"] = run.pauseMs;
    return json;
}

Json IcmpErrorsJson(const std::vector<RunFailure>& failures)
{
    Json errors = Json::array();
    for (const RunFailure& failure : failures)
    {
        if (failure.kind != RunFailure::IcmpError)
            continue;
        Json error;
        error["type"] = failure.icmpType;
        error["code"] = failure.icmpCode;
        error["error"] = IcmpErrorName(failure.family, failure.icmpType, failure.icmpCode);
        error["from"] = failure.from;
        error["probes"] = failure.probes;
        errors.push_back(std::move(error));
    }
    return errors;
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
    for (std::string& note : CapacityRunNotes(result))
        notes.push_back(std::move(note));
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
    return JsonText(CapacityRunObject(result));
}

Json CapacityRunObject(const CapacityRunResult& result)
{
    Json json = JsonHead(result.host, result.address, result.family, "capacity", result.startedAt);
    json["probes"] = Json::array();
    for (const ModeProbe& probe : result.probes)
        json["probes"].push_back(ProbeJson(probe));
    json["sent"] = result.Sent();
    json["answered"] = result.Answered();
    json["losses"] = result.Sent() - result.Answered();
    json["bandwidth_kbps"] = nullptr;
    Json capacity = CapacityFigureJson(result);
    if (!capacity.is_null())
        capacity["sweep"] = SweepJson(result);
    json["capacity"] = std::move(capacity);
    json["rate_limited"] = result.RepliesLimited();
    json["duplicate_replies"] = result.Duplicates();
    json["errors"] = RunFailureLines(result);
    json["icmp_errors"] = IcmpErrorsJson(result.failures);
    // Here as well as in the capacity: a run stopped before its first figure has no capacity.
    json["stop"] = StopReasonName(result.stop);
    return json;
}
