// What every JSON document of ostrel-cli starts with, and the pieces both modes share. The
// documents are built with nlohmann::ordered_json, so members keep the order they are
// written in, and dumped by JsonText, which keeps them valid UTF-8 whatever the host text
// holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::ordered_json;

// Bumped when a member is removed or changes its meaning; new members do not bump it.
constexpr int JSON_SCHEMA_VERSION = 1;

// The program's version, as the package and the About box give it.
const char* OstrelVersion();

// "2026-12-14T19:30:05.123Z": UTC, ISO 8601, milliseconds.
std::string IsoUtcTime(std::chrono::system_clock::time_point when);

// "ipv4", "ipv6", or null for a host that did not resolve (family AF_UNSPEC).
Json FamilyName(int family);

// The members every document opens with: schema_version, ostrel_version, started_at, host,
// address (null where the name did not resolve), family and mode.
Json JsonHead(const std::string& host, const std::string& address, int family, const char* mode,
              std::chrono::system_clock::time_point startedAt);

// value where present, null where not.
Json IntegerOrNull(bool present, std::int64_t value);

// A capacity figure: bits_per_second, interval_percent (null where percent is negative,
// unknown) and method.
Json CapacityFigure(double kbps, double percent, const char* method);

// The document as one line. Bytes of the host (or any text) that are not UTF-8 are replaced by
// U+FFFD, so the output always parses.
std::string JsonText(const Json& document);
