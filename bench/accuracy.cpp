// ostrel_accuracy: how close Ostrel's estimate comes to the ideal figure of its estimator on
// emulated links, side by side with the same formula on the system ping's round-trip times.
//
// For each link and probe count it runs REPEATS measurements through the engine (the probe
// tool, inside the prober's namespace of a fresh emulated link) and REPEATS pairs of
// `ping -c COUNT -s 32` and `-s 1032`, and prints the medians against the ideal figure
// 8000 / (8000/R_up + 8000/R_down) kbit/s as a Markdown table. Needs root (namespaces).
// A link written with "v6" after its rates (e.g. 1000v6) is measured over IPv6: both
// probe sizes grow by the same 20 header bytes, so its ideal figure is the same.
//
// Both probers run with a real-time priority by default (--priority realtime), so that
// the load of other programs on the machine does not enter the figures: Ostrel reads its
// clock in user space after it has been woken, ping takes the kernel's receive time.
//
//   ostrel_accuracy [--links 128,256,1000,2000,10000,1000/8000,1000v6] [--counts 5,20]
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

#include "bench/bench_support.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
constexpr double PROBE_SECONDS = 2.5; // a probe's reply, pause and a margin
constexpr double LINK_MARGIN_SECONDS = 120;

struct Link
{
    double upKbps;
    double downKbps;
    bool ipv6 = false;
};

enum class Tool
{
    Ostrel,
    Ping,
};

struct Job
{
    Link link;
    Tool tool;
    int count;
    std::vector<double> estimates; // kbit/s; negative for "no estimate"
    std::string problem;
};

struct Options
{
    std::vector<Link> links = {{128, 128},     {256, 256},   {1000, 1000},      {2000, 2000},
                               {10000, 10000}, {1000, 8000}, {1000, 1000, true}};
    std::vector<int> counts = {5, 20};
    std::vector<Tool> tools = {Tool::Ostrel, Tool::Ping};
    int repeats = 5;
    double delayMs = 5;
    int jobs = 3;
    bool realtime = true;
};

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

std::string LinkName(const Link& link)
{
    std::ostringstream name;
    name << link.upKbps;
    if (link.downKbps != link.upKbps)
        name << " up / " << link.downKbps << " down";
    if (link.ipv6)
        name << " IPv6";
    return name.str();
}

const char* ToolName(Tool tool)
{
    return tool == Tool::Ostrel ? "Ostrel" : "ping";
}

bool ParseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--links")
        {
            options->links.clear();
            for (std::string item : Split(value, ','))
            {
                const bool ipv6 = item.size() > 2 && item.compare(item.size() - 2, 2, "v6") == 0;
                if (ipv6)
                    item.resize(item.size() - 2);
                const std::vector<std::string> rates = Split(item, '/');
                if (rates.empty())
                    return false;
                const double up = std::atof(rates[0].c_str());
                const double down = rates.size() > 1 ? std::atof(rates[1].c_str()) : up;
                if (up <= 0 || down <= 0)
                    return false;
                options->links.push_back({up, down, ipv6});
            }
        }
        else if (name == "--counts")
        {
            options->counts.clear();
            for (const std::string& item : Split(value, ','))
                options->counts.push_back(std::atoi(item.c_str()));
        }
        else if (name == "--tools")
        {
            options->tools.clear();
            for (const std::string& item : Split(value, ','))
            {
                if (item != "ostrel" && item != "ping")
                    return false;
                options->tools.push_back(item == "ostrel" ? Tool::Ostrel : Tool::Ping);
            }
        }
        else if (name == "--repeats")
            options->repeats = std::atoi(value.c_str());
        else if (name == "--delay")
            options->delayMs = std::atof(value.c_str());
        else if (name == "--jobs")
            options->jobs = std::atoi(value.c_str());
        else if (name == "--priority" && (value == "realtime" || value == "normal"))
            options->realtime = value == "realtime";
        else
            return false;
    }
    for (int count : options->counts)
        if (count < 1 || count > 99)
            return false;
    return argc % 2 == 1 && options->repeats >= 1 && options->jobs >= 1 && !options->links.empty();
}

// argv run on the prober's side of link, with the priority asked for.
std::vector<std::string> Prober(const CEmulatedLink& link, const Options& options,
                                std::vector<std::string> argv)
{
    if (options.realtime)
        argv.insert(argv.begin(), {"chrt", "--fifo", "5"});
    return link.OnProberSide(argv);
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    file >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

const char* FarAddress(const Link& link)
{
    return link.ipv6 ? FAR_ADDRESS6 : FAR_ADDRESS;
}

void RunOstrel(const CEmulatedLink& link, const Options& options, Job* job)
{
    const int timeoutMs =
        static_cast<int>(options.repeats * job->count * 2 * PROBE_SECONDS * 1000) + 60000;
    const ProgramResult result =
        RunProgramToEnd(Prober(link, options,
                               {OSTREL_BENCH_PROBE, "measure", FarAddress(job->link),
                                std::to_string(job->count), std::to_string(options.repeats)}),
                        timeoutMs);
    if (!result.Succeeded())
        job->problem = "probe tool failed: " + result.output;
    for (const ToolMeasurement& measurement : ParseToolOutput(result.output))
        job->estimates.push_back(measurement.finished ? measurement.estimateKbps : -1);
}

void RunPing(const CEmulatedLink& link, const Options& options, Job* job)
{
    const int timeoutMs = static_cast<int>(job->count * 2 * PROBE_SECONDS * 1000) + 30000;
    for (int i = 0; i < options.repeats; ++i)
    {
        std::map<int, double> times[2];
        const char* sizes[2] = {"32", "1032"};
        for (int size = 0; size < 2; ++size)
        {
            const ProgramResult result =
                RunProgramToEnd(Prober(link, options,
                                       {"ping", "-n", "-c", std::to_string(job->count), "-s",
                                        sizes[size], "-W", "2", FarAddress(job->link)}),
                                timeoutMs);
            if (!result.started)
                job->problem = "ping cannot be run (install iputils-ping)";
            times[size] = ParsePingTimes(result.output);
        }
        job->estimates.push_back(EstimateFromTimes(times[0], times[1]));
    }
}

void RunJob(const Options& options, Job* job)
{
    LinkSettings settings;
    settings.rateUpKbps = job->link.upKbps;
    settings.rateDownKbps = job->link.downKbps;
    settings.delayMs = options.delayMs;
    settings.seconds =
        options.repeats * job->count * 2 * PROBE_SECONDS * (job->tool == Tool::Ping ? 2 : 1) +
        LINK_MARGIN_SECONDS;
    settings.realtime = true;
    CEmulatedLink link(settings);
    if (!link.Ok())
    {
        job->problem = link.Error();
        return;
    }
    if (job->tool == Tool::Ostrel)
        RunOstrel(link, options, job);
    else
        RunPing(link, options, job);
    const std::map<std::string, long long> stats = link.Stop();
    if (stats.count("up_dropped") && (stats.at("up_dropped") || stats.at("down_dropped")))
        job->problem += " (the emulator dropped packets)";
}

const Job* FindJob(const std::vector<Job>& jobs, const Link& link, Tool tool, int count)
{
    for (const Job& job : jobs)
        if (job.link.upKbps == link.upKbps && job.link.downKbps == link.downKbps &&
            job.link.ipv6 == link.ipv6 && job.tool == tool && job.count == count)
            return &job;
    return nullptr;
}

// The median of the estimates that exist; a run without an estimate counts as 0, so that
// failures pull the median down instead of vanishing.
double MedianEstimate(const Job& job)
{
    std::vector<double> values;
    for (double estimate : job.estimates)
        values.push_back(std::max(0.0, estimate));
    return Median(values);
}

std::string Cell(const Job* job, double ideal, bool fractional)
{
    if (job == nullptr)
        return "";
    if (job->estimates.empty())
        return "failed";
    const double median = MedianEstimate(*job);
    char text[64];
    std::snprintf(text, sizeof text, fractional ? "%.1f (%.3f)" : "%.0f (%.3f)", median,
                  median / ideal);
    return text;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options))
    {
        std::fprintf(stderr, "usage: ostrel_accuracy [--links 128,256,1000/8000,1000v6,...] "
                             "[--counts 5,20] [--repeats 5] [--delay MS] [--jobs N] "
                             "[--tools ostrel,ping] [--priority realtime|normal]\n");
        return 2;
    }
    if (!EmulatedLinkSkipReason().empty())
    {
        std::fprintf(stderr, "ostrel_accuracy: %s\n", EmulatedLinkSkipReason().c_str());
        return 1;
    }

    const std::string loadBefore = LoadAverage();
    std::vector<Job> jobs;
    for (const Link& link : options.links)
        for (Tool tool : options.tools)
            for (int count : options.counts)
                jobs.push_back({link, tool, count, {}, ""});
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
            std::fprintf(stderr, "%s kbit/s, %s, %d probes:", LinkName(job.link).c_str(),
                         ToolName(job.tool), job.count);
            for (double estimate : job.estimates)
                std::fprintf(stderr, " %.1f", estimate);
            std::fprintf(stderr, "%s%s\n", job.problem.empty() ? "" : "  ", job.problem.c_str());
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < options.jobs; ++i)
        threads.emplace_back(worker);
    for (std::thread& thread : threads)
        thread.join();

    std::printf("Median of %d measurements per cell, kbit/s, with the ratio to the ideal "
                "figure in brackets; %g ms one-way delay; probers at %s priority; load average "
                "%s before, %s after.\n\n",
                options.repeats, options.delayMs, options.realtime ? "real-time" : "normal",
                loadBefore.c_str(), LoadAverage().c_str());
    std::printf("| link kbit/s | ideal kbit/s |");
    for (Tool tool : options.tools)
        for (int count : options.counts)
            std::printf(" %s, %d probes |", ToolName(tool), count);
    std::printf("\n|---|---|");
    for (size_t i = 0; i < options.tools.size() * options.counts.size(); ++i)
        std::printf("---|");
    std::printf("\n");
    for (const Link& link : options.links)
    {
        const double ideal = IdealEstimate(link.upKbps, link.downKbps);
        std::printf("| %s | %.1f |", LinkName(link).c_str(), ideal);
        for (Tool tool : options.tools)
            for (int count : options.counts)
                std::printf(
                    " %s |",
                    Cell(FindJob(jobs, link, tool, count), ideal, tool == Tool::Ping).c_str());
        std::printf("\n");
    }

    std::printf("\nEvery measurement (kbit/s; -1: no estimate):\n\n");
    for (const Job& job : jobs)
    {
        std::printf("- %s kbit/s, %s, %d probes:", LinkName(job.link).c_str(), ToolName(job.tool),
                    job.count);
        for (double estimate : job.estimates)
            std::printf(job.tool == Tool::Ping ? " %.1f" : " %.0f", estimate);
        std::printf("%s%s\n", job.problem.empty() ? "" : " -- ", job.problem.c_str());
    }

    // The targets: 5 probes within 5 % from 128 to 2000 kbit/s, 20 probes within 10 % at
    // 10000 kbit/s (symmetric links).
    std::printf("\nTargets:\n");
    int missed = 0;
    for (const Job& job : jobs)
    {
        if (job.tool != Tool::Ostrel || job.link.upKbps != job.link.downKbps)
            continue;
        double tolerance = 0;
        if (job.count == 5 && job.link.upKbps >= 128 && job.link.upKbps <= 2000)
            tolerance = 0.05;
        else if (job.count == 20 && job.link.upKbps == 10000)
            tolerance = 0.10;
        else
            continue;
        const double ratio =
            MedianEstimate(job) / IdealEstimate(job.link.upKbps, job.link.downKbps);
        const bool met = std::fabs(ratio - 1) <= tolerance;
        missed += met ? 0 : 1;
        std::printf("- %s kbit/s, %d probes: ratio %.3f, within %.0f %%: %s\n",
                    LinkName(job.link).c_str(), job.count, ratio, tolerance * 100,
                    met ? "met" : "MISSED");
    }
    return missed == 0 ? 0 : 1;
}
