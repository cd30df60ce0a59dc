#include "engine/available_output.h"

#include "engine/capacity.h"

namespace
{
constexpr double MS_PER_SECOND = 1000;
} // namespace

NLOHMANN_JSON_SERIALIZE_ENUM(AvailableClaim, {{AvailableClaim::Searching, nullptr},
                                              {AvailableClaim::Range, "range"},
                                              {AvailableClaim::NoQueueUpTo, "no_queue_up_to"},
                                              {AvailableClaim::Unsteady, "unsteady"}})

Json AvailableJson(const AvailableRunResult& result)
{
    const AvailableResult& available = result.available;
    const bool measured = result.Measured();
    Json json;
    json["claim"] = measured ? Json(available.claim) : Json(nullptr);
    json["low_bits_per_second"] = measured ? Json(available.lowBitsPerSecond) : Json(nullptr);
    json["high_bits_per_second"] = measured ? Json(available.highBitsPerSecond) : Json(nullptr);
    json["capacity_bits_per_second"] = result.capacityBitsPerSecond;
    json["datagram_bytes"] = result.datagramBytes;
    json["trains"] = static_cast<int>(result.trains.size());
    json["rates"] = available.rates;
    int sent = 0;
    int answered = 0;
    for (const AvailableTrain& train : result.trains)
    {
        sent += train.sent;
        answered += train.answered;
    }
    json["sent"] = sent;
    json["answered"] = answered;
    json["sent_bytes"] = result.sentBytes;
    json["seconds"] = result.elapsedMs / MS_PER_SECOND;
    json["stop"] = AvailableStopName(result.stop);
    json["errors"] = RunFailureLines(result.failures, result.host);
    return json;
}
