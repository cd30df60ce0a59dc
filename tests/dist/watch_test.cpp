// ostrel-cli watching paths: several hosts one after another, rounds with --every and --runs,
// --json-lines, the --openmetrics file, and SIGINT or SIGTERM in the middle of it all.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/dist/metrics_support.h"
#include "tests/support/case_name.h"
#include "tests/support/wait.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
// A round of two hosts with -n 1 takes seconds; two rounds are ten seconds apart at least.
constexpr int WATCH_TIMEOUT_MS = 90000;
// What a stopped run may take to write its output and end: the probe in flight waits a second.
constexpr int STOP_TIMEOUT_MS = 10000;
constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

std::string Slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The file parsed, with no fault in it.
Exposition ReadMetrics(const std::string& path)
{
    const std::string text = Slurp(path);
    const Exposition exposition = ParseExposition(text);
    EXPECT_EQ("", exposition.faults) << text;
    return exposition;
}

// The one sample of name for host, or a failure.
double SampleOf(const Exposition& metrics, const std::string& name, const std::string& host,
                std::map<std::string, std::string> labels = {})
{
    labels["host"] = host;
    const std::vector<MetricSample> found = metrics.Find(name, labels);
    EXPECT_EQ(1u, found.size()) << name << " for " << host;
    return found.empty() ? -1 : found.front().value;
}

// Whether the measurement in json counts as measured for the exit status.
bool Measured(const JsonValue& json)
{
    const JsonValue& capacity = json["capacity"];
    // A lower bound is no figure: "lower_bound" in the bandwidth mode, the claim in the
    // capacity mode.
    const bool capacityFigure =
        capacity.kind == JsonValue::Object &&
        (!capacity.Has("lower_bound") || !capacity["lower_bound"].boolean) &&
        (!capacity.Has("claim") || capacity["claim"].text != "lower_bound");
    // A bandwidth figure that ticks made up does not count.
    const bool bandwidth =
        json["bandwidth_kbps"].kind == JsonValue::Number &&
        !(json.Has("bandwidth_tick_artefact") && json["bandwidth_tick_artefact"].boolean);
    return bandwidth || capacityFigure;
}

// The metrics file of the last round agrees with its JSON lines: success, probe counters that
// add up over every round, and the minimum round trip of each size.
void ExpectMetricsOfLastRound(const Exposition& metrics, const std::vector<JsonValue>& lines,
                              size_t hosts)
{
    ASSERT_GE(lines.size(), hosts);
    for (size_t i = lines.size() - hosts; i < lines.size(); ++i)
    {
        const JsonValue& json = lines[i];
        const std::string host = json["host"].text;
        SCOPED_TRACE(host);
        EXPECT_EQ(Measured(json) ? 1 : 0, SampleOf(metrics, "ostrel_measurement_success", host));
        EXPECT_DOUBLE_EQ(UtcSeconds(json["started_at"].text),
                         SampleOf(metrics, "ostrel_last_measurement_timestamp_seconds", host));
        // Every echo request counts: the runs' and the capacity phase's (in capacity mode the
        // run's probes are the document's own).
        double sent = 0;
        double answered = 0;
        for (const JsonValue& earlier : lines)
            if (earlier["host"].text == host)
            {
                const JsonValue& phase = earlier["capacity"];
                const bool phaseRan =
                    earlier["mode"].text == "bandwidth" && phase.kind == JsonValue::Object;
                sent += earlier["sent"].number + (phaseRan ? phase["probes"].number : 0);
                answered += earlier["answered"].number + (phaseRan ? phase["answered"].number : 0);
            }
        EXPECT_EQ(sent, SampleOf(metrics, "ostrel_probes_sent_total", host));
        EXPECT_EQ(answered, SampleOf(metrics, "ostrel_probes_answered_total", host));
        std::map<int, double> minimum;
        for (const JsonValue& probe : json["probes"].items)
            if (probe["rtt_us"].kind == JsonValue::Number)
            {
                const int size = static_cast<int>(probe["size_bytes"].number);
                const double seconds = probe["rtt_us"].number / 1e6;
                minimum[size] = minimum.count(size) ? std::min(minimum[size], seconds) : seconds;
            }
        for (const auto& [size, seconds] : minimum)
            EXPECT_DOUBLE_EQ(seconds, SampleOf(metrics, "ostrel_round_trip_minimum_seconds", host,
                                               {{"size", std::to_string(size)}}))
                << "size " << size;
        EXPECT_EQ(minimum.size(),
                  metrics.Find("ostrel_round_trip_median_seconds", {{"host", host}}).size());
    }
    EXPECT_EQ("counter", metrics.types.at("ostrel_probes_sent_total"));
    EXPECT_EQ("gauge", metrics.types.at("ostrel_measurement_success"));
}

// The lock that keeps a second watcher off the metrics file: beside it, and left there.
constexpr const char* METRICS_LOCK = ".ostrel.prom.lock";

// No temporary file of the writer is left beside the metrics file: the folder holds names
// alone.
void ExpectOnlyInFolder(const std::string& folder, const std::set<std::string>& names)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(1u, names.count(entry.path().filename().string()))
            << entry.path().filename().string() << " left in the folder";
}

// ---- usage -------------------------------------------------------------------------------

// Options that are missing a value, out of range, not decimal, or that do nothing with the
// rest of the command line: refused with exit status 2, nothing measured (cli_test.cpp's
// CliUsage test).
INSTANTIATE_TEST_SUITE_P(
    WatchMistakes, CliUsage,
    ::testing::Values(
        UsageMistake{"EveryWithoutValue", {"127.0.0.1", "--every"}, "--every needs"},
        UsageMistake{"EveryBelowTheLimit", {"--every", "9.9", "h"}, "from 10 to 86400"},
        UsageMistake{"EveryAboveTheLimit", {"--every", "86401", "h"}, "not '86401'"},
        UsageMistake{"EveryHexadecimal", {"--every", "0x10", "h"}, "not '0x10'"},
        UsageMistake{"EveryExponent", {"--every", "1e2", "h"}, "not '1e2'"},
        UsageMistake{"EveryInfinite", {"--every", "inf", "h"}, "not 'inf'"},
        UsageMistake{"RunsWithoutEvery", {"--runs", "2", "h"}, "--runs needs --every"},
        UsageMistake{"RunsZero", {"--every", "10", "--runs", "0", "h"}, "not '0'"},
        UsageMistake{"MaxTimeHexadecimal", {"--capacity", "--max-time", "0x10", "h"}, "not '0x10'"},
        UsageMistake{"MaxTimeHexFloat", {"--capacity", "--max-time", "0x1p3", "h"}, "not '0x1p3'"},
        UsageMistake{"MaxTimeBarePoint", {"--capacity", "--max-time", "5.", "h"}, "not '5.'"},
        UsageMistake{"MaxTimeLeadingPoint", {"--capacity", "--max-time", ".5", "h"}, "not '.5'"},
        UsageMistake{"CountWithCapacity", {"--capacity", "-n", "3", "h"}, "-n is for the"},
        UsageMistake{"MaxTimeWithoutCapacity", {"--max-time", "5", "h"}, "--max-time is a budget"},
        UsageMistake{"MaxProbesWithoutCapacity",
                     {"--max-probes", "50", "h"},
                     "--max-probes is a budget of --capacity"},
        UsageMistake{"JsonForTwoHosts", {"--json", "a", "b"}, "use --json-lines"},
        UsageMistake{"JsonEveryRound", {"--json", "--every", "10", "h"}, "use --json-lines"},
        UsageMistake{"JsonAndJsonLines", {"--json", "--json-lines", "h"}, "exclude each other"},
        UsageMistake{"MetricsWithoutFile", {"h", "--openmetrics"}, "--openmetrics needs"},
        UsageMistake{"SameHostTwice", {"a", "b", "a"}, "'a' is given twice"},
        // The last of two would win without a word, and a script would measure something
        // else than it says.
        UsageMistake{"CountTwice", {"-n", "1", "-n", "2", "h"}, "-n is given twice"},
        UsageMistake{"EveryTwice", {"--every", "10", "--every", "20", "h"}, "--every is given"},
        UsageMistake{"RunsTwice",
                     {"--every", "10", "--runs", "1", "--runs", "2", "h"},
                     "--runs is given twice"},
        UsageMistake{"MaxTimeTwice",
                     {"--capacity", "--max-time", "1", "--max-time", "2", "h"},
                     "--max-time is given twice"},
        UsageMistake{"MetricsTwice",
                     {"--openmetrics", "a.prom", "--openmetrics", "b.prom", "h"},
                     "--openmetrics is given twice"},
        UsageMistake{"CapacityTwice", {"--capacity", "--capacity", "h"}, "--capacity is given"},
        UsageMistake{"NoCapacityTwice", {"--no-capacity", "--no-capacity", "h"}, "given twice"},
        UsageMistake{"JsonLinesTwice", {"--json-lines", "--json-lines", "h"}, "given twice"},
        UsageMistake{"FamilyTwice", {"-4", "-4", "h"}, "-4 is given twice"},
        UsageMistake{"BothFamilies", {"-4", "-6", "h"}, "-4 and -6 exclude each other"},
        // Standard output holds the measurements; a file named - is written as ./-.
        UsageMistake{"MetricsToADash", {"--openmetrics", "-", "h"}, "not '-'"}),
    CaseName<UsageMistake>);

TEST(CliWatchHelp, DocumentsTheWatchOptionsAndTheSignalExitStatus)
{
    const CliRun run = RunSplit(RunHere, CliCommand({"--help"}), USAGE_TIMEOUT_MS);
    EXPECT_EQ(0, run.result.exitCode);
    for (const char* phrase : {"HOST...", "--every SECS", "10 to 86400", "--runs N", "--json-lines",
                               "--openmetrics FILE", "130 when", "SIGINT", "SIGTERM", "decimal"})
        EXPECT_NE(std::string::npos, run.result.output.find(phrase)) << phrase;
}

// ---- loopback ----------------------------------------------------------------------------

class CliWatchLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_ICMP_SOCKET();
        ASSERT_TRUE(m_folder.Ok());
        m_metrics = m_folder.Path() + "/ostrel.prom";
    }

    CScratchDir m_folder;
    std::string m_metrics;
};

// Two rounds of 127.0.0.1 and ::1: one JSON line per measurement in the order given, the
// second round at least ten seconds after the first, and the metrics of the last round with
// the counters of both.
TEST_F(CliWatchLoopback, BandwidthRoundsOfSeveralHosts)
{
    const auto started = std::chrono::steady_clock::now();
    const CliRun run =
        RunSplit(RunHere,
                 CliCommand({"-n", "1", "--every", "10", "--runs", "2", "--json-lines",
                             "--openmetrics", m_metrics, "127.0.0.1", "::1"}),
                 WATCH_TIMEOUT_MS);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("two rounds of two hosts took %.1f s\n", seconds);
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ("", run.errors);
    const std::vector<JsonValue> lines = ParseJsonLines(run.result.output);
    ASSERT_EQ(4u, lines.size());
    const char* const hosts[] = {"127.0.0.1", "::1", "127.0.0.1", "::1"};
    bool allMeasured = true;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        EXPECT_EQ(hosts[i], lines[i]["host"].text);
        EXPECT_EQ(hosts[i], lines[i]["address"].text);
        EXPECT_EQ("bandwidth", lines[i]["mode"].text);
        EXPECT_EQ(2, lines[i]["answered"].number);
        if (i >= 2)
            allMeasured = allMeasured && Measured(lines[i]);
    }
    EXPECT_GE(UtcSeconds(lines[2]["started_at"].text) - UtcSeconds(lines[0]["started_at"].text),
              10 - 0.01);
    EXPECT_EQ(allMeasured ? 0 : 1, run.result.exitCode);

    ExpectMetricsOfLastRound(ReadMetrics(m_metrics), lines, 2);
    ExpectPromtoolAccepts(m_metrics);
    ExpectOnlyInFolder(m_folder.Path(), {"ostrel.prom", METRICS_LOCK});
}

// The capacity mode measures several hosts too; its figure and interval are in the metrics as
// the JSON gives them.
TEST_F(CliWatchLoopback, CapacityOfSeveralHosts)
{
    const CliRun run = RunSplit(RunHere,
                                CliCommand({"--capacity", "--max-time", "2", "--json-lines",
                                            "--openmetrics", m_metrics, "127.0.0.1", "::1"}),
                                WATCH_TIMEOUT_MS);
    SCOPED_TRACE(Describe(run));
    const std::vector<JsonValue> lines = ParseJsonLines(run.result.output);
    ASSERT_EQ(2u, lines.size());
    const Exposition metrics = ReadMetrics(m_metrics);
    bool allMeasured = true;
    for (const JsonValue& json : lines)
    {
        const std::string host = json["host"].text;
        EXPECT_EQ("capacity", json["mode"].text);
        allMeasured = allMeasured && Measured(json);
        if (!Measured(json))
            continue;
        const JsonValue& capacity = json["capacity"];
        EXPECT_DOUBLE_EQ(capacity["bits_per_second"].number / 8,
                         SampleOf(metrics, "ostrel_path_capacity_bytes_per_second", host));
        if (capacity["interval_percent"].kind == JsonValue::Number)
        {
            EXPECT_NEAR(capacity["interval_percent"].number / 100,
                        SampleOf(metrics, "ostrel_path_capacity_interval_ratio", host), 1e-12);
        }
    }
    EXPECT_EQ(allMeasured ? 0 : 1, run.result.exitCode);
    ExpectMetricsOfLastRound(metrics, lines, 2);
    ExpectPromtoolAccepts(m_metrics);
}

// A reader that goes away (| head -n 1) ends the watch with exit status 3 after the round,
// rather than measuring for nobody until a signal comes.
TEST_F(CliWatchLoopback, ReaderGoneEndsTheWatch)
{
    const std::vector<std::string> cli =
        CliCommand({"-n", "1", "--every", "10", "--json-lines", "127.0.0.1", "::1"});
    std::vector<std::string> argv{"bash", "-c",
                                  "\"$@\" | head -n 1 >/dev/null; "
                                  "echo \"exit=${PIPESTATUS[0]}\"",
                                  "bash"};
    argv.insert(argv.end(), cli.begin(), cli.end());
    const CliRun run = RunSplit(RunHere, argv, WATCH_TIMEOUT_MS);
    SCOPED_TRACE(Describe(run));
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_EQ("exit=3\n", run.result.output);
    EXPECT_NE(std::string::npos, run.errors.find("cannot write to standard output"));
}

// Quotes, a backslash and bytes that are not UTF-8 in host names: JSON with U+FFFD, label
// values that keep every host apart (a byte that is not UTF-8 as \xNN, a backslash doubled,
// then escaped for the format), and a failed lookup is a success of 0, not a missing series.
TEST_F(CliWatchLoopback, HostileHostNamesAreEscaped)
{
    const std::string quoted = "a\"b\\c";
    // Both read as U+FFFD U+FFFD q in JSON; as labels they must stay two series.
    const std::string notUtf8 = "\xFF\xFEq";
    const std::string otherNotUtf8 = "\xFE\xFFq";
    // What the invalid bytes are written as, spelled out: it must not be taken for them.
    const std::string spelledOut = "\\xFF\\xFEq";
    if (geteuid() != 0)
        GTEST_SKIP() << "a resolver of the test's own (a mount namespace) needs root";
    // The names do not resolve, and no query for them leaves the machine: the only name
    // server is one on loopback that nothing serves.
    const CFileOverlay resolver("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_TRUE(resolver.Ok());
    const CliRun run =
        RunSplit(RunHere,
                 resolver.Wrap(CliCommand({"-n", "1", "--json-lines", "--openmetrics", m_metrics,
                                           quoted, notUtf8, otherNotUtf8, spelledOut})),
                 WATCH_TIMEOUT_MS);
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ(5, run.result.exitCode) << "no host could be probed";
    const std::vector<JsonValue> lines = ParseJsonLines(run.result.output);
    ASSERT_EQ(4u, lines.size());
    const std::string replaced = std::string(REPLACEMENT_CHARACTER) + REPLACEMENT_CHARACTER + "q";
    EXPECT_EQ(quoted, lines[0]["host"].text);
    EXPECT_EQ(replaced, lines[1]["host"].text);
    EXPECT_EQ(replaced, lines[2]["host"].text);

    const std::string text = Slurp(m_metrics);
    EXPECT_NE(std::string::npos, text.find("host=\"a\\\"b\\\\\\\\c\"")) << text;
    const Exposition metrics = ReadMetrics(m_metrics);
    // The label values as a query names them.
    for (const std::string& label : {std::string("a\"b\\\\c"), std::string("\\xFF\\xFEq"),
                                     std::string("\\xFE\\xFFq"), std::string("\\\\xFF\\\\xFEq")})
    {
        EXPECT_EQ(0, SampleOf(metrics, "ostrel_measurement_success", label));
        EXPECT_EQ(0, SampleOf(metrics, "ostrel_probes_sent_total", label));
    }
    ExpectPromtoolAccepts(m_metrics);
}

// ---- a metrics file that cannot be written -----------------------------------------------

// Said at once, before anything is measured, with exit status 3; a file that was there stays.
TEST(CliWatchMetricsFile, UnwritablePathRefusedBeforeMeasuring)
{
    CScratchDir folder;
    ASSERT_TRUE(folder.Ok());
    const std::string old = folder.Path() + "/old.prom";
    {
        std::ofstream(old) << "# the last round\n";
    }
    struct Case
    {
        const char* name;
        std::vector<std::string> prefix; // who runs it
        std::string path;
        const char* message;
    };
    const std::string cli = folder.CopyExecutable(CLI_BINARY, "ostrel-cli");
    ASSERT_FALSE(cli.empty());
    const std::vector<Case> cases{
        {"MissingFolder", {}, folder.Path() + "/none/ostrel.prom", "No such file or directory"},
        {"AFolder", {}, folder.Path(), "Is a directory"},
        // The scratch folder belongs to root: nobody may make a file in it.
        {"FolderOfAnotherUser", AsOrdinaryUser({}), old, "Permission denied"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = c.prefix;
        for (const std::string& argument :
             {cli, std::string("--every"), std::string("10"), std::string("--openmetrics"), c.path,
              std::string("127.0.0.1")})
            argv.push_back(argument);
        const CliRun run = RunSplit(RunHere, argv, USAGE_TIMEOUT_MS);
        SCOPED_TRACE(Describe(run));
        EXPECT_EQ(3, run.result.exitCode);
        EXPECT_EQ("", run.result.output) << "nothing measured";
        EXPECT_EQ(0u, run.errors.rfind("ostrel-cli: cannot ", 0));
        EXPECT_NE(std::string::npos, run.errors.find(c.message));
        EXPECT_EQ("# the last round\n", Slurp(old));
    }
}

// ---- one metrics file, one writer ---------------------------------------------------------

// A second watcher on the metrics file a first one writes (by its name, or through a link to
// it) refuses at once with exit status 4 and says why, measuring nothing; once the first has
// ended, the file is free again.
TEST_F(CliWatchLoopback, SecondWatcherOfAMetricsFileRefuses)
{
    const std::string link = m_folder.Path() + "/link.prom";
    ASSERT_EQ(0, symlink("ostrel.prom", link.c_str()));
    CChildProcess first;
    ASSERT_TRUE(first.Start(CliCommand(
        {"-n", "1", "--every", "10", "--json-lines", "--openmetrics", m_metrics, "127.0.0.1"})));
    std::string line;
    ASSERT_TRUE(first.ReadLine(WATCH_TIMEOUT_MS, &line));
    ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(m_metrics); },
                          std::chrono::milliseconds(STOP_TIMEOUT_MS)));
    for (const std::string& path : {m_metrics, link})
    {
        SCOPED_TRACE(path);
        const CliRun second = RunSplit(
            RunHere, CliCommand({"-n", "1", "--openmetrics", path, "::1"}), USAGE_TIMEOUT_MS);
        SCOPED_TRACE(Describe(second));
        EXPECT_EQ(4, second.result.exitCode);
        EXPECT_EQ("", second.result.output) << "nothing measured";
        EXPECT_EQ("ostrel-cli: another ostrel-cli writes " + m_metrics + " (it holds the lock " +
                      m_folder.Path() + "/" + METRICS_LOCK +
                      "); give each watch a file of its own\n",
                  second.errors);
    }
    // Between rounds: the status of the round it measured, 0 or 1.
    EXPECT_GE(1, first.Stop(SIGTERM, STOP_TIMEOUT_MS).exitCode);
    const CliRun after =
        RunSplit(RunHere, CliCommand({"-n", "1", "--openmetrics", m_metrics, "::1"}));
    EXPECT_NE(4, after.result.exitCode) << Describe(after);
    EXPECT_EQ(1u, ReadMetrics(m_metrics).Find("ostrel_measurement_success").size());
}

// A temporary file that a killed run left between its write and its rename is removed at the
// next start; nothing else beside the metrics file is touched, not even what looks alike.
TEST_F(CliWatchLoopback, StaleTemporaryFilesAreRemovedAtStart)
{
    const std::string folder = m_folder.Path();
    // What a run killed (SIGKILL) before its rename leaves: mkstemp's name, mode 0600 and a
    // round's text.
    const std::vector<std::string> stale{".ostrel.prom.Ab3xYz", ".ostrel.prom.000000"};
    for (const std::string& name : stale)
        std::ofstream(folder + "/" + name) << "# a round cut short\n";
    const std::string elsewhere = folder + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
    std::ofstream(elsewhere + "/.ostrel.prom.Ab3xYz") << "another folder's\n";
    const std::set<std::string> kept{
        ".ostrel.prom.Ab3xY",   // one character short of the pattern
        ".ostrel.prom.Ab3xYz1", // one too many
        ".ostrel.prom.Ab3-Yz",  // not a character mkstemp uses
        ".other.prom.Ab3xYz",   // another file's
        "ostrel.prom.Ab3xYz",   // no leading dot
        ".ostrel.prom.Nob0dy",  // another user's
        ".ostrel.prom.L1nk00",  // a symbolic link
        ".ostrel.prom.D1rect",  // a folder
    };
    for (const std::string& name : kept)
    {
        const std::string path = folder + "/" + name;
        if (name == ".ostrel.prom.L1nk00")
            ASSERT_EQ(0, symlink("elsewhere/.ostrel.prom.Ab3xYz", path.c_str()));
        else if (name == ".ostrel.prom.D1rect")
            ASSERT_EQ(0, mkdir(path.c_str(), 0755));
        else
            std::ofstream(path) << "not ours to remove\n";
    }
    ASSERT_EQ(0, chown((folder + "/.ostrel.prom.Nob0dy").c_str(), 65534, 65534));

    const CliRun run =
        RunSplit(RunHere, CliCommand({"-n", "1", "--openmetrics", m_metrics, "127.0.0.1"}));
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ("", run.errors);
    std::set<std::string> expected = kept;
    expected.insert({"ostrel.prom", METRICS_LOCK, "elsewhere"});
    ExpectOnlyInFolder(folder, expected);
    for (const std::string& name : kept)
        EXPECT_TRUE(std::filesystem::is_symlink(folder + "/" + name) ||
                    std::filesystem::exists(folder + "/" + name))
            << name;
    EXPECT_EQ("another folder's\n", Slurp(elsewhere + "/.ostrel.prom.Ab3xYz"));
}

// ---- a metrics file whose write fails during the watch ----------------------------------

// A file system of 16 kB, mounted on a folder of its own for the test and unmounted after.
class CSmallFileSystem : CNonCopyable
{
public:
    explicit CSmallFileSystem(const std::string& folder) : m_folder(folder)
    {
        m_mounted = mkdir(folder.c_str(), 0755) == 0 &&
                    RunCommand({"mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", folder},
                               USAGE_TIMEOUT_MS)
                        .Succeeded();
    }
    ~CSmallFileSystem()
    {
        if (m_mounted)
            RunCommand({"umount", m_folder}, USAGE_TIMEOUT_MS);
    }
    bool Mounted() const { return m_mounted; }

    // Fills what is left with a file of its own; true once a write found no room.
    bool Fill() const
    {
        std::FILE* filler = std::fopen((m_folder + "/filler").c_str(), "w");
        if (filler == nullptr)
            return false;
        const std::string block(1024, 'x');
        bool full = false;
        for (int i = 0; i < 64 && !full; ++i)
            full = std::fwrite(block.data(), 1, block.size(), filler) != block.size() ||
                   std::fflush(filler) != 0;
        std::fclose(filler);
        return full;
    }
    void Empty() const { std::remove((m_folder + "/filler").c_str()); }

private:
    std::string m_folder;
    bool m_mounted = false;
};

enum class WriteFault
{
    FullDisk,      // the file system has no room left
    FolderRemoved, // the metrics file's folder is gone
};

struct WriteFaultCase
{
    const char* name;
    WriteFault fault;
    bool lasting; // from before the first round to the end, else during round 2 alone
};

using case_printing::operator<<;

class CliWatchWriteFault : public ::testing::TestWithParam<WriteFaultCase>
{
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_ICMP_SOCKET();
        if (GetParam().fault == WriteFault::FullDisk && geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system to fill needs root";
        ASSERT_TRUE(m_scratch.Ok());
        m_folder = m_scratch.Path() + "/metrics";
        if (GetParam().fault == WriteFault::FullDisk)
        {
            m_disk = std::make_unique<CSmallFileSystem>(m_folder);
            ASSERT_TRUE(m_disk->Mounted());
        }
        else
            ASSERT_EQ(0, mkdir(m_folder.c_str(), 0755));
        m_metrics = m_folder + "/ostrel.prom";
        m_errors = m_scratch.Path() + "/errors";
    }

    void StartFault()
    {
        if (GetParam().fault == WriteFault::FullDisk)
            ASSERT_TRUE(m_disk->Fill());
        else
            std::filesystem::remove_all(m_folder);
    }
    void EndFault()
    {
        if (GetParam().fault == WriteFault::FullDisk)
            m_disk->Empty();
        else
            ASSERT_EQ(0, mkdir(m_folder.c_str(), 0755));
    }

    // The lines of standard error that say a write failed.
    std::vector<std::string> WriteErrors() const
    {
        std::vector<std::string> errors;
        for (const std::string& line : SplitLines(Slurp(m_errors)))
            if (line.rfind("ostrel-cli: cannot write metrics to " + m_metrics, 0) == 0)
                errors.push_back(line);
        return errors;
    }

    CScratchDir m_scratch;
    std::unique_ptr<CSmallFileSystem> m_disk;
    std::string m_folder;
    std::string m_metrics;
    std::string m_errors;
};

// A round whose metrics cannot be written says so and keeps the file there was; the watch
// goes on measuring and the next round that can writes the file again, with the counters of
// every round. Exit status 3 only where no round could be written.
TEST_P(CliWatchWriteFault, SaidAndTheWatchGoesOn)
{
    const WriteFaultCase& c = GetParam();
    constexpr int ROUNDS = 3;
    const std::string before = "# the last round\n";
    if (c.lasting)
    {
        std::ofstream(m_metrics) << before;
        ASSERT_NO_FATAL_FAILURE(StartFault());
    }
    std::vector<std::string> argv{"sh", "-c", "errors=$1; shift; exec \"$@\" 2>\"$errors\"", "sh",
                                  m_errors};
    for (const std::string& argument :
         CliCommand({"-n", "1", "--no-capacity", "--every", "10", "--runs", std::to_string(ROUNDS),
                     "--json-lines", "--openmetrics", m_metrics, "127.0.0.1"}))
        argv.push_back(argument);
    CChildProcess cli;
    ASSERT_TRUE(cli.Start(argv));
    std::string output;
    std::string line;
    ASSERT_TRUE(cli.ReadLine(WATCH_TIMEOUT_MS, &line)) << Slurp(m_errors);
    output += line + "\n";
    if (!c.lasting)
    {
        ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(m_metrics); },
                              std::chrono::milliseconds(STOP_TIMEOUT_MS)));
        ASSERT_NO_FATAL_FAILURE(StartFault());
        // Round 2 fails to write, and says so; then the fault ends.
        ASSERT_TRUE(cli.ReadLine(WATCH_TIMEOUT_MS, &line));
        output += line + "\n";
        EXPECT_TRUE(PollUntil([&] { return !WriteErrors().empty(); },
                              std::chrono::milliseconds(STOP_TIMEOUT_MS)))
            << Slurp(m_errors);
        ASSERT_NO_FATAL_FAILURE(EndFault());
    }
    const ProgramResult end = cli.Wait(WATCH_TIMEOUT_MS);
    output += end.output;
    SCOPED_TRACE(output + Slurp(m_errors));
    const std::vector<JsonValue> lines = ParseJsonLines(output);
    ASSERT_EQ(static_cast<size_t>(ROUNDS), lines.size()) << "the watch went on measuring";
    if (c.lasting)
    {
        EXPECT_EQ(3, end.exitCode);
        EXPECT_EQ(static_cast<size_t>(ROUNDS), WriteErrors().size());
        if (c.fault == WriteFault::FullDisk)
        {
            EXPECT_EQ(before, Slurp(m_metrics)) << "the file there was is kept";
        }
        return;
    }
    EXPECT_EQ(Measured(lines.back()) ? 0 : 1, end.exitCode);
    EXPECT_EQ(1u, WriteErrors().size()) << "round 2 alone";
    ExpectMetricsOfLastRound(ReadMetrics(m_metrics), lines, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CliWatchWriteFault,
    ::testing::Values(WriteFaultCase{"DiskFullInRound2", WriteFault::FullDisk, false},
                      WriteFaultCase{"FolderRemovedInRound2", WriteFault::FolderRemoved, false},
                      WriteFaultCase{"DiskFullThroughout", WriteFault::FullDisk, true}),
    CaseName<WriteFaultCase>);

// Whether the process blocks SIGINT and SIGTERM already (its signal thread takes them then).
bool BlocksTerminationSignals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
        {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
            return (mask & wanted) == wanted;
        }
    return false;
}

// ---- a reader that stalls ---------------------------------------------------------------

// Whether the process has ended (a zombie until its parent reaps it).
bool Ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const size_t name = fields.rfind(')');
    return name == std::string::npos || fields.compare(name + 1, 3, " Z ") == 0;
}

// Everything the pipe holds, its writer gone.
std::string Drain(int fd)
{
    std::string text;
    char chunk[65536];
    for (;;)
    {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return text;
        text.append(chunk, static_cast<size_t>(got));
    }
}

// --json-lines into a FIFO whose reader reads nothing, with lines longer than the pipe's
// 64 kB: SIGTERM ends the watch within seconds, though a line waits for room, and what the
// reader finds is whole lines only. (A write that waited for the reader held the program
// until a second SIGTERM killed it, and the reader got the first 65,536 bytes of a line.)
TEST_F(CliWatchLoopback, SigtermWhileTheReaderStallsLeavesWholeLines)
{
    constexpr auto PROMPTLY = std::chrono::seconds(3);
    const std::string fifo = m_folder.Path() + "/lines";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, reader);
    // Each capacity line holds its 2000 probes: about 200 kB.
    std::vector<std::string> argv{"sh", "-c", "fifo=$1; shift; exec \"$@\" >\"$fifo\"", "sh", fifo};
    for (const std::string& argument : CliCommand({"--capacity", "--max-probes", "2000", "--every",
                                                   "10", "--json-lines", "127.0.0.1", "::1"}))
        argv.push_back(argument);
    CChildProcess cli;
    ASSERT_TRUE(cli.Start(argv));
    // The pipe full: the program waits for the reader.
    const auto queued = [reader]
    {
        int bytes = 0;
        return ioctl(reader, FIONREAD, &bytes) == 0 ? bytes : 0;
    };
    ASSERT_TRUE(
        PollUntil([&] { return queued() >= 65536; }, std::chrono::milliseconds(WATCH_TIMEOUT_MS)));
    ASSERT_TRUE(BlocksTerminationSignals(cli.Pid()));
    kill(cli.Pid(), SIGTERM);
    const bool endedByTheFirst = PollUntil([&] { return Ended(cli.Pid()); }, PROMPTLY);
    if (!endedByTheFirst)
        kill(cli.Pid(), SIGTERM);
    const ProgramResult end = cli.Stop(0, STOP_TIMEOUT_MS);
    const std::string lines = Drain(reader);
    close(reader);
    SCOPED_TRACE(end.output);
    EXPECT_TRUE(endedByTheFirst) << "still running 3 s after SIGTERM";
    EXPECT_EQ(128 + SIGTERM, end.exitCode);
    std::printf("the reader found %zu bytes\n", lines.size());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ('\n', lines.back()) << "a line is cut";
    for (const JsonValue& json : ParseJsonLines(lines))
        EXPECT_EQ("capacity", json["mode"].text);
}

// ---- a silent host in a namespace, and signals ----------------------------------------

class CliWatchSignals : public SilentHostTest
{
protected:
    void SetUp() override
    {
        SilentHostTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_folder.Ok());
        m_metrics = m_folder.Path() + "/ostrel.prom";
    }

    // Starts ostrel-cli in the prober's namespace, its output in the pipe.
    bool Start(CChildProcess* cli, const std::vector<std::string>& arguments) const
    {
        return cli->Start(m_prober->Command(CliCommand(arguments)));
    }

    // Reads count lines of the running program; false if they did not come in time.
    static bool ReadLines(CChildProcess* cli, size_t count, std::string* lines)
    {
        for (size_t i = 0; i < count; ++i)
        {
            std::string line;
            if (!cli->ReadLine(WATCH_TIMEOUT_MS, &line))
                return false;
            *lines += line + "\n";
        }
        return true;
    }

    // Starts a watch of two rounds over loopback and the silent host, its metrics into
    // m_metrics, and reads its first count lines into output.
    void StartWatch(CChildProcess* cli, size_t count, std::string* output) const
    {
        ASSERT_TRUE(Start(cli, {"-n", "2", "--every", "10", "--json-lines", "--openmetrics",
                                m_metrics, "127.0.0.1", HOST}));
        ASSERT_TRUE(ReadLines(cli, count, output)) << *output;
    }

    // Sends signal and returns what the program wrote after and its exit status; prints how
    // long it took to end.
    static ProgramResult StopWith(CChildProcess* cli, int signal)
    {
        const auto sent = std::chrono::steady_clock::now();
        ProgramResult result = cli->Stop(signal, STOP_TIMEOUT_MS);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        std::printf("ended %.2f s after SIG%s\n", seconds, sigabbrev_np(signal));
        return result;
    }

    CScratchDir m_folder;
    std::string m_metrics;
};

// SIGINT while the silent host is probed in the second round: the line of the cut
// measurement is still written and valid, the metrics file is the whole first round, and the
// exit status is that round's: the silent host was not measured (1).
TEST_F(CliWatchSignals, SigintInTheSecondRoundKeepsTheFirstRoundsMetrics)
{
    CChildProcess cli;
    // Round one, then the loopback line of round two: the silent host is next.
    std::string output;
    ASSERT_NO_FATAL_FAILURE(StartWatch(&cli, 3, &output));
    const std::string firstRound = Slurp(m_metrics);
    // The silent host's measurement starts a moment after the line before it and then waits
    // on its probes for seconds: the signal lands inside it, not between the two hosts (where
    // it would rightly end the watch with no line of its own).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProgramResult end = StopWith(&cli, SIGINT);
    output += end.output;
    SCOPED_TRACE(output);
    EXPECT_EQ(1, end.exitCode);

    const std::vector<JsonValue> lines = ParseJsonLines(output);
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(HOST, lines[3]["host"].text);
    EXPECT_FALSE(lines[3]["finished"].boolean);
    EXPECT_LT(lines[3]["sent"].number, 4) << "stopped after the probe in flight";

    EXPECT_EQ(firstRound, Slurp(m_metrics)) << "the cut round is not written";
    const Exposition metrics = ReadMetrics(m_metrics);
    ExpectMetricsOfLastRound(metrics, {lines[0], lines[1]}, 2);
    EXPECT_EQ(0, SampleOf(metrics, "ostrel_measurement_success", HOST));
    ExpectPromtoolAccepts(m_metrics);
    ExpectOnlyInFolder(m_folder.Path(), {"ostrel.prom", METRICS_LOCK});
}

// A signal that ends a watch in order, and the exit status it gives before any whole round.
struct EndingSignal
{
    const char* name;
    int signal;
};

using case_printing::operator<<;

class CliWatchEndingSignal : public CliWatchSignals,
                             public ::testing::WithParamInterface<EndingSignal>
{
};

// The signal in the first round: the lines written are valid, the cut measurement's among
// them, no metrics file is made from half a round, and the exit status is 128 + the signal.
// SIGHUP (the terminal closed, or a session ending) ends it as SIGTERM does.
TEST_P(CliWatchEndingSignal, InTheFirstRoundEndsInOrder)
{
    CChildProcess cli;
    std::string output;
    ASSERT_NO_FATAL_FAILURE(StartWatch(&cli, 1, &output));
    const ProgramResult end = StopWith(&cli, GetParam().signal);
    output += end.output;
    SCOPED_TRACE(output);
    EXPECT_EQ(128 + GetParam().signal, end.exitCode);
    const std::vector<JsonValue> lines = ParseJsonLines(output);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(HOST, lines[1]["host"].text);
    EXPECT_FALSE(lines[1]["finished"].boolean);
    EXPECT_FALSE(std::filesystem::exists(m_metrics));
    ExpectOnlyInFolder(m_folder.Path(), {METRICS_LOCK});
}

INSTANTIATE_TEST_SUITE_P(Signals, CliWatchEndingSignal,
                         ::testing::Values(EndingSignal{"Sigterm", SIGTERM},
                                           EndingSignal{"Sighup", SIGHUP}),
                         CaseName<EndingSignal>);

// Rounds that take longer than --every follow one another at once, and standard error says so
// once, not every round.
TEST_F(CliWatchSignals, RoundsLongerThanTheIntervalAreNotedOnce)
{
    // Twelve probes to the silent host wait 12 s in all, longer than the interval of 10.
    const CliRun run = RunCliInProber(
        {"-n", "6", "--no-capacity", "--every", "10", "--runs", "3", "--json-lines", HOST});
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ(1, run.result.exitCode);
    const std::vector<JsonValue> lines = ParseJsonLines(run.result.output);
    ASSERT_EQ(3u, lines.size());
    const std::vector<std::string> notes = SplitLines(run.errors);
    ASSERT_EQ(1u, notes.size());
    EXPECT_EQ(0u, notes[0].rfind("ostrel-cli: a round took ", 0)) << notes[0];
    EXPECT_NE(std::string::npos, notes[0].find("longer than --every 10 s")) << notes[0];
}

// Ctrl+C on a capacity run: its JSON is still written, with "stop": "stopped", exit status 130.
TEST_F(CliWatchSignals, SigintEndsACapacityRunWithItsJson)
{
    CChildProcess cli;
    ASSERT_TRUE(Start(&cli, {"--capacity", "--max-time", "60", "--json", HOST}));
    // The program takes the signal in order once it blocks it; before, it would just die.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!BlocksTerminationSignals(cli.Pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(BlocksTerminationSignals(cli.Pid()));
    const ProgramResult end = StopWith(&cli, SIGINT);
    SCOPED_TRACE(end.output);
    EXPECT_EQ(130, end.exitCode);
    const std::vector<JsonValue> lines = ParseJsonLines(end.output);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("stopped", lines[0]["stop"].text);
    EXPECT_EQ(HOST, lines[0]["address"].text);
}
// The argv as one shell word each.
std::string ShellCommand(const std::vector<std::string>& argv)
{
    std::string command;
    for (const std::string& argument : argv)
    {
        std::string quoted = "'";
        for (const char c : argument)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += (command.empty() ? "" : " ") + quoted + "'";
    }
    return command;
}

// A tmux server of this test alone: a real terminal for a program, keys typed into it and
// its screen read back. Killed with all it runs by the destructor.
class CTerminal : CNonCopyable
{
public:
    CTerminal() : m_socket("ostrel-test-" + std::to_string(getpid())) {}
    ~CTerminal() { Tmux({"kill-server"}); }

    bool Start(const std::string& shellCommand)
    {
        return Tmux({"new-session", "-d", "-x", "200", "-y", "50", shellCommand}).Succeeded();
    }
    bool Type(const std::string& keys) { return Tmux({"send-keys", keys}).Succeeded(); }
    std::string Screen() { return Tmux({"capture-pane", "-p", "-J"}).output; }
    // Waits until the screen shows text; false if it did not within the time.
    bool WaitFor(const std::string& text, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Screen().find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    CommandResult Tmux(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"tmux", "-L", m_socket});
        return RunHere(arguments, USAGE_TIMEOUT_MS);
    }

    std::string m_socket;
};

// Ctrl+C typed on a terminal during a capacity run: the progress line is cleared, the JSON
// is written with "stop": "stopped", and the exit status is 130.
TEST_F(CliWatchSignals, CtrlCOnATerminalClearsTheProgressLine)
{
    if (access("/usr/bin/tmux", X_OK) != 0)
        GTEST_SKIP() << "tmux is missing (scripts/install-deps.sh installs it)";
    CTerminal terminal;
    // The shell outlives the program to show its exit status; its trap is a handler, so the
    // program starts with SIGINT at its default, as from an interactive shell.
    const std::string command =
        "trap true INT; " +
        ShellCommand(
            m_prober->Command(CliCommand({"--capacity", "--max-time", "60", "--json", HOST}))) +
        "; echo exit=$?; sleep 60";
    ASSERT_TRUE(terminal.Start(command));
    ASSERT_TRUE(terminal.WaitFor(" probes, ", std::chrono::seconds(20))) << terminal.Screen();
    ASSERT_TRUE(terminal.Type("C-c"));
    ASSERT_TRUE(terminal.WaitFor("exit=", std::chrono::seconds(20))) << terminal.Screen();
    const std::string screen = terminal.Screen();
    EXPECT_NE(std::string::npos, screen.find("exit=130")) << screen;
    EXPECT_EQ(std::string::npos, screen.find(" probes, ")) << "progress left:\n" << screen;
    EXPECT_NE(std::string::npos, screen.find("\"stop\":\"stopped\"")) << screen;
    EXPECT_EQ(0u, screen.find("{\"schema_version\":1")) << screen;
}
} // namespace
