#include "engine/load_output.h"

#include "engine/capacity.h"

namespace
{
constexpr double MS_PER_SECOND = 1000;
constexpr double MICROS_PER_SECOND = 1e6;

Json RateJson(const RateInterval& rate)
{
    Json json;
    json["bits_per_second"] = rate.bitsPerSecond;
    json["low_bits_per_second"] = rate.lowBitsPerSecond;
    json["high_bits_per_second"] = rate.highBitsPerSecond;
    return json;
}

Json BytesJson(const BytesInterval& bytes)
{
    Json json;
    json["bytes"] = bytes.bytes;
    json["low_bytes"] = bytes.lowBytes;
    json["high_bytes"] = bytes.highBytes;
    return json;
}

Json StepJson(const ShapingStep& step)
{
    Json json;
    json["kind"] = step.kind;
    json["rate"] = RateJson(step.sustained);
    json["peak"] = RateJson(step.peak);
    json["burst"] = BytesJson(step.burst);
    json["loss_share_before"] = step.lossShareBefore;
    json["loss_share_after"] = step.lossShareAfter;
    json["round_trip_rise_us"] = step.roundTripRiseMicros;
    return json;
}

Json SizeCheckJson(const LoadRunResult& result)
{
    const SizeCheck& check = result.sizeCheck;
    if (!check.ran)
        return nullptr;
    Json json;
    json["datagram_bytes"] = check.rate.datagramBytes;
    json["sent"] = check.sent;
    json["sent_bytes"] = check.sentBytes;
    json["replies_per_second"] = check.rate.repliesPerSecond;
    json["loss_share"] = check.rate.lossShare;
    json["unit"] = check.unit;
    return json;
}

Json ReplyRatesJson(const std::vector<ReplyRateSample>& samples)
{
    Json json = Json::array();
    for (const ReplyRateSample& sample : samples)
        json.push_back(Json::array({sample.seconds, sample.bitsPerSecond}));
    return json;
}
} // namespace

NLOHMANN_JSON_SERIALIZE_ENUM(LimitUnit, {{LimitUnit::Unclear, nullptr},
                                         {LimitUnit::Bits, "bytes"},
                                         {LimitUnit::Replies, "replies"}})

NLOHMANN_JSON_SERIALIZE_ENUM(ShapingKind, {{ShapingKind::None, nullptr},
                                           {ShapingKind::Shaper, "shaper"},
                                           {ShapingKind::Policer, "policer"},
                                           {ShapingKind::ReplyRateLimiter, "reply_rate_limiter"}})

Json LoadJson(const LoadRunResult& result)
{
    const ShapingResult& shaping = result.shaping;
    const bool found = shaping.found && !shaping.steps.empty();
    Json json;
    json["found"] = found;
    json["kind"] = found ? Json(shaping.steps.front().kind) : Json(nullptr);
    json["rate"] = found ? RateJson(shaping.steps.front().sustained) : Json(nullptr);
    json["bucket"] = found ? BytesJson(result.bucket) : Json(nullptr);
    json["peak"] = found ? RateJson(shaping.steps.front().peak) : Json(nullptr);
    json["steps"] = Json::array();
    for (const ShapingStep& step : shaping.steps)
        json["steps"].push_back(StepJson(step));
    json["needs_size_check"] = shaping.needsSizeCheck;
    json["size_check"] = SizeCheckJson(result);
    json["pace_bits_per_second"] =
        result.paceBitsPerSecond > 0 ? Json(result.paceBitsPerSecond) : Json(nullptr);
    json["sent_bits_per_second"] = result.sentBitsPerSecond;
    json["datagram_bytes"] = result.datagramBytes;
    json["sent"] = result.sent;
    json["answered"] = result.answered;
    json["sent_bytes"] = result.sentBytes;
    json["loss_share"] = shaping.lossShare;
    json["seconds"] = result.elapsedMs / MS_PER_SECOND;
    json["bin_seconds"] = shaping.binMicros / MICROS_PER_SECOND;
    json["stop"] = LoadStopName(result.stop);
    json["errors"] = RunFailureLines(result.failures, result.host);
    json["reply_rates"] = ReplyRatesJson(result.replyRates);
    return json;
}
