// A finished measurement made up for the tests that store, show or export one: a reply of each
// size from 198.18.0.2, the available bandwidth in kbit/s (0: none) and the path capacity in
// Mbit/s (0: none, as where the phase did not run).
#pragma once

#include <chrono>
#include <string>

#include "engine/PING.h"
#include "engine/measurement_report.h"

inline MeasurementReport FinishedReport(const std::string& host,
                                        std::chrono::system_clock::time_point startedAt, int kbps,
                                        double capacityMbps = 0)
{
    MeasurementReport report;
    report.host = host;
    report.address = "198.18.0.2";
    report.family = AF_INET;
    report.probesPerSize = 1;
    report.startedAt = startedAt;
    for (bool small : {true, false})
    {
        ProbeRecord probe;
        probe.small = small;
        probe.dataBytes = small ? SMALL_DATA_BYTES : LARGE_DATA_BYTES;
        probe.outcome = ProbeOutcome::Reply;
        probe.roundTripMs = small ? 2 : 12;
        probe.sender = report.address;
        report.probes.push_back(probe);
    }
    report.estimated = true;
    report.bandwidth.measured = kbps > 0;
    report.bandwidth.kbps = kbps;
    if (capacityMbps > 0)
    {
        // A figure of ±1 % from a run that sent probes.
        report.pathCapacity.probes.resize(2);
        DispersionEstimate& estimate = report.pathCapacity.estimate;
        estimate.claim = CapacityClaim::Figure;
        estimate.valid = true;
        estimate.kbps = capacityMbps * 1000;
        estimate.lowKbps = capacityMbps * 990;
        estimate.highKbps = capacityMbps * 1010;
        estimate.halfWidthPercent = 1;
    }
    report.finished = true;
    return report;
}
