// One load phase to a host, as ostrel-cli --shaping runs it (the capacity mode first, then the
// load paced at what it found), with the figures written as one JSON object on standard output
// straight from the results: the benchmark scripts read the numbers, never a line of text.
//
//   ostrel_shaping_run HOST [--max-bytes MB] [--max-time SECONDS] [--second-step-reach N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/measurement.h"
#include "engine/capacity_mode.h"
#include "engine/capacity_phase.h"
#include "engine/load_phase.h"

namespace
{
using nlohmann::json;

json RateJson(const RateInterval& rate)
{
    return {{"bits_per_second", rate.bitsPerSecond},
            {"low_bits_per_second", rate.lowBitsPerSecond},
            {"high_bits_per_second", rate.highBitsPerSecond}};
}

json BytesJson(const BytesInterval& bytes)
{
    return {{"bytes", bytes.bytes}, {"low_bytes", bytes.lowBytes}, {"high_bytes", bytes.highBytes}};
}

const char* KindName(ShapingKind kind)
{
    switch (kind)
    {
    case ShapingKind::Shaper:
        return "shaper";
    case ShapingKind::Policer:
        return "policer";
    case ShapingKind::ReplyRateLimiter:
        return "reply_rate_limiter";
    case ShapingKind::None:
        break;
    }
    return "none";
}

json StepJson(const ShapingStep& step)
{
    return {{"peak", RateJson(step.peak)},
            {"sustained", RateJson(step.sustained)},
            {"burst", BytesJson(step.burst)},
            {"kind", KindName(step.kind)},
            {"loss_share_before", step.lossShareBefore},
            {"loss_share_after", step.lossShareAfter},
            {"rtt_rise_us", step.roundTripRiseMicros}};
}

json CapacityJson(const CapacityRunResult& capacity)
{
    return {{"measured", MeasuredCapacity(capacity.estimate)},
            {"bits_per_second", capacity.estimate.kbps * 1000},
            {"probes", capacity.Sent()},
            {"probe_bytes", 0},
            {"seconds", capacity.elapsedMs / 1000.0}};
}

json LoadJson(const LoadRunResult& load)
{
    const ShapingResult& shaping = load.shaping;
    json steps = json::array();
    for (const ShapingStep& step : shaping.steps)
        steps.push_back(StepJson(step));
    const ShapingStep first = shaping.steps.empty() ? ShapingStep{} : shaping.steps.front();
    return {{"found", shaping.found},
            {"rate_bits_per_second", first.sustained.bitsPerSecond},
            {"rate", RateJson(first.sustained)},
            {"bucket", BytesJson(load.bucket)},
            {"peak_bits_per_second", first.peak.bitsPerSecond},
            {"kind", KindName(first.kind)},
            {"needs_size_check", shaping.needsSizeCheck},
            {"steps", steps},
            {"stop", LoadStopName(load.stop)},
            {"pace_bits_per_second", load.paceBitsPerSecond},
            {"sent_bits_per_second", load.sentBitsPerSecond},
            {"delivered", RateJson(shaping.delivered)},
            {"loss_share", shaping.lossShare},
            {"bin_us", shaping.binMicros},
            {"bins", shaping.bins},
            {"sent", load.sent},
            {"answered", load.answered},
            {"sent_bytes", load.sentBytes},
            {"seconds", load.elapsedMs / 1000.0},
            {"failures", static_cast<int>(load.failures.size())}};
}

bool ReadArguments(int argc, char** argv, const char** host, LoadOptions* options)
{
    for (int i = 1; i < argc; ++i)
    {
        const bool valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--max-bytes") == 0 && valued)
            options->maxBytes = std::atof(argv[++i]) * 1e6;
        else if (std::strcmp(argv[i], "--max-time") == 0 && valued)
            options->maxSeconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--second-step-reach") == 0 && valued)
            options->analysis.secondStepReach = std::atof(argv[++i]);
        else if (argv[i][0] != '-' && *host == nullptr)
            *host = argv[i];
        else
            return false;
    }
    return *host != nullptr && options->maxBytes > 0 && options->maxSeconds > 0;
}
} // namespace

int main(int argc, char** argv)
{
    const char* host = nullptr;
    LoadOptions options;
    if (!ReadArguments(argc, argv, &host, &options))
    {
        std::fprintf(stderr, "usage: ostrel_shaping_run HOST [--max-bytes MB] [--max-time S] "
                             "[--second-step-reach N]\n");
        return 2;
    }
    CCapacityMode mode;
    const CapacityRunResult capacity = mode.Run(host, CapacityPhaseOptions(AF_UNSPEC));
    json run = {{"host", host}, {"capacity", CapacityJson(capacity)}};
    if (!capacity.Ran() || capacity.Answered() == 0)
    {
        run["load"] = nullptr;
        std::printf("%s\n", run.dump().c_str());
        return 1;
    }
    // The same options as ostrel-cli --shaping: the capacity run's probes crossed the bucket a
    // moment before, and a figure paces the load at the line's rate.
    options.family = capacity.family;
    options.datagramBytes = capacity.groupDatagramBytes;
    for (const ModeProbe& probe : capacity.probes)
        options.precedingBytes += probe.dataBytes + EchoOverheadBytes(capacity.family);
    options.precedingSeconds = capacity.elapsedMs / 1000.0;
    if (MeasuredCapacity(capacity.estimate))
        options.paceBitsPerSecond = capacity.estimate.kbps * 1000;
    run["capacity"]["probe_bytes"] = options.precedingBytes;
    CLoadPhase load;
    const LoadRunResult result = load.Run(capacity.address.c_str(), options);
    run["load"] = LoadJson(result);
    std::printf("%s\n", run.dump().c_str());
    return result.stop == LoadStop::Failed ? 1 : 0;
}
