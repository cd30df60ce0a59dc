// What ostrel_probe prints and how the tests and benchmarks read it back:
//   - a measurement: one JSON object on a line of its own,
//       {"measurement": M, "line_icons": [...], "done_codes": [...],
//        "size_difference": {"answered_small": N, "answered_large": N}}
//     where M is the object ostrel-cli --json writes (docs/json.md, and it matches
//     docs/ostrel.schema.json), and the other members carry what the tests look at that M
//     leaves out: the status icon of each of M's lines, the lParam of each completion and the
//     answers of each size that the runs' size difference stands on;
//   - the microsecond times of two runs: "ms=T" per probe in sending order, then
//     "timed small=0|1 probe=N ms=T us=U kernel=0|1" per answered probe;
//   - the socket checks: "key=value" lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/measurement.h"
#include "engine/capacity.h"
#include "tests/support/json_reader.h"

// Writes the measurement's line, from its report and its completions.
void PrintMeasurement(const MeasurementResult& result, std::FILE* out);

// One measurement's line as the tests and benchmarks read it.
struct PrintedMeasurement
{
    JsonValue json;                // M, the measurement as ostrel-cli --json writes it
    std::vector<int> lineIcons;    // the icon of each of json's lines
    std::vector<LPARAM> doneCodes; // lParam of each completion, in order
    int answeredSmall = 0;         // answered probes of each size in the size difference
    int answeredLarge = 0;
};
// The measurements in text that PrintMeasurement wrote, in order. Other lines are left out; a
// measurement line that cannot be read whole, or whose M does not match the schema, is left out
// too, and standard error says why.
std::vector<PrintedMeasurement> ReadPrintedMeasurements(const std::string& text);

// The measurement as the tests look at it: its status lines with their icons, its completions
// and whether it finished; of the report only the runs' size difference, which no line shows.
MeasurementResult MeasurementOf(const PrintedMeasurement& printed);
// Every measurement in text, so read, in order.
std::vector<MeasurementResult> ParseMeasurements(const std::string& text);
// The first of them, or an unfinished empty measurement if there is none.
MeasurementResult ParseFirstMeasurement(const std::string& text);

void PrintTimedRuns(const std::vector<std::int32_t>& msSamples,
                    const std::vector<PreciseSample>& samples, std::FILE* out);
// The "timed" lines of text; the "ms=" samples go to *msSamples.
std::vector<PreciseSample> ParseTimedRuns(const std::string& text, std::vector<long>* msSamples);

// The "key=value" lines of text; other lines are left out.
std::map<std::string, std::string> ParseKeyValues(const std::string& text);

// argv that runs the probe program built beside this library with the given arguments.
std::vector<std::string> ProbeCommand(const std::vector<std::string>& arguments);
// The pause after each answered probe where a test does not look at it.
constexpr int SHORT_PAUSE_MS = 20;
// The same for a measure, runs or timed mode, with that pause in place of the second.
std::vector<std::string> ShortPauseProbeCommand(const std::vector<std::string>& arguments);
