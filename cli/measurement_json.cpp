// The JSON form of a whole measurement for ostrel-cli --json.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/measurement.h"
#include "engine/capacity_mode.h"
#include "engine/json_writer.h"

namespace
{
// What tells the small probes' "Pinging" line from the large ones'.
const std::string SMALL_RUN_WORDS = " with " + std::to_string(SMALL_DATA_BYTES) + " bytes of data:";

struct ProbeLine
{
    bool small = true;
    int index = 0; // 0-based within its run
    bool answered = false;
    long roundTripMs = 0;
    int ttl = 0;
};

// The address of the first "Pinging NAME [ADDRESS] with ..." line, or "".
std::string AddressOf(const MeasurementResult& result)
{
    for (const StatusLine& line : result.lines)
    {
        if (line.text.rfind("Pinging ", 0) != 0)
            continue;
        const size_t open = line.text.rfind(" [");
        const size_t close = line.text.rfind("] with ");
        if (open != std::string::npos && close != std::string::npos && close > open)
            return line.text.substr(open + 2, close - open - 2);
    }
    return "";
}

// Every probe of both runs in the order sent, from the reply and timeout lines.
std::vector<ProbeLine> ProbesOf(const MeasurementResult& result)
{
    std::vector<ProbeLine> probes;
    bool small = true;
    int runs = 0;
    int index = 0;
    for (const StatusLine& line : result.lines)
    {
        const std::string& text = line.text;
        if (text.rfind("Pinging ", 0) == 0)
        {
            small = text.find(SMALL_RUN_WORDS) != std::string::npos;
            index = 0;
            ++runs;
            continue;
        }
        if (runs == 0)
            continue;
        ProbeLine probe;
        probe.small = small;
        probe.index = index;
        int number = 0;
        int bytes = 0;
        char from[64] = {};
        if (std::sscanf(text.c_str(), "Reply[%d] from: %63[^:]: bytes=%d time=%ldms TTL=%d",
                        &number, from, &bytes, &probe.roundTripMs, &probe.ttl) == 5)
        {
            probe.answered = true;
            probe.index = number - 1;
        }
        else if (text != "Request Timed Out")
        {
            continue;
        }
        probes.push_back(probe);
        index = probe.index + 1;
    }
    return probes;
}

const PreciseSample* PreciseOf(const MeasurementResult& result, const ProbeLine& probe)
{
    for (const PreciseSample& sample : result.precise)
        if (sample.small == probe.small && sample.probe == probe.index)
            return &sample;
    return nullptr;
}

// The text after "(±" up to " %", or -1.
double IntervalOf(const std::string& line)
{
    const size_t at = line.find("(±");
    double percent = -1;
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at + std::strlen("(±"), "%lf", &percent) != 1)
        return -1;
    return percent;
}

void WriteCapacity(CJsonWriter& json, const MeasurementResult& result)
{
    for (const StatusLine& line : result.lines)
    {
        double kbps = 0;
        const bool measured = ParseCapacityLine(line.text, &kbps);
        const bool bound = !measured && ParseCapacityLowerBound(line.text, &kbps);
        if (!measured && !bound)
            continue;
        json.BeginObject();
        WriteCapacityFigure(json, kbps, IntervalOf(line.text), "minimum_rtt_difference");
        json.Key("lower_bound");
        json.Bool(bound);
        json.EndObject();
        return;
    }
    json.Null();
}
} // namespace

std::string MeasurementJson(const MeasurementResult& result, const std::string& host)
{
    CJsonWriter json;
    json.BeginObject();
    WriteReportHead(json, host, AddressOf(result), "bandwidth");
    const std::vector<ProbeLine> probes = ProbesOf(result);
    int answered = 0;
    json.Key("probes");
    json.BeginArray();
    for (const ProbeLine& probe : probes)
    {
        const PreciseSample* precise = PreciseOf(result, probe);
        json.BeginObject();
        json.Key("size_bytes");
        json.Integer(ProbeDataBytes(probe.small));
        json.Key("index");
        json.Integer(probe.index);
        json.Key("answered");
        json.Bool(probe.answered);
        WriteIntegerOrNull(json, "rtt_ms", probe.answered, probe.roundTripMs);
        WriteProbeReply(json, precise != nullptr, precise ? precise->roundTripMicros : 0,
                        probe.answered, probe.ttl, precise && precise->kernelTimed);
        json.EndObject();
        answered += probe.answered ? 1 : 0;
    }
    json.EndArray();
    WriteProbeCounts(json, static_cast<std::int64_t>(probes.size()), answered);
    json.Key("bandwidth_kbps");
    int kbps = 0;
    bool measured = false;
    for (const StatusLine& line : result.lines)
        measured = measured ||
                   std::sscanf(line.text.c_str(), "Available bandwidth is: %d kbit/s", &kbps) == 1;
    if (measured && MeasuredBandwidth(result))
        json.Integer(kbps);
    else
        json.Null();
    json.Key("capacity");
    WriteCapacity(json, result);
    json.Key("lines");
    json.BeginArray();
    for (const StatusLine& line : result.lines)
        json.String(line.text);
    json.EndArray();
    json.Key("finished");
    json.Bool(result.finished);
    json.EndObject();
    return json.Text();
}
