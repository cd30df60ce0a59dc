#include "bench/bench_support.h"

#include "tests/support/probe_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace
{
constexpr double BITS_PER_KBIT = 1000;

// The capacity member's figure or lower bound, by the claim it states; an unsteady range gives
// neither.
void ReadCapacity(const JsonValue& capacity, ToolMeasurement* measurement)
{
    if (capacity.kind != JsonValue::Object)
        return;
    const double kbps = capacity["bits_per_second"].number / BITS_PER_KBIT;
    const std::string& claim = capacity["claim"].text;
    if (claim == "figure")
        measurement->capacityKbps = kbps;
    else if (claim == "lower_bound")
        measurement->capacityAboveKbps = kbps;
}
} // namespace

std::vector<ToolMeasurement> ParseToolOutput(const std::string& output)
{
    std::vector<ToolMeasurement> measurements;
    for (const PrintedMeasurement& printed : ReadPrintedMeasurements(output))
    {
        const MeasurementResult result = MeasurementOf(printed);
        ToolMeasurement measurement;
        measurement.finished = result.finished;
        measurement.sizes = result.report.sizeDifference;
        for (const StatusLine& line : result.lines)
            measurement.lines.push_back({line.icon, line.text});
        const JsonValue& bandwidth = printed.json["bandwidth_kbps"];
        if (bandwidth.kind == JsonValue::Number)
            measurement.estimateKbps = static_cast<long>(bandwidth.number);
        ReadCapacity(printed.json["capacity"], &measurement);
        measurements.push_back(measurement);
    }
    return measurements;
}

std::map<int, double> ParsePingTimes(const std::string& output)
{
    std::map<int, double> times;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t sequence = line.find("icmp_seq=");
        const size_t time = line.find("time=");
        // A duplicate reply (ping marks it DUP!) is not a second sample of its probe.
        if (sequence == std::string::npos || time == std::string::npos ||
            line.find("DUP!") != std::string::npos)
            continue;
        times.emplace(std::atoi(line.c_str() + sequence + 9), std::atof(line.c_str() + time + 5));
    }
    return times;
}

double MinimumEstimateFromTimes(const std::map<int, double>& small,
                                const std::map<int, double>& large)
{
    if (small.empty() || large.empty())
        return -1;
    const auto byTime = [](const auto& a, const auto& b) { return a.second < b.second; };
    const double difference = std::min_element(large.begin(), large.end(), byTime)->second -
                              std::min_element(small.begin(), small.end(), byTime)->second;
    return difference > 0 ? 2 * 8000.0 / difference : -1;
}

double PathCapacity(double rateUpKbps, double rateDownKbps)
{
    return 2 / (1 / rateUpKbps + 1 / rateDownKbps);
}

double IdealEstimate(double rateUpKbps, double rateDownKbps)
{
    return 8000.0 / (8000.0 / rateUpKbps + 8000.0 / rateDownKbps);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

long ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int OpenDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    // The directory's own descriptor was open while it was read.
    return count - 1;
}
