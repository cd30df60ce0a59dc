// What the benchmarks and the emulated-link tests share: the figures in the probe program's
// and the system ping's output, the ideal figures of an emulated link, and medians. Reply
// lines and the estimator's formula come from tests/support/status_lines.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/capacity.h"
#include "tests/support/status_lines.h"

// One status line of a measurement the probe tool printed.
struct ToolLine
{
    int icon = -1;
    std::string text;
};

// One measurement as the probe tool printed it, its figures from the fields of its JSON.
struct ToolMeasurement
{
    std::vector<ToolLine> lines;
    bool finished = false;
    long estimateKbps = -1; // bandwidth_kbps; -1 where it is null
    // The capacity member's figure, or -1 where it states a lower bound (then in
    // capacityAboveKbps), an unsteady range or nothing.
    double capacityKbps = -1;
    double capacityAboveKbps = -1;
    // The size difference of the runs' smallest round trips, from the serialisation member.
    CapacityEstimate sizes;
};

// The measurements in the probe tool's output, in order, one a line.
std::vector<ToolMeasurement> ParseToolOutput(const std::string& output);

// The round-trip times ping printed, by icmp_seq ("... icmp_seq=N ... time=T ms").
std::map<int, double> ParsePingTimes(const std::string& output);

// The path capacity from the smallest round trip of each size (ms): 2 x 8000 bits over the
// difference, in kbit/s. Negative when a size has no time or the difference is not positive.
double MinimumEstimateFromTimes(const std::map<int, double>& small,
                                const std::map<int, double>& large);

// The capacity the minimum formula measures on a link with these bottleneck rates: the
// extra bits cross both, so 2 / (1/up + 1/down).
double PathCapacity(double rateUpKbps, double rateDownKbps);

// The ideal figure of this estimator on a link with these bottleneck rates (kbit/s): the
// 1000 extra bytes of a large probe cross the bottleneck once each way and are counted once.
double IdealEstimate(double rateUpKbps, double rateDownKbps);

// The median of values (the mean of the two middle ones for an even count); NaN if empty.
double Median(std::vector<double> values);

// Resident memory of this process in kB (VmRSS), and its open file descriptors.
long ResidentKilobytes();
int OpenDescriptors();
