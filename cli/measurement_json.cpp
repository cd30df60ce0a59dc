// The JSON form of a whole measurement for ostrel-cli --json, written from its report.
#include <string>

#include "cli/measurement.h"
#include "engine/report_json.h"

// How the report's enumerations read in JSON.
NLOHMANN_JSON_SERIALIZE_ENUM(ProbeOutcome, {{ProbeOutcome::Reply, "reply"},
                                            {ProbeOutcome::Timeout, "timeout"},
                                            {ProbeOutcome::Error, "error"}})
NLOHMANN_JSON_SERIALIZE_ENUM(TimeSource, {{TimeSource::None, nullptr},
                                          {TimeSource::Kernel, "kernel"},
                                          {TimeSource::UserSpace, "user_space"}})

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
    json["sender"] = probe.Answered() ? Json(probe.sender) : Json(nullptr);
    json["error"] = IntegerOrNull(probe.outcome == ProbeOutcome::Error, probe.error);
    return json;
}

Json CapacityJson(const MeasurementReport& report)
{
    const CapacityEstimate& capacity = report.capacity;
    if (!report.estimated || capacity.kind == CapacityEstimate::NothingMeasured)
        return nullptr;
    const bool bound = capacity.kind == CapacityEstimate::LowerBound;
    Json json = CapacityFigure(capacity.kbps, bound ? -1 : capacity.spreadPercent,
                               "minimum_rtt_difference");
    json["lower_bound"] = bound;
    return json;
}
} // namespace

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
    json["capacity"] = CapacityJson(report);
    Json lines = Json::array();
    for (const ReportEvent& event : report.events)
        lines.push_back(StatusText(report, event));
    json["lines"] = std::move(lines);
    json["finished"] = report.finished;
    return JsonText(json);
}
