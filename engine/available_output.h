// The available-bandwidth phase as JSON (docs/json.md): the available object of a document,
// written from the phase's result; any thread.
#pragma once

#include "engine/available_result.h"
#include "engine/report_json.h"

// The search's answer (a range, no queue up to a rate, or unsteady between two), the capacity
// it searched below, and the phase's trains, traffic, time and stop.
Json AvailableJson(const AvailableRunResult& result);
