// The load phase as JSON (docs/json.md): the shaping object of either mode's document, written
// from the phase's result; any thread.
#pragma once

#include "engine/load_result.h"
#include "engine/report_json.h"

// What the load phase found: the first step's shaped rate, bucket and peak with their
// intervals and kind, every step, the phase's pace, traffic and stop, and the reply rate over
// it.
Json LoadJson(const LoadRunResult& result);
