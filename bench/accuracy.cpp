// ostrel_accuracy: how close Ostrel's two figures come to what the emulated link should give,
// side by side with the same formulas on the system ping's round-trip times.
//
// For each link and probe count it runs REPEATS measurements through the engine (the probe
// tool, inside the prober's namespace of a fresh emulated link) and REPEATS pairs of
// `ping -c COUNT -s 32` and `-s 1032`. It prints, as a Markdown table, the median and the
// range of the single measurements of
// - the available-bandwidth line against its ideal 8000 / (8000/R_up + 8000/R_down) kbit/s,
// - the path capacity line against the link's capacity 2 / (1/R_up + 1/R_down),
// - the same two formulas (sums of round trips; smallest round trip per size) on ping's times,
// and how late the emulator delivered packets on each link. Needs root (namespaces).
// A link written with "v6" after its rates (e.g. 1000v6) is measured over IPv6: both probe
// sizes grow by the same 20 header bytes, so both ideal figures are the same.
//
// Both probers run with a real-time priority by default (--priority realtime), so that
// the load of other programs on the machine does not enter the figures.
//
//   ostrel_accuracy [--links 128,1000/8000,1000:jitter=2,1000:cross=500,1000v6,...] [--counts 5]
//                   [--repeats 5] [--delay MS] [--jobs N] [--tools ostrel,ping]
//                   [--priority realtime|normal]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_support.h"
#include "tests/support/probe_output.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
constexpr double PROBE_SECONDS = 2.5; // a probe's reply, pause and a margin
constexpr double LINK_MARGIN_SECONDS = 120;
// A measurement without a figure (lost, cannot measure, lower bound) enters the median as 0.
constexpr double NO_FIGURE = -1;
constexpr double KBIT = 1; // the unit of the table's rates, in kbit/s

enum class Tool
{
    Ostrel,
    Ping,
};

// What one measurement gave: the sums figure and the minimum figure, in kbit/s.
struct Figures
{
    double sums = NO_FIGURE;
    double minimum = NO_FIGURE;
    bool lowerBound = false; // the minimum figure was only a lower bound
};

struct Job
{
    BenchLink link;
    Tool tool;
    int count;
    std::vector<Figures> measurements;
    std::string problem;
    long long lateMeanUs = -1; // of the emulator, the worse direction
    long long lateMaxUs = -1;
};

struct Options : BenchOptions
{
    Options()
        : BenchOptions({{128, 128},
                        {256, 256},
                        {1000, 1000},
                        {2000, 2000},
                        {10000, 10000},
                        {20000, 20000},
                        {50000, 50000},
                        {1000, 8000},
                        {1000, 1000, 2, 0},
                        {1000, 1000, 0, 500},
                        {1000, 1000, 0, 0, true}})
    {
    }

    std::vector<int> counts = {5};
    std::vector<Tool> tools = {Tool::Ostrel, Tool::Ping};
    int jobs = 3;
    bool realtime = true;
};

const char* ToolName(Tool tool)
{
    return tool == Tool::Ostrel ? "Ostrel" : "ping";
}

bool ParseOptions(int argc, char** argv, Options* options)
{
    const auto readOwn = [options](const std::string& name, const std::string& value)
    {
        if (name == "--counts")
        {
            options->counts.clear();
            for (const std::string& item : Split(value, ','))
                options->counts.push_back(std::atoi(item.c_str()));
            return true;
        }
        if (name == "--tools")
        {
            options->tools.clear();
            for (const std::string& item : Split(value, ','))
            {
                if (item != "ostrel" && item != "ping")
                    return false;
                options->tools.push_back(item == "ostrel" ? Tool::Ostrel : Tool::Ping);
            }
            return true;
        }
        if (name == "--jobs")
        {
            options->jobs = std::atoi(value.c_str());
            return true;
        }
        if (name == "--priority" && (value == "realtime" || value == "normal"))
        {
            options->realtime = value == "realtime";
            return true;
        }
        return false;
    };
    // The ideal figures here are those of one link.
    if (!ParseBenchOptions(argc, argv, options, readOwn) ||
        std::any_of(options->links.begin(), options->links.end(),
                    [](const BenchLink& link) { return !link.further.empty(); }))
        return false;
    for (int count : options->counts)
        if (count < 1 || count > 99)
            return false;
    return options->jobs >= 1;
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    file >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

const char* FarAddress(const BenchLink& link)
{
    return link.ipv6 ? FAR_ADDRESS6 : FAR_ADDRESS;
}

void RunOstrel(const CEmulatedLink& link, const Options& options, Job* job)
{
    const int timeoutMs =
        static_cast<int>(options.repeats * job->count * 2 * PROBE_SECONDS * 1000) + 60000;
    const ProgramResult result = RunProgramToEnd(
        ProberCommand(link,
                      ProbeCommand({"measure", FarAddress(job->link), std::to_string(job->count),
                                    std::to_string(options.repeats)}),
                      options.realtime),
        timeoutMs);
    if (!result.Succeeded())
        job->problem = "probe tool failed: " + result.output;
    for (const ToolMeasurement& measurement : ParseToolOutput(result.output))
    {
        Figures figures;
        if (measurement.finished)
        {
            figures.sums = measurement.estimateKbps;
            figures.minimum = measurement.capacityKbps;
            figures.lowerBound = measurement.capacityAboveKbps > 0;
        }
        job->measurements.push_back(figures);
    }
}

void RunPing(const CEmulatedLink& link, const Options& options, Job* job)
{
    const int timeoutMs = static_cast<int>(job->count * 2 * PROBE_SECONDS * 1000) + 30000;
    for (int i = 0; i < options.repeats; ++i)
    {
        std::map<int, double> times[2];
        if (!PingBothSizes(link, {"-c", std::to_string(job->count)}, FarAddress(job->link),
                           options.realtime, timeoutMs, times))
            job->problem = "ping cannot be run (install iputils-ping)";
        Figures figures;
        figures.sums = EstimateFromTimes(times[0], times[1]);
        figures.minimum = MinimumEstimateFromTimes(times[0], times[1]);
        job->measurements.push_back(figures);
    }
}

void RunJob(const Options& options, Job* job)
{
    CEmulatedLink link(BenchLinkSettings(job->link, options.delayMs,
                                         options.repeats * job->count * 2 * PROBE_SECONDS *
                                                 (job->tool == Tool::Ping ? 2 : 1) +
                                             LINK_MARGIN_SECONDS));
    if (!link.Ok())
    {
        job->problem = link.Error();
        return;
    }
    if (job->tool == Tool::Ostrel)
        RunOstrel(link, options, job);
    else
        RunPing(link, options, job);
    const EmulatorLateness late = LatenessOf(link.Stop());
    if (late.dropped)
        job->problem += " (the emulator dropped packets)";
    job->lateMeanUs = late.meanUs;
    job->lateMaxUs = late.maxUs;
}

bool SameLink(const BenchLink& a, const BenchLink& b)
{
    return a.upKbps == b.upKbps && a.downKbps == b.downKbps && a.jitterMs == b.jitterMs &&
           a.crossKbps == b.crossKbps && a.ipv6 == b.ipv6;
}

const Job* FindJob(const std::vector<Job>& jobs, const BenchLink& link, Tool tool, int count)
{
    for (const Job& job : jobs)
        if (SameLink(job.link, link) && job.tool == tool && job.count == count)
            return &job;
    return nullptr;
}

std::vector<double> Values(const Job& job, bool minimum)
{
    std::vector<double> values;
    for (const Figures& figures : job.measurements)
        values.push_back(std::max(0.0, minimum ? figures.minimum : figures.sums));
    return values;
}

// The median of the figures; a measurement without one counts as 0, so that failures pull
// the median down instead of vanishing.
double MedianFigure(const Job& job, bool minimum)
{
    return Median(Values(job, minimum));
}

int LowerBounds(const Job& job)
{
    int count = 0;
    for (const Figures& figures : job.measurements)
        count += figures.lowerBound ? 1 : 0;
    return count;
}

// "median (ratio) low-high", with the lower bounds counted.
std::string Cell(const Job* job, double truth, bool minimum)
{
    if (job == nullptr)
        return "";
    if (job->measurements.empty())
        return "failed";
    const std::vector<double> values = Values(*job, minimum);
    const double median = Median(values);
    const auto range = std::minmax_element(values.begin(), values.end());
    char text[128];
    std::snprintf(text, sizeof text, "%.0f (%.3f) %.0f-%.0f", median, median / truth, *range.first,
                  *range.second);
    std::string cell = text;
    if (minimum && LowerBounds(*job) > 0)
        cell += ", " + std::to_string(LowerBounds(*job)) + " lower bounds";
    return cell;
}

std::string LatenessCell(const Job* job)
{
    if (job == nullptr || job->lateMeanUs < 0)
        return "";
    return std::to_string(job->lateMeanUs) + " / " + std::to_string(job->lateMaxUs);
}

// The targets of the capacity figure with 5 probes per size.
double CapacityTolerance(const BenchLink& link)
{
    const bool symmetric = link.upKbps == link.downKbps;
    const bool clean = link.jitterMs == 0 && link.crossKbps == 0;
    if (symmetric && clean && link.upKbps >= 128 && link.upKbps <= 10000)
        return 0.03;
    if (symmetric && clean && link.upKbps == 50000)
        return 0.10;
    if (symmetric && !clean && link.upKbps == 1000)
        return 0.10;
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const int status =
            CannotStart("ostrel_accuracy", ParseOptions(argc, argv, &options),
                        "[--links 128,1000/8000,1000:jitter=2,1000:cross=500,1000v6,...] "
                        "[--counts 5,20] [--repeats 5] [--delay MS] [--jobs N] "
                        "[--tools ostrel,ping] [--priority realtime|normal]"))
        return status;

    const std::string loadBefore = LoadAverage();
    std::vector<Job> jobs;
    for (const BenchLink& link : options.links)
        for (Tool tool : options.tools)
            for (int count : options.counts)
                jobs.push_back({link, tool, count, {}, "", -1, -1});
    // The longest first, so that the parallel runs end at about the same time.
    std::stable_sort(jobs.begin(), jobs.end(),
                     [](const Job& a, const Job& b) { return a.count > b.count; });

    std::atomic<size_t> next{0};
    std::mutex printing;
    auto worker = [&]
    {
        for (size_t index = next++; index < jobs.size(); index = next++)
        {
            Job& job = jobs[index];
            RunJob(options, &job);
            std::lock_guard<std::mutex> lock(printing);
            std::fprintf(stderr, "%s kbit/s, %s, %d probes:", LinkName(job.link, KBIT).c_str(),
                         ToolName(job.tool), job.count);
            for (const Figures& figures : job.measurements)
                std::fprintf(stderr, " %.1f/%.1f%s", figures.sums, figures.minimum,
                             figures.lowerBound ? "(above)" : "");
            std::fprintf(stderr, " late %lld/%lld us%s%s\n", job.lateMeanUs, job.lateMaxUs,
                         job.problem.empty() ? "" : "  ", job.problem.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < options.jobs; ++i)
        threads.emplace_back(worker);
    for (std::thread& thread : threads)
        thread.join();

    std::printf("Median of %d measurements per cell in kbit/s, its ratio to the ideal figure "
                "in brackets, then the range of the single measurements; %g ms one-way delay; "
                "probers at %s priority; load average %s before, %s after.\n\n",
                options.repeats, options.delayMs, options.realtime ? "real-time" : "normal",
                loadBefore.c_str(), LoadAverage().c_str());
    for (int count : options.counts)
    {
        std::printf("%d probes per size:\n\n", count);
        std::printf("| link kbit/s | ideal of the sums | capacity |");
        for (Tool tool : options.tools)
            std::printf(" %s, sums | %s, minima |", ToolName(tool), ToolName(tool));
        std::printf(" emulator late, mean / max µs |\n|---|---|---|");
        for (size_t i = 0; i < options.tools.size(); ++i)
            std::printf("---|---|");
        std::printf("---|\n");
        for (const BenchLink& link : options.links)
        {
            const double ideal = IdealEstimate(link.upKbps, link.downKbps);
            const double capacity = PathCapacity(link.upKbps, link.downKbps);
            std::printf("| %s | %.1f | %.1f |", LinkName(link, KBIT).c_str(), ideal, capacity);
            for (Tool tool : options.tools)
            {
                const Job* job = FindJob(jobs, link, tool, count);
                std::printf(" %s | %s |", Cell(job, ideal, false).c_str(),
                            Cell(job, capacity, true).c_str());
            }
            std::printf(" %s |\n",
                        LatenessCell(FindJob(jobs, link, options.tools[0], count)).c_str());
        }
        std::printf("\n");
    }

    std::printf("Every measurement (kbit/s, sums / minima; -1: no figure):\n\n");
    for (const Job& job : jobs)
    {
        std::printf("- %s kbit/s, %s, %d probes:", LinkName(job.link, KBIT).c_str(),
                    ToolName(job.tool), job.count);
        for (const Figures& figures : job.measurements)
            std::printf(" %.1f/%.1f%s", figures.sums, figures.minimum,
                        figures.lowerBound ? " (lower bound)" : "");
        std::printf("; emulator late %lld us mean, %lld us max%s%s\n", job.lateMeanUs,
                    job.lateMaxUs, job.problem.empty() ? "" : " -- ", job.problem.c_str());
    }

    // The capacity figure's targets with 5 probes: within 3 % from 128 to 10000 kbit/s,
    // within 10 % at 50000 kbit/s and at 1000 kbit/s with jitter or cross traffic.
    std::printf("\nTargets of the path capacity (5 probes):\n");
    int missed = 0;
    for (const Job& job : jobs)
    {
        const double tolerance = CapacityTolerance(job.link);
        if (job.tool != Tool::Ostrel || job.count != 5 || tolerance == 0)
            continue;
        const double ratio =
            MedianFigure(job, true) / PathCapacity(job.link.upKbps, job.link.downKbps);
        const bool met = std::fabs(ratio - 1) <= tolerance;
        missed += met ? 0 : 1;
        std::printf("- %s kbit/s: ratio %.3f, within %.0f %%: %s\n",
                    LinkName(job.link, KBIT).c_str(), ratio, tolerance * 100,
                    met ? "met" : "MISSED");
    }
    return missed == 0 ? 0 : 1;
}
