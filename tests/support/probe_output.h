// What ostrel_probe prints and how the tests and benchmarks read it back:
//   - a measurement: "line ICON TEXT" per status line, "done CODE" per completion, the size
//     difference "sizes KIND KBPS SPREAD SMALL LARGE" (which no line shows), then
//     "finished 0|1";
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

void PrintMeasurement(const MeasurementResult& result, std::FILE* out);
// The measurements in text that PrintMeasurement wrote, in order; each ends at "finished".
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
