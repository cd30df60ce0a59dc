// The available-bandwidth phase as the tests and the benchmark run it against a queue path:
// trains at the rates the search proposes, spaced by the gap it asks for, until it is done.
#pragma once

#include "engine/available_analysis.h"
#include "tests/support/queue_path.h"

struct AvailablePhaseRun
{
    AvailableResult result;
    double sentBytes = 0;
    double micros = 0;
    int maxGapFactor = 1;
};

AvailablePhaseRun RunAvailablePhase(CQueuePath& path, double capacityBitsPerSecond,
                                    double highestSendableBitsPerSecond,
                                    const AvailableSearchOptions& options = {});
