#include "engine/report_json.h"

#include <cmath>
#include <ctime>
#include <sys/socket.h>

const char* OstrelVersion()
{
    return OSTREL_VERSION_TEXT;
}

std::string IsoUtcTime(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(sinceEpoch.count() / 1000);
    const int millis = static_cast<int>(sinceEpoch.count() % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", millis);
    return std::string(date) + fraction;
}

Json FamilyName(int family)
{
    if (family == AF_INET)
        return "ipv4";
    if (family == AF_INET6)
        return "ipv6";
    return nullptr;
}

Json JsonHead(const std::string& host, const std::string& address, int family, const char* mode,
              std::chrono::system_clock::time_point startedAt)
{
    Json head;
    head["schema_version"] = JSON_SCHEMA_VERSION;
    head["ostrel_version"] = OstrelVersion();
    head["started_at"] = IsoUtcTime(startedAt);
    head["host"] = host;
    head["address"] = address.empty() ? Json(nullptr) : Json(address);
    head["family"] = FamilyName(family);
    head["mode"] = mode;
    return head;
}

Json IntegerOrNull(bool present, std::int64_t value)
{
    return present ? Json(value) : Json(nullptr);
}

Json CapacityFigure(double kbps, double percent, const char* method)
{
    Json figure;
    figure["bits_per_second"] = std::isfinite(kbps) ? Json(kbps * 1000) : Json(nullptr);
    figure["interval_percent"] =
        percent < 0 || !std::isfinite(percent) ? Json(nullptr) : Json(percent);
    figure["method"] = method;
    return figure;
}

std::string JsonText(const Json& document)
{
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}
