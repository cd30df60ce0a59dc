// What the watch tests share: the JSON lines of a run, a strict reader of the Prometheus text
// exposition that ostrel-cli --openmetrics writes, and promtool's verdict on it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/dist/dist_support.h"
#include "tests/support/json_reader.h"

// Every line of text as a JSON object that matches the schema; a failure for each that is not.
std::vector<JsonValue> ParseJsonLines(const std::string& text);

// The seconds since 1970 of a started_at ("2026-12-14T19:30:05.123Z"); -1 if malformed.
double UtcSeconds(const std::string& isoTime);

struct MetricSample
{
    std::string name;
    std::map<std::string, std::string> labels; // values unescaped
    double value = 0;
};

struct Exposition
{
    std::vector<MetricSample> samples;
    std::map<std::string, std::string> types; // family name (as in # TYPE) -> type
    std::string faults;                       // empty when the text is well formed

    // The samples of name whose labels include every one given.
    std::vector<MetricSample> Find(const std::string& name,
                                   const std::map<std::string, std::string>& labels = {}) const;
};

// Reads text as the exposition format: # HELP then # TYPE before each family's samples, no
// family twice, label values escaped, a newline at the end, no series twice. Faults go into
// faults, never past it.
Exposition ParseExposition(const std::string& text);

// Why promtool cannot be run here (the Debian package prometheus is not installed), or "".
std::string PromtoolSkipReason();
// promtool check metrics on the file: its output, empty when it found nothing to say.
CommandResult PromtoolCheck(const std::string& path);
// Checks the file with promtool where it is installed: no finding at all, lint included.
void ExpectPromtoolAccepts(const std::string& path);
