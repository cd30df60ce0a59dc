// What a capacity run shows: its result line and the notes after it, the progress text, and
// the whole run as one JSON object. All written from the run's result; any thread.
#pragma once

#include <string>
#include <vector>

#include "engine/capacity_run.h"
#include "engine/report_json.h"

// "Path capacity: 94.1 Mbit/s (±0.8 %), 212 probes in 3.1 s"
std::string CapacityModeLine(const CapacityRunResult& result);
// Lines after it: a sweep that disagrees, a rate limit. May be empty.
std::vector<std::string> CapacityModeNotes(const CapacityRunResult& result);
// "212 probes, 94.1 Mbit/s ±0.8 %" for a progress line.
std::string ProgressText(const CapacityProgress& progress);

// The capacity object of either mode's JSON (docs/json.md): the run's figure, or null where it
// stated none. otherDirection, where given, goes in as other_direction_bits_per_second.
Json CapacityFigureJson(const CapacityRunResult& run, const Json* otherDirection = nullptr);

// The ICMP errors among failures, one object per kind and sender (docs/json.md): the
// icmp_errors of the capacity mode and the capacity_icmp_errors of a measurement.
Json IcmpErrorsJson(const std::vector<RunFailure>& failures);

// The whole run as one JSON object, and as its text.
Json CapacityRunObject(const CapacityRunResult& result);
std::string CapacityRunJson(const CapacityRunResult& result);
