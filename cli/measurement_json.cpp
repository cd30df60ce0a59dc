// The JSON form of a whole measurement for ostrel-cli --json, written from its report.
#include <string>

#include "cli/measurement.h"
#include "engine/capacity_output.h"
#include "engine/capacity_stop.h"
#include "engine/available_output.h"
#include "engine/load_output.h"
#include "engine/report_json.h"

// How the report's enumerations read in JSON.
NLOHMANN_JSON_SERIALIZE_ENUM(ProbeOutcome, {{ProbeOutcome::Reply, "reply"},
                                            {ProbeOutcome::Timeout, "timeout"},
                                            {ProbeOutcome::Error, "error"},
                                            {ProbeOutcome::NotSent, "not_sent"}})
NLOHMANN_JSON_SERIALIZE_ENUM(TimeSource, {{TimeSource::None, nullptr},
                                          {TimeSource::Kernel, "kernel"},
                                          {TimeSource::UserSpace, "user_space"}})

NLOHMANN_JSON_SERIALIZE_ENUM(SizeComparison::Verdict,
                             {{SizeComparison::Agree, "agree"},
                              {SizeComparison::SeveralSlowLinks, "several_slow_links"},
                              {SizeComparison::FasterOtherDirection, "faster_other_direction"}})

namespace
{
Json ProbeJson(const ProbeRecord& probe)
{
    const bool timed = probe.timeSource != TimeSource::None;
    Json json;
    json["size_bytes"] = probe.dataBytes;
    json["index"] = probe.index;
    json["outcome"] = probe.outcome;
    json["answered"] = probe.Answered();
    json["rtt_ms"] = IntegerOrNull(probe.Answered(), probe.roundTripMs);
    json["rtt_us"] = IntegerOrNull(timed, probe.roundTripMicros);
    json["time_source"] = probe.timeSource;
    json["ttl"] = IntegerOrNull(probe.Answered(), probe.ttl);
    json["kernel_timed"] = probe.timeSource == TimeSource::Kernel;
    json["ticks_disagree"] = TicksDisagree(probe);
    json["sender"] = probe.Answered() ? Json(probe.sender) : Json(nullptr);
    json["error"] = IntegerOrNull(probe.outcome == ProbeOutcome::Error ||
                                      probe.outcome == ProbeOutcome::NotSent,
                                  probe.error);
    json["echoed_from"] = probe.echoedFrom.empty() ? Json(nullptr) : Json(probe.echoedFrom);
    return json;
}

constexpr double BITS_PER_KBIT = 1000;

Json BitsPerSecondOrNull(bool known, double kbps)
{
    return known ? Json(kbps * BITS_PER_KBIT) : Json(nullptr);
}

// The capacity phase's figure, with the other direction's rate where the sizes tell it.
Json CapacityJson(const MeasurementReport& report)
{
    const SizeComparison comparison =
        CompareSizes(report.sizeDifference, report.pathCapacity.estimate);
    const Json otherDirection =
        BitsPerSecondOrNull(comparison.otherDirectionKbps > 0, comparison.otherDirectionKbps);
    return CapacityFigureJson(report.pathCapacity, &otherDirection);
}

// The size difference of the runs' smallest round trips: the serialisation of the whole path,
// both ways, which is the capacity only where one link is slow.
Json SerialisationJson(const MeasurementReport& report)
{
    const CapacityEstimate& sizes = report.sizeDifference;
    if (!report.estimated || sizes.kind == CapacityEstimate::NothingMeasured)
        return nullptr;
    const bool bound = sizes.kind == CapacityEstimate::LowerBound;
    Json json =
        CapacityFigure(sizes.kbps, bound ? -1 : sizes.spreadPercent, "minimum_rtt_difference");
    json["lower_bound"] = bound;
    json["beside_capacity"] = report.pathCapacity.Ran()
                                  ? Json(CompareSizes(sizes, report.pathCapacity.estimate).verdict)
                                  : Json(nullptr);
    return json;
}
} // namespace

namespace
{
// The load phase where it was asked for: what it found, or null where it could not run.
void AddShaping(const MeasurementReport& report, Json* json)
{
    if (report.loadBudgetBytes > 0)
        (*json)["shaping"] = report.LoadRan() ? LoadJson(report.load) : Json(nullptr);
}
} // namespace

std::string ShapingModeJson(const MeasurementReport& report)
{
    Json json = CapacityRunObject(report.pathCapacity);
    json["shaping"] = nullptr;
    AddShaping(report, &json);
    return JsonText(json);
}

std::string AvailableModeJson(const MeasurementReport& report)
{
    Json json = CapacityRunObject(report.pathCapacity);
    json["available"] =
        report.availableBudgetBytes > 0 ? AvailableJson(report.available) : Json(nullptr);
    return JsonText(json);
}

std::string MeasurementJson(const MeasurementReport& report)
{
    Json json = JsonHead(report.host, report.address, report.family, "bandwidth", report.startedAt);
    json["probes_per_size"] = report.probesPerSize;
    Json probes = Json::array();
    for (const ProbeRecord& probe : report.probes)
        probes.push_back(ProbeJson(probe));
    json["probes"] = std::move(probes);
    json["sent"] = report.Sent();
    json["answered"] = report.Answered();
    json["losses"] = report.Sent() - report.Answered();
    json["bandwidth_kbps"] =
        IntegerOrNull(report.estimated && report.bandwidth.measured, report.bandwidth.kbps);
    json["bandwidth_tick_artefact"] = report.estimated && report.bandwidth.tickArtefact;
    json["capacity"] = CapacityJson(report);
    json["rate_limited"] = report.pathCapacity.RepliesLimited();
    json["duplicate_replies"] = report.DuplicateReplies();
    json["capacity_icmp_errors"] = IcmpErrorsJson(report.pathCapacity.failures);
    json["serialisation"] = SerialisationJson(report);
    Json lines = Json::array();
    for (const ReportEvent& event : report.events)
        lines.push_back(StatusText(report, event));
    json["lines"] = std::move(lines);
    AddShaping(report, &json);
    json["finished"] = report.finished;
    return JsonText(json);
}
