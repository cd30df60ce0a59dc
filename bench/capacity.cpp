// ostrel_capacity_bench: the capacity figures Ostrel states against the true capacity of
// emulated links: the capacity phase of a plain run (the capacity mode within its budget of
// about 2 s and 300 probes), the capacity mode with its own default budget, the minimum
// formula of the 5-probe measurement and the same formula on 100 system pings per size.
//
// For each link it starts a fresh emulated link and runs on it, one after another, REPEATS
// measurements of each capacity-mode column (`ostrel-cli --capacity`, JSON read back), then
// PRECISE_REPEATS 5-probe measurements through the engine and REPEATS pairs of
// `ping -c 100 -i 0.01 -s 32` and `-s 1032`. The true capacity of a link is its slower
// direction: a pair leaves the bottleneck of each direction spaced by that direction's rate,
// so the slower one sets the spacing; on a path of several links, the slowest of them. (The
// minimum formula measures 2 / (1/up + 1/down) instead, and on a path the sum of 1/rate over
// all its links, see docs/accuracy.md.)
//
// The column "plain" runs whole plain measurements instead (`ostrel_probe measure`, a short
// pause after each reply): the capacity line with its notes ("more than one slow link", "in
// the slower direction") and, beside it, the size difference of the same probes, the minimum
// formula. Links may carry a batching link behind the path (:aggregate=..., :grant=...), whose
// true capacity is then still the path's narrowest link.
//
// Prints a Markdown table: per column the median, its ratio to the true capacity and the
// range; for the capacity-mode columns and the 5-probe figure also the share of runs within
// 5 % of the true capacity and the interval coverage, the share of runs whose stated interval
// holds the true capacity (an unsteady range by its ends, "above N" when the truth is above N,
// no figure never); the capacity mode's median probes and seconds; the emulator's lateness;
// then the command that made it. Needs root (namespaces).
//
//   ostrel_capacity_bench [--links 1000,10000,10000/100000,10000:jitter=2,10000:cross=5000,
//                                  100000+100000+10000,10000:reply-jitter=12,...]
//                         [--repeats 5] [--precise-repeats N] [--delay MS]
//                         [--columns phase,plain,capacity,precise,ping]
//                         [--phase-seconds 2] [--phase-probes 300]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/bench_support.h"
#include "bench/capacity_claims.h"
#include "tests/support/json_reader.h"
#include "tests/support/probe_output.h"
#include "tools/linkemu/emulated_link.h"
#include "tools/linkemu/kept_up.h"

namespace
{
constexpr double NO_FIGURE = 0;      // a measurement without a figure enters the median as 0
constexpr double MBIT = 1000;        // the unit of the table's rates, in kbit/s
constexpr double CLOSE_SHARE = 0.05; // "within 5 %" of the true capacity
constexpr double COVERAGE_TARGET = 0.9;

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

    bool phase = false; // the capacity phase's budget
    bool plain = false; // whole plain runs: the phase, its notes and the runs' size difference
    bool capacity = true;
    bool precise = true;
    bool ping = true;
    int preciseRepeats = 0; // 0: as many as --repeats
    double phaseSeconds = 2;
    int phaseProbes = 300;
};

struct CapacityRun
{
    Statement said;
    int probes = 0;
    double seconds = 0;
};

// What a plain run's lines say beside its capacity line.
struct PlainNotes
{
    int severalSlowLinks = 0; // "The sizes suggest ...: more than one slow link on the path"
    int otherDirection = 0;   // "... in the slower direction, about ... in the other"
};

struct Row
{
    BenchLink link;
    std::vector<CapacityRun> phase;
    std::vector<CapacityRun> plain;
    std::vector<Statement> plainSizes; // the same runs' size difference: the minimum formula
    PlainNotes notes;
    std::vector<CapacityRun> capacity;
    std::vector<Statement> precise;
    std::vector<double> ping; // kbit/s
    EmulatorLateness late;
    std::string problem;
};

double TrueCapacity(const BenchLink& link)
{
    return std::min(NarrowestKbps(link, true), NarrowestKbps(link, false));
}

bool ParseOptions(int argc, char** argv, Options* options)
{
    const auto readOther = [options](const std::string& name, const std::string& value)
    {
        if (name == "--columns")
        {
            const std::vector<std::string> columns = Split(value, ',');
            const auto asked = [&columns](const char* column)
            { return std::find(columns.begin(), columns.end(), column) != columns.end(); };
            options->phase = asked("phase");
            options->plain = asked("plain");
            options->capacity = asked("capacity");
            options->precise = asked("precise");
            options->ping = asked("ping");
            return !columns.empty() &&
                   static_cast<size_t>(options->phase + options->plain + options->capacity +
                                       options->precise + options->ping) == columns.size();
        }
        if (name == "--precise-repeats")
            options->preciseRepeats = std::atoi(value.c_str());
        else if (name == "--phase-seconds")
            options->phaseSeconds = std::atof(value.c_str());
        else if (name == "--phase-probes")
            options->phaseProbes = std::atoi(value.c_str());
        else
            return false;
        return true;
    };
    if (!ParseBenchOptions(argc, argv, options, readOther))
        return false;
    if (options->preciseRepeats == 0)
        options->preciseRepeats = options->repeats;
    // The capacity mode measures IPv4 hosts only.
    return options->preciseRepeats >= 1 && options->phaseSeconds > 0 && options->phaseProbes >= 2 &&
           std::none_of(options->links.begin(), options->links.end(),
                        [](const BenchLink& link) { return link.ipv6; });
}

bool Close(const Statement& said, double truth)
{
    return WithinShare(said, truth, CLOSE_SHARE);
}

std::vector<std::string> CapacityCommand()
{
    return {OSTREL_CLI, "--capacity", "--json", FAR_ADDRESS};
}

// One run of command, which writes the capacity mode's JSON.
void RunCapacityMode(const CEmulatedLink& link, const std::vector<std::string>& command,
                     std::vector<CapacityRun>* runs, std::string* problem)
{
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult result = RunProgramToEnd(ProberCommand(link, command, true), 60000);
    CapacityRun run;
    // A run without a figure says nothing of its time in the JSON: the program's own time.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    JsonValue json;
    if (!CJsonReader::Parse(result.output, &json) || json.kind != JsonValue::Object)
    {
        *problem += " capacity mode output unreadable: " + result.output.substr(0, 200);
    }
    else
    {
        run.probes = static_cast<int>(JsonNumberOr(json, "sent", 0));
        if (json.Has("capacity"))
        {
            const JsonValue& capacity = json["capacity"];
            run.said = StatementOf(capacity);
            if (capacity.kind == JsonValue::Object)
            {
                run.probes = static_cast<int>(JsonNumberOr(capacity, "probes", run.probes));
                run.seconds = JsonNumberOr(capacity, "seconds", run.seconds);
            }
        }
    }
    runs->push_back(run);
}

// The probes and seconds a capacity member of the JSON states.
void ReadRunSize(const JsonValue& capacity, CapacityRun* run)
{
    if (capacity.kind != JsonValue::Object)
        return;
    run->probes = static_cast<int>(JsonNumberOr(capacity, "probes", run->probes));
    run->seconds = JsonNumberOr(capacity, "seconds", run->seconds);
}

// Whole plain runs as the dialog and ostrel-cli make them (a short pause after each reply,
// which the runs' smallest round trips do not depend on): the capacity line and its notes,
// and the size difference of the same probes, the minimum formula beside it.
void RunPlain(const CEmulatedLink& link, int repeats, Row* row)
{
    const ProgramResult result = RunProgramToEnd(
        ProberCommand(
            link, ShortPauseProbeCommand({"measure", FAR_ADDRESS, "5", std::to_string(repeats)}),
            true),
        repeats * 60000);
    const std::vector<PrintedMeasurement> printed = ReadPrintedMeasurements(result.output);
    const std::vector<ToolMeasurement> measurements = ParseToolOutput(result.output);
    for (size_t i = 0; i < printed.size() && i < measurements.size(); ++i)
    {
        CapacityRun run;
        const JsonValue& capacity = printed[i].json["capacity"];
        run.said = StatementOf(capacity);
        ReadRunSize(capacity, &run);
        row->plain.push_back(run);
        row->plainSizes.push_back(StatementOf(measurements[i]));
        for (const ToolLine& line : measurements[i].lines)
        {
            if (line.text.find("more than one slow link") != std::string::npos)
                ++row->notes.severalSlowLinks;
            if (line.text.find("in the slower direction") != std::string::npos)
                ++row->notes.otherDirection;
        }
    }
    if (printed.size() < static_cast<size_t>(repeats))
        row->problem += " plain runs: " + std::to_string(printed.size()) + " of " +
                        std::to_string(repeats) + " read";
}

void RunPrecise(const CEmulatedLink& link, int repeats, Row* row)
{
    const ProgramResult result = RunProgramToEnd(
        ProberCommand(link, ProbeCommand({"runs", FAR_ADDRESS, "5", std::to_string(repeats)}),
                      true),
        repeats * 60000);
    for (const ToolMeasurement& measurement : ParseToolOutput(result.output))
        row->precise.push_back(StatementOf(measurement));
}

void RunPing(const CEmulatedLink& link, Row* row)
{
    std::map<int, double> times[2];
    if (!PingBothSizes(link, {"-c", "100", "-i", "0.01"}, FAR_ADDRESS, true, 60000, times))
        row->problem += " ping cannot be run (install iputils-ping)";
    const double kbps = MinimumEstimateFromTimes(times[0], times[1]);
    row->ping.push_back(kbps > 0 ? kbps : NO_FIGURE);
}

// The capacity phase as a measurement runs it after its two runs, through the probe tool.
std::vector<std::string> PhaseCommand(const Options& options)
{
    return ProbeCommand(
        {"phase", FAR_ADDRESS, Number(options.phaseSeconds), std::to_string(options.phaseProbes)});
}

// How long the emulator must last for a row: the capacity runs, the 5-probe measurements
// (about 12 s each) and the pings, with room to spare.
double RowSeconds(const Options& options)
{
    return options.repeats * 120 + options.preciseRepeats * 30 + 120;
}

void RunRow(const Options& options, Row* row)
{
    CEmulatedLink link(BenchLinkSettings(row->link, options.delayMs, RowSeconds(options)));
    if (!link.Ok())
    {
        row->problem = link.Error();
        return;
    }
    for (int i = 0; options.phase && i < options.repeats; ++i)
        RunCapacityMode(link, PhaseCommand(options), &row->phase, &row->problem);
    if (options.plain)
        RunPlain(link, options.repeats, row);
    for (int i = 0; options.capacity && i < options.repeats; ++i)
        RunCapacityMode(link, CapacityCommand(), &row->capacity, &row->problem);
    if (options.precise)
        RunPrecise(link, options.preciseRepeats, row);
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
    return row.late.meanUs >= 0 &&
           KeptUpWith(std::max(NarrowestKbps(row.link, true), NarrowestKbps(row.link, false)),
                      static_cast<double>(row.late.meanUs), static_cast<double>(row.late.p99Us));
}

std::vector<double> Figures(const std::vector<Statement>& said)
{
    std::vector<double> values;
    for (const Statement& one : said)
        values.push_back(one.claim == Claim::Figure ? one.kbps : NO_FIGURE);
    return values;
}

std::vector<Statement> Statements(const std::vector<CapacityRun>& runs)
{
    std::vector<Statement> said;
    for (const CapacityRun& run : runs)
        said.push_back(run.said);
    return said;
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

double ShareOf(const std::vector<Statement>& said, double truth,
               bool (*counts)(const Statement&, double))
{
    if (said.empty())
        return 0;
    return static_cast<double>(std::count_if(said.begin(), said.end(),
                                             [&](const Statement& one)
                                             { return counts(one, truth); })) /
           static_cast<double>(said.size());
}

std::string ShareCell(const std::vector<Statement>& said, double truth,
                      bool (*counts)(const Statement&, double))
{
    if (said.empty())
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f %%", 100 * ShareOf(said, truth, counts));
    return text;
}

// "28 / 1 / 1 / 0": figures, unsteady ranges, lower bounds and no figure.
std::string ClaimsCell(const std::vector<Statement>& said)
{
    if (said.empty())
        return "";
    int counts[4] = {0, 0, 0, 0};
    for (const Statement& one : said)
        ++counts[one.claim == Claim::Figure     ? 0
                 : one.claim == Claim::Unsteady ? 1
                 : one.claim == Claim::Above    ? 2
                                                : 3];
    char text[64];
    std::snprintf(text, sizeof text, "%d / %d / %d / %d", counts[0], counts[1], counts[2],
                  counts[3]);
    return text;
}

double MedianOf(const std::vector<CapacityRun>& runs, double (*field)(const CapacityRun&))
{
    std::vector<double> values;
    for (const CapacityRun& run : runs)
        values.push_back(field(run));
    return values.empty() ? 0 : Median(values);
}

double ProbesOf(const CapacityRun& run)
{
    return run.probes;
}

double SecondsOf(const CapacityRun& run)
{
    return run.seconds;
}

double MostOf(const std::vector<CapacityRun>& runs, double (*field)(const CapacityRun&))
{
    double most = 0;
    for (const CapacityRun& run : runs)
        most = std::max(most, field(run));
    return most;
}

// The cells of one capacity-mode column: figures, within 5 %, coverage, claims, probes and
// seconds.
std::string ModeCells(const std::vector<CapacityRun>& runs, double truth)
{
    const std::vector<Statement> said = Statements(runs);
    char text[64];
    std::snprintf(text, sizeof text, "%.0f | %.2f", MedianOf(runs, ProbesOf),
                  MedianOf(runs, SecondsOf));
    return FigureCell(Figures(said), truth) + " | " + ShareCell(said, truth, Close) + " | " +
           ShareCell(said, truth, Covers) + " | " + ClaimsCell(said) + " | " + text;
}

// The accuracy asked of the median of one row of the capacity mode with its own budget.
double MedianTolerance(const BenchLink& link)
{
    if (link.jitterMs > 0 || link.crossKbps > 0 || link.replyJitterMs > 0)
        return 0.05;
    if (NarrowestKbps(link, true) != NarrowestKbps(link, false))
        return 0.05;
    return TrueCapacity(link) <= 50000 ? 0.02 : 0.05;
}

class CTargets
{
public:
    void Report(const std::string& what, bool met)
    {
        m_missed += met ? 0 : 1;
        std::printf("- %s: %s\n", what.c_str(), met ? "met" : "MISSED");
    }
    int Missed() const { return m_missed; }

private:
    int m_missed = 0;
};

// The capacity phase, against the figure a plain run and the dialog must show: median
// within 2 % and every run within 5 % from 1 to 100 Mbit/s on every condition but a busy
// far host, where the interval must widen instead (coverage); coverage at least 90 %
// everywhere; at most the phase's budget of time from 1 Mbit/s up.
void PhaseTargets(const Row& row, const std::vector<CapacityRun>& runs, const char* column,
                  double budgetSeconds, CTargets* targets)
{
    const double truth = TrueCapacity(row.link);
    const std::vector<Statement> said = Statements(runs);
    const std::string name = std::string(column) + ", " + LinkName(row.link, MBIT) + " Mbit/s";
    char text[200];
    if (row.link.replyJitterMs == 0)
    {
        const double ratio = Median(Figures(said)) / truth;
        std::snprintf(text, sizeof text, "%s: median within 2 %% (ratio %.3f)%s", name.c_str(),
                      ratio, KeptUp(row) ? "" : ", emulator did not keep up");
        targets->Report(text, std::fabs(ratio - 1) <= 0.02);
        std::snprintf(text, sizeof text, "%s: every run within 5 %% (%.0f %% of them)",
                      name.c_str(), 100 * ShareOf(said, truth, Close));
        targets->Report(text, ShareOf(said, truth, Close) == 1);
    }
    std::snprintf(text, sizeof text, "%s: interval coverage at least 90 %% (%.0f %%)", name.c_str(),
                  100 * ShareOf(said, truth, Covers));
    targets->Report(text, ShareOf(said, truth, Covers) >= COVERAGE_TARGET);
    if (truth >= 1000)
    {
        std::snprintf(text, sizeof text, "%s: at most %g s (most: %.2f s)", name.c_str(),
                      budgetSeconds, MostOf(runs, SecondsOf));
        targets->Report(text, MostOf(runs, SecondsOf) <= budgetSeconds);
    }
}

// A single link the same both ways, whose runs' sizes and pairs must agree.
bool SingleSymmetricLink(const BenchLink& link)
{
    return link.further.empty() && link.upKbps == link.downKbps;
}

int Count(const std::vector<CapacityRun>& runs, Claim claim)
{
    return static_cast<int>(std::count_if(runs.begin(), runs.end(),
                                          [claim](const CapacityRun& run)
                                          { return run.said.claim == claim; }));
}

// The plain run beside the phase's targets: its figure never further off than the minimum
// formula on the same probes; its notes only where the path has them; a figure, not a
// bound, on a slow busy link.
void PlainTargets(const Row& row, CTargets* targets)
{
    const double truth = TrueCapacity(row.link);
    const std::string name = "plain run, " + LinkName(row.link, MBIT) + " Mbit/s";
    const double error = std::fabs(Median(Figures(Statements(row.plain))) / truth - 1);
    const double peerError = std::fabs(Median(Figures(row.plainSizes)) / truth - 1);
    char text[240];
    std::snprintf(text, sizeof text,
                  "%s: median error no worse than the minimum formula's (%.1f %% against %.1f %%)",
                  name.c_str(), 100 * error, 100 * peerError);
    targets->Report(text, error <= peerError);
    const int runs = static_cast<int>(row.plain.size());
    const int notes = row.notes.severalSlowLinks + row.notes.otherDirection;
    if (SingleSymmetricLink(row.link))
    {
        std::snprintf(text, sizeof text, "%s: no note (%d of %d runs had one)", name.c_str(), notes,
                      runs);
        targets->Report(text, notes == 0);
    }
    else
    {
        std::snprintf(text, sizeof text, "%s: a note in at least 95 %% (%d of %d)", name.c_str(),
                      notes, runs);
        targets->Report(text, notes >= 0.95 * runs);
    }
    if (truth <= 1000 && row.link.crossKbps > 0)
    {
        const int above = Count(row.plain, Claim::Above);
        std::snprintf(text, sizeof text, "%s: \"above N\" at most 1 in 30 (%d of %d)", name.c_str(),
                      above, runs);
        targets->Report(text, 30 * above <= runs);
    }
}

// The capacity mode with its own budget, as before the phase.
void CapacityTargets(const Row& row, CTargets* targets)
{
    const double truth = TrueCapacity(row.link);
    const std::vector<double> values = Figures(Statements(row.capacity));
    const double ratio = Median(values) / truth;
    const double tolerance = MedianTolerance(row.link);
    const std::string name = LinkName(row.link, MBIT) + " Mbit/s";
    char text[200];
    std::snprintf(text, sizeof text, "%s: median within %.0f %% (ratio %.3f)%s", name.c_str(),
                  tolerance * 100, ratio, KeptUp(row) ? "" : ", emulator did not keep up");
    targets->Report(text, std::fabs(ratio - 1) <= tolerance);
    const auto range = std::minmax_element(values.begin(), values.end());
    std::snprintf(text, sizeof text, "%s: every single result within 10 %%", name.c_str());
    targets->Report(text, *range.first >= 0.9 * truth && *range.second <= 1.1 * truth);
    if (truth >= 10000)
    {
        std::snprintf(text, sizeof text,
                      "%s: at most 5 s and 500 probes (most: %.1f s, %.0f probes)", name.c_str(),
                      MostOf(row.capacity, SecondsOf), MostOf(row.capacity, ProbesOf));
        targets->Report(text, MostOf(row.capacity, SecondsOf) <= 5 &&
                                  MostOf(row.capacity, ProbesOf) <= 500);
    }
    if (!row.ping.empty() && row.link.further.empty() &&
        (row.link.upKbps == 50000 || row.link.upKbps == 100000) &&
        row.link.upKbps == row.link.downKbps && row.link.jitterMs == 0 && row.link.crossKbps == 0 &&
        row.link.replyJitterMs == 0)
    {
        const double pingError = std::fabs(Median(row.ping) / truth - 1);
        const double probes = MedianOf(row.capacity, ProbesOf);
        std::snprintf(text, sizeof text,
                      "%s: ahead of the 100-ping minimum formula (%.1f %% against %.1f %%, %.0f "
                      "against 200 probes)",
                      name.c_str(), 100 * std::fabs(ratio - 1), 100 * pingError, probes);
        targets->Report(text, std::fabs(ratio - 1) < pingError && probes < 200);
    }
}

int PrintTargets(const Options& options, const std::vector<Row>& rows)
{
    CTargets targets;
    std::printf("\nTargets:\n");
    for (const Row& row : rows)
    {
        if (!row.phase.empty())
            PhaseTargets(row, row.phase, "phase", options.phaseSeconds, &targets);
        if (!row.plain.empty())
        {
            PhaseTargets(row, row.plain, "plain run", options.phaseSeconds, &targets);
            PlainTargets(row, &targets);
        }
        if (!row.capacity.empty())
            CapacityTargets(row, &targets);
    }
    return targets.Missed();
}

void PrintProgress(const Row& row)
{
    const auto print = [](const char* name, const std::vector<CapacityRun>& runs)
    {
        if (runs.empty())
            return;
        std::fprintf(stderr, " %s", name);
        for (const CapacityRun& run : runs)
            std::fprintf(stderr, " %.1f [%.1f–%.1f] (%d, %.2f s)", run.said.kbps, run.said.lowKbps,
                         run.said.highKbps, run.probes, run.seconds);
        std::fprintf(stderr, ";");
    };
    std::fprintf(stderr, "%s Mbit/s:", LinkName(row.link, MBIT).c_str());
    print("phase", row.phase);
    print("plain", row.plain);
    std::fprintf(stderr, " notes %d/%d;", row.notes.severalSlowLinks, row.notes.otherDirection);
    print("capacity", row.capacity);
    std::fprintf(stderr, " precise");
    for (const Statement& said : row.precise)
        std::fprintf(stderr, " %.0f [%.0f–%.0f]", said.kbps, said.lowKbps, said.highKbps);
    std::fprintf(stderr, "; ping");
    for (double kbps : row.ping)
        std::fprintf(stderr, " %.0f", kbps);
    std::fprintf(stderr, "; late %lld/%lld/%lld us %s\n", row.late.meanUs, row.late.p99Us,
                 row.late.maxUs, row.problem.c_str());
}

void PrintTable(const Options& options, const std::vector<Row>& rows)
{
    const char* const modeHeaders = " median (ratio) range | within 5 % | coverage | "
                                    "figure / unsteady / above / none | probes | seconds |";
    std::string header = "| link Mbit/s | true | store and forward |";
    std::string rule = "|---|---|---|";
    const auto add = [&header, &rule](const std::string& name, const char* cells, int count)
    {
        header += " " + name + cells;
        for (int i = 0; i < count; ++i)
            rule += "---|";
    };
    if (options.phase)
        add("phase " + Number(options.phaseSeconds) + " s, " + std::to_string(options.phaseProbes) +
                " probes:",
            modeHeaders, 6);
    if (options.plain)
        add("plain run:",
            " median (ratio) range | within 5 % | coverage | figure / unsteady / "
            "above / none | probes | seconds | notes: several links / other "
            "direction | size difference of the same probes: median (ratio) range "
            "| coverage |",
            9);
    if (options.capacity)
        add("capacity mode:", modeHeaders, 6);
    if (options.precise)
        add("5-probe size difference:", " median (ratio) range | within 5 % | coverage | runs |",
            4);
    if (options.ping)
        add("100-ping minimum formula |", "", 1);
    add("emulator late, mean / p99 / max µs |", "", 1);
    std::printf("%s\n%s\n", header.c_str(), rule.c_str());
    for (const Row& row : rows)
    {
        const double truth = TrueCapacity(row.link);
        std::printf("| %s | %.0f | %.2f |", LinkName(row.link, MBIT).c_str(), truth / 1000,
                    StoreAndForwardKbps(row.link) / 1000);
        if (options.phase)
            std::printf(" %s |", ModeCells(row.phase, truth).c_str());
        if (options.plain)
            std::printf(" %s | %d / %d | %s | %s |", ModeCells(row.plain, truth).c_str(),
                        row.notes.severalSlowLinks, row.notes.otherDirection,
                        FigureCell(Figures(row.plainSizes), truth).c_str(),
                        ShareCell(row.plainSizes, truth, Covers).c_str());
        if (options.capacity)
            std::printf(" %s |", ModeCells(row.capacity, truth).c_str());
        if (options.precise)
            std::printf(" %s | %s | %s | %zu |", FigureCell(Figures(row.precise), truth).c_str(),
                        ShareCell(row.precise, truth, Close).c_str(),
                        ShareCell(row.precise, truth, Covers).c_str(), row.precise.size());
        if (options.ping)
            std::printf(" %s |", FigureCell(row.ping, truth).c_str());
        std::printf(" %lld / %lld / %lld%s |\n", row.late.meanUs, row.late.p99Us, row.late.maxUs,
                    KeptUp(row) ? "" : " (did not keep up)");
    }
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The command line as it can be typed again.
std::string CommandLine(int argc, char** argv)
{
    std::string line = "sudo build/bench/ostrel_capacity_bench";
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const bool plain = argument.find_first_of(" \"'$\\") == std::string::npos;
        line += plain ? " " + argument : " '" + argument + "'";
    }
    return line;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const int status = CannotStart(
            "ostrel_capacity_bench", ParseOptions(argc, argv, &options),
            "[--links 1000,10000/100000,10000:jitter=2,10000:cross=5000,10000:reply-jitter=12,"
            "...] [--repeats 5] [--precise-repeats N] [--delay MS] "
            "[--columns phase,plain,capacity,precise,ping] [--phase-seconds 2] [--phase-probes "
            "300]"))
        return status;
    const auto started = std::chrono::steady_clock::now();
    const std::string loadBefore = LoadAverage();
    std::vector<Row> rows;
    for (const BenchLink& link : options.links)
    {
        Row row;
        row.link = link;
        RunRow(options, &row);
        PrintProgress(row);
        rows.push_back(row);
    }

    std::printf("Median of %d measurements per capacity-mode cell and of %d per 5-probe cell, in "
                "Mbit/s, its ratio to the true capacity (the slower direction of the slowest "
                "link) in brackets, then the range of the single results; a measurement without "
                "a figure counts as 0. \"within 5 %%\": the share of runs whose figure lies within "
                "5 %% of the true capacity; \"coverage\": the share whose stated interval holds "
                "it (an unsteady range by its ends, \"above N\" when the truth is above N, no "
                "figure never). %g ms one-way delay. Paths of links in series are listed from "
                "the prober's side; \"store and forward\" is what the minimum round trips of "
                "two sizes measure there, 2 / (sum of 1/rate over the links of both ways).\n\n",
                options.repeats, options.preciseRepeats, options.delayMs);
    PrintTable(options, rows);
    for (const Row& row : rows)
        if (!row.problem.empty())
            std::printf("\n%s: %s", LinkName(row.link, MBIT).c_str(), row.problem.c_str());
    std::printf("\n\nMade by: %s\n", CommandLine(argc, argv).c_str());
    if (options.phase)
    {
        std::string phase;
        for (const std::string& argument : PhaseCommand(options))
            phase += " " + argument;
        std::printf("Phase runs:%s\n", phase.c_str());
    }
    std::printf("Took %.1f minutes; load average before %s, after %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                    60,
                loadBefore.c_str(), LoadAverage().c_str());
    return PrintTargets(options, rows) == 0 ? 0 : 1;
}
