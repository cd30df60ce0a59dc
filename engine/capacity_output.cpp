#include "engine/capacity_output.h"

#include "engine/capacity.h"
#include "engine/json_writer.h"

namespace
{
constexpr double MS_PER_SECOND = 1000;
constexpr double BITS_PER_KBIT = 1000;

const char* MethodOf(const DispersionEstimate& estimate)
{
    return estimate.groupPackets == PAIR_PACKETS ? "packet_pairs" : "packet_bulks";
}

void WriteSweep(CJsonWriter& json, const CapacityRunResult& result)
{
    if (!result.sweep.valid)
    {
        json.Null();
        return;
    }
    json.BeginObject();
    json.Key("bits_per_second");
    json.Number(result.sweep.kbps * BITS_PER_KBIT);
    json.Key("interval_percent");
    json.Number(result.sweep.halfWidthPercent);
    json.Key("sizes");
    json.Integer(result.sweep.sizes);
    json.Key("disagrees");
    json.Bool(Disagree(result.estimate, result.sweep));
    json.EndObject();
}

void WriteDispersion(CJsonWriter& json, const CapacityRunResult& result)
{
    const DispersionEstimate& estimate = result.estimate;
    json.BeginObject();
    WriteCapacityFigure(json, estimate.kbps, estimate.halfWidthPercent, MethodOf(estimate));
    json.Key("group_packets");
    json.Integer(estimate.groupPackets);
    json.Key("groups");
    json.Integer(estimate.groups);
    json.Key("groups_kept");
    json.Integer(estimate.kept);
    json.Key("kernel_timed");
    json.Bool(estimate.kernelTimed);
    json.Key("stop");
    json.String(StopReasonName(result.stop));
    json.Key("probes");
    json.Integer(result.Sent());
    json.Key("seconds");
    json.Number(result.elapsedMs / MS_PER_SECOND);
    json.Key("rate_limited");
    json.Bool(result.rateLimited);
    json.Key("pause_ms");
    json.Integer(result.pauseMs);
    json.Key("sweep");
    WriteSweep(json, result);
    json.EndObject();
}

void WriteProbes(CJsonWriter& json, const CapacityRunResult& result)
{
    json.BeginArray();
    for (const ModeProbe& probe : result.probes)
    {
        json.BeginObject();
        json.Key("size_bytes");
        json.Integer(probe.dataBytes);
        WriteIntegerOrNull(json, "group", probe.group >= 0, probe.group);
        json.Key("sent_at_us");
        json.Integer(probe.sentMicros);
        json.Key("answered");
        json.Bool(probe.answered);
        WriteProbeReply(json, probe.answered, probe.roundTripMicros, probe.answered, probe.ttl,
                        probe.kernelTimed);
        json.EndObject();
    }
    json.EndArray();
}
} // namespace

std::string CapacityModeLine(const CapacityRunResult& result)
{
    const std::string tail =
        FormatText("%d probes in %.1f s", result.Sent(), result.elapsedMs / MS_PER_SECOND);
    if (!result.Measured())
        return std::string(CAPACITY_LINE_PREFIX) + NOTHING_MEASURED + ", " + tail;
    return CAPACITY_LINE_PREFIX +
           RateWithSpread(result.estimate.kbps, result.estimate.halfWidthPercent) + ", " + tail;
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
    if (result.Measured() && !result.estimate.kernelTimed)
        notes.push_back("Timed in user space: the kernel gave no receive stamps");
    return notes;
}

std::string ProgressText(const CapacityProgress& progress)
{
    if (!progress.estimate.valid)
        return FormatText("%d probes, no estimate yet", progress.probesSent);
    return FormatText("%d probes, %s %s", progress.probesSent,
                      FormatRate(progress.estimate.kbps).c_str(),
                      SpreadText(progress.estimate.halfWidthPercent).c_str());
}

std::string CapacityRunJson(const CapacityRunResult& result)
{
    CJsonWriter json;
    json.BeginObject();
    WriteReportHead(json, result.host, result.address, "capacity");
    json.Key("probes");
    WriteProbes(json, result);
    WriteProbeCounts(json, result.Sent(), result.Answered());
    json.Key("bandwidth_kbps");
    json.Null();
    json.Key("capacity");
    if (result.Measured())
        WriteDispersion(json, result);
    else
        json.Null();
    json.Key("errors");
    json.BeginArray();
    for (const std::string& error : result.errors)
        json.String(error);
    json.EndArray();
    json.EndObject();
    return json.Text();
}
