// ostrel_capacity_bench: the capacity mode (ostrel-cli --capacity) against the true capacity
// of emulated links, beside the minimum formula of the 5-probe measurement and the same
// formula on 100 system pings per size.
//
// For each link it starts a fresh emulated link and runs, one after another on it, REPEATS
// capacity-mode measurements (JSON read back), REPEATS 5-probe measurements through the engine
// and REPEATS pairs of `ping -c 100 -i 0.01 -s 32` and `-s 1032`. The true capacity of a link
// is its slower direction: a pair leaves the bottleneck of each direction spaced by that
// direction's rate, so the slower one sets the spacing; on a path of several links, the
// slowest of them. (The minimum formula measures 2 / (1/up + 1/down) instead, and on a path
// the sum of 1/rate over all its links, see docs/accuracy.md.) Prints a Markdown table with the
// median, ratio and range of each column, the capacity mode's probes and seconds, the
// emulator's lateness, and whether it kept up. Needs root (namespaces).
//
//   ostrel_capacity_bench [--links 1000,10000,10000/100000,10000:jitter=2,10000:cross=5000,
//                                  100000+100000+10000]
//                         [--repeats 5] [--delay MS] [--columns capacity,precise,ping]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_support.h"
#include "tests/support/probe_output.h"
#include "tests/support/json_reader.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
constexpr double NO_FIGURE = 0; // a measurement without a figure enters the median as 0
// The emulator keeps up while packets leave late by no more than these shares of a full
// frame's time at the bottleneck, on average and for 99 % of them: beyond, the spacing of a
// pair carries the emulator's error more than the link's.
constexpr double KEPT_UP_MEAN_SHARE = 0.05;
constexpr double KEPT_UP_P99_SHARE = 0.25;
constexpr int FRAME_BYTES = 1500;
constexpr double MBIT = 1000; // the unit of the table's rates, in kbit/s

struct Options : BenchOptions
{
    Options()
        : BenchOptions({{1000, 1000},
                        {10000, 10000},
                        {50000, 50000},
                        {100000, 100000},
                        {10000, 100000},
                        {10000, 10000, 2, 0},
                        {10000, 10000, 0, 5000},
                        // Paths of links in series, from the prober's side.
                        {100000, 100000, 0, 0, false, {{100000, 100000}, {10000, 10000}}},
                        {10000, 10000, 0, 0, false, {{10000, 10000}}},
                        {100000, 100000, 0, 0, false, {{10000, 10000}, {2000, 2000}}}})
    {
    }

    bool capacity = true;
    bool precise = true;
    bool ping = true;
};

struct CapacityRun
{
    double kbps = NO_FIGURE;
    int probes = 0;
    double seconds = 0;
};

struct Row
{
    BenchLink link;
    std::vector<CapacityRun> capacity;
    std::vector<double> precise; // kbit/s
    std::vector<double> ping;
    EmulatorLateness late;
    std::string problem;
};

double TrueCapacity(const BenchLink& link)
{
    return std::min(NarrowestKbps(link, true), NarrowestKbps(link, false));
}

bool ParseOptions(int argc, char** argv, Options* options)
{
    const auto readColumns = [options](const std::string& name, const std::string& value)
    {
        if (name != "--columns")
            return false;
        options->capacity = value.find("capacity") != std::string::npos;
        options->precise = value.find("precise") != std::string::npos;
        options->ping = value.find("ping") != std::string::npos;
        return true;
    };
    // The capacity mode measures IPv4 hosts only.
    return ParseBenchOptions(argc, argv, options, readColumns) &&
           std::none_of(options->links.begin(), options->links.end(),
                        [](const BenchLink& link) { return link.ipv6; });
}

void RunCapacityMode(const CEmulatedLink& link, Row* row)
{
    const ProgramResult result = RunProgramToEnd(
        ProberCommand(link, {OSTREL_CLI, "--capacity", "--json", FAR_ADDRESS}, true), 60000);
    CapacityRun run;
    JsonValue json;
    if (!CJsonReader::Parse(result.output, &json) || json.kind != JsonValue::Object)
    {
        row->problem += " capacity mode output unreadable: " + result.output.substr(0, 200);
    }
    else if (json["capacity"].kind == JsonValue::Object)
    {
        run.kbps = json["capacity"]["bits_per_second"].number / 1000;
        run.probes = static_cast<int>(json["capacity"]["probes"].number);
        run.seconds = json["capacity"]["seconds"].number;
    }
    row->capacity.push_back(run);
}

void RunPrecise(const CEmulatedLink& link, int repeats, Row* row)
{
    const ProgramResult result = RunProgramToEnd(
        ProberCommand(link, ProbeCommand({"measure", FAR_ADDRESS, "5", std::to_string(repeats)}),
                      true),
        repeats * 60000);
    for (const ToolMeasurement& measurement : ParseToolOutput(result.output))
        row->precise.push_back(measurement.capacityKbps > 0 ? measurement.capacityKbps : NO_FIGURE);
}

void RunPing(const CEmulatedLink& link, Row* row)
{
    std::map<int, double> times[2];
    if (!PingBothSizes(link, {"-c", "100", "-i", "0.01"}, FAR_ADDRESS, true, 60000, times))
        row->problem += " ping cannot be run (install iputils-ping)";
    const double kbps = MinimumEstimateFromTimes(times[0], times[1]);
    row->ping.push_back(kbps > 0 ? kbps : NO_FIGURE);
}

void RunRow(const Options& options, Row* row)
{
    CEmulatedLink link(BenchLinkSettings(row->link, options.delayMs, options.repeats * 120 + 120));
    if (!link.Ok())
    {
        row->problem = link.Error();
        return;
    }
    for (int i = 0; options.capacity && i < options.repeats; ++i)
        RunCapacityMode(link, row);
    if (options.precise)
        RunPrecise(link, options.repeats, row);
    for (int i = 0; options.ping && i < options.repeats; ++i)
        RunPing(link, row);
    row->late = LatenessOf(link.Stop());
    if (row->late.dropped)
        row->problem += " (the emulator dropped packets)";
}

// Whether the emulator's lateness stayed small against a frame's time at the faster
// direction's bottleneck.
bool KeptUp(const Row& row)
{
    const double frameMicros =
        FRAME_BYTES * 8 * 1000.0 /
        std::max(NarrowestKbps(row.link, true), NarrowestKbps(row.link, false));
    return row.late.meanUs >= 0 && row.late.meanUs <= KEPT_UP_MEAN_SHARE * frameMicros &&
           row.late.p99Us <= KEPT_UP_P99_SHARE * frameMicros;
}

std::string FigureCell(const std::vector<double>& values, double truth)
{
    if (values.empty())
        return "";
    const auto range = std::minmax_element(values.begin(), values.end());
    const double median = Median(values);
    char text[128];
    std::snprintf(text, sizeof text, "%.2f (%.3f) %.2f–%.2f", median / 1000, median / truth,
                  *range.first / 1000, *range.second / 1000);
    return text;
}

std::vector<double> CapacityFigures(const Row& row)
{
    std::vector<double> values;
    for (const CapacityRun& run : row.capacity)
        values.push_back(run.kbps);
    return values;
}

double MedianOf(const Row& row, double CapacityRun::*field)
{
    std::vector<double> values;
    for (const CapacityRun& run : row.capacity)
        values.push_back(static_cast<double>(run.*field));
    return values.empty() ? 0 : Median(values);
}

double MedianProbes(const Row& row)
{
    std::vector<double> values;
    for (const CapacityRun& run : row.capacity)
        values.push_back(run.probes);
    return values.empty() ? 0 : Median(values);
}

int MaxProbes(const Row& row)
{
    int most = 0;
    for (const CapacityRun& run : row.capacity)
        most = std::max(most, run.probes);
    return most;
}

double MaxSeconds(const Row& row)
{
    double most = 0;
    for (const CapacityRun& run : row.capacity)
        most = std::max(most, run.seconds);
    return most;
}

// The accuracy asked of the median of one row.
double MedianTolerance(const BenchLink& link)
{
    if (link.jitterMs > 0 || link.crossKbps > 0)
        return 0.05;
    if (NarrowestKbps(link, true) != NarrowestKbps(link, false))
        return 0.05;
    return TrueCapacity(link) <= 50000 ? 0.02 : 0.05;
}

int PrintTargets(const std::vector<Row>& rows)
{
    int missed = 0;
    const auto report = [&missed](const std::string& what, bool met)
    {
        missed += met ? 0 : 1;
        std::printf("- %s: %s\n", what.c_str(), met ? "met" : "MISSED");
    };
    std::printf("\nTargets:\n");
    for (const Row& row : rows)
    {
        if (row.capacity.empty())
            continue;
        const double truth = TrueCapacity(row.link);
        const std::vector<double> values = CapacityFigures(row);
        const double ratio = Median(values) / truth;
        const double tolerance = MedianTolerance(row.link);
        char text[200];
        std::snprintf(text, sizeof text, "%s Mbit/s: median within %.0f %% (ratio %.3f)%s",
                      LinkName(row.link, MBIT).c_str(), tolerance * 100, ratio,
                      KeptUp(row) ? "" : ", emulator did not keep up");
        report(text, std::fabs(ratio - 1) <= tolerance);
        const auto range = std::minmax_element(values.begin(), values.end());
        std::snprintf(text, sizeof text, "%s Mbit/s: every single result within 10 %%",
                      LinkName(row.link, MBIT).c_str());
        report(text, *range.first >= 0.9 * truth && *range.second <= 1.1 * truth);
        if (TrueCapacity(row.link) >= 10000)
        {
            std::snprintf(text, sizeof text,
                          "%s Mbit/s: at most 5 s and 500 probes (most: %.1f s, %d probes)",
                          LinkName(row.link, MBIT).c_str(), MaxSeconds(row), MaxProbes(row));
            report(text, MaxSeconds(row) <= 5 && MaxProbes(row) <= 500);
        }
        if (!row.ping.empty() && row.link.further.empty() &&
            (row.link.upKbps == 50000 || row.link.upKbps == 100000) &&
            row.link.upKbps == row.link.downKbps && row.link.jitterMs == 0 &&
            row.link.crossKbps == 0)
        {
            const double pingError = std::fabs(Median(row.ping) / truth - 1);
            std::snprintf(text, sizeof text,
                          "%s Mbit/s: ahead of the 100-ping minimum formula (%.1f %% against "
                          "%.1f %%, %.0f against 200 probes)",
                          LinkName(row.link, MBIT).c_str(), 100 * std::fabs(ratio - 1),
                          100 * pingError, MedianProbes(row));
            report(text, std::fabs(ratio - 1) < pingError && MedianProbes(row) < 200);
        }
    }
    return missed;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const int status = CannotStart("ostrel_capacity_bench", ParseOptions(argc, argv, &options),
                                       "[--links 1000,10000/100000,10000:jitter=2,10000:cross=5000,"
                                       "...] [--repeats 5] [--delay MS] "
                                       "[--columns capacity,precise,ping]"))
        return status;
    std::vector<Row> rows;
    for (const BenchLink& link : options.links)
    {
        Row row;
        row.link = link;
        RunRow(options, &row);
        std::fprintf(stderr, "%s Mbit/s:", LinkName(link, MBIT).c_str());
        for (const CapacityRun& run : row.capacity)
            std::fprintf(stderr, " %.0f (%d probes, %.1f s)", run.kbps, run.probes, run.seconds);
        std::fprintf(stderr, "; precise");
        for (double kbps : row.precise)
            std::fprintf(stderr, " %.0f", kbps);
        std::fprintf(stderr, "; ping");
        for (double kbps : row.ping)
            std::fprintf(stderr, " %.0f", kbps);
        std::fprintf(stderr, "; late %lld/%lld/%lld us %s\n", row.late.meanUs, row.late.p99Us,
                     row.late.maxUs, row.problem.c_str());
        rows.push_back(row);
    }

    std::printf("Median of %d measurements per cell in Mbit/s, its ratio to the true capacity "
                "(the slower direction of the slowest link) in brackets, then the range of the "
                "single results; %g ms one-way delay. Paths of links in series are listed from "
                "the prober's side; \"store and forward\" is what the minimum round trips of "
                "two sizes measure there, 2 / (sum of 1/rate over the links of both ways).\n\n",
                options.repeats, options.delayMs);
    std::printf("| link Mbit/s | true | store and forward | capacity mode | probes | seconds | "
                "5-probe minimum formula | 100-ping minimum formula | emulator late, mean / p99 / "
                "max µs |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows)
    {
        const double truth = TrueCapacity(row.link);
        std::printf("| %s | %.0f | %.2f | %s | %.0f | %.1f | %s | %s | %lld / %lld / %lld%s |\n",
                    LinkName(row.link, MBIT).c_str(), truth / 1000,
                    StoreAndForwardKbps(row.link) / 1000,
                    FigureCell(CapacityFigures(row), truth).c_str(), MedianProbes(row),
                    MedianOf(row, &CapacityRun::seconds), FigureCell(row.precise, truth).c_str(),
                    FigureCell(row.ping, truth).c_str(), row.late.meanUs, row.late.p99Us,
                    row.late.maxUs, KeptUp(row) ? "" : " (did not keep up)");
    }
    for (const Row& row : rows)
        if (!row.problem.empty())
            std::printf("\n%s: %s", LinkName(row.link, MBIT).c_str(), row.problem.c_str());
    return PrintTargets(rows) == 0 ? 0 : 1;
}
