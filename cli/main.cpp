// ostrel-cli: bandwidth measurements from a terminal, with the dialog's status lines, of one
// host or several, once or every so often, as text, JSON or metrics for Prometheus.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/line_output.h"
#include "cli/measurement.h"
#include "cli/metrics.h"
#include "cli/stop_switch.h"
#include "engine/PING.h"
#include "engine/available_phase.h"
#include "engine/estimator.h"
#include "engine/capacity_mode.h"
#include "engine/capacity_phase.h"
#include "engine/load_phase.h"
#include "engine/measurement_cycle.h"
#include "engine/size_check.h"
#include "engine/measurement_failure.h"

namespace
{
constexpr int EXIT_MEASURED = 0;
constexpr int EXIT_NOT_MEASURED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_WRITE_ERROR = 3;
constexpr int EXIT_METRICS_BUSY = 4; // another ostrel-cli writes the metrics file
// Nothing went out to a host: no permission to send ICMP, no socket, its name not found, no
// route. Apart from EXIT_NOT_MEASURED, where probes went out and nothing measurable came back.
constexpr int EXIT_NOT_PROBED = 5;

const char* const USAGE =
    "usage: ostrel-cli [-n COUNT] [--no-capacity] HOST\n"
    "       ostrel-cli [-n COUNT] [--no-capacity] --json HOST\n"
    "       ostrel-cli --capacity [--max-time SECONDS] [--max-probes N] [--json] HOST\n"
    "       ostrel-cli --shaping | --available [--max-bytes MB] [--max-time SECONDS] [--json]\n"
    "                  HOST\n"
    "       ostrel-cli [-n COUNT | --capacity ...] [--every SECONDS [--runs N]] [--json-lines]\n"
    "                  [--openmetrics FILE] HOST...\n";

const char* const HELP =
    "usage: ostrel-cli [-n COUNT] [--no-capacity] HOST\n"
    "       ostrel-cli [options] HOST...\n"
    "\n"
    "Estimates the available bandwidth of the network path to HOST. Sends COUNT ICMP echo\n"
    "probes with 32 data bytes, then COUNT with 1032 data bytes, prints every step and then\n"
    "the estimate, from the difference between the round-trip times of the two sizes.\n"
    "Then, for about 2 s and at most 300 probes, the path capacity as --capacity measures\n"
    "it (below): a figure with its interval, \"unsteady: between A and B\" when the spread\n"
    "is too wide for one figure, \"above N\" when the path is faster than the stamps can\n"
    "time, or \"nothing measured\" when too few groups came back. The capacity is the\n"
    "narrowest link's, in the slower direction. When the two sizes' smallest round trips\n"
    "disagree with it, a note says what that suggests: more than one slow link, or a\n"
    "faster other direction.\n"
    "Several hosts are measured one after another, in the order given.\n"
    "\n"
    "  -n COUNT    probes per size, 1 to 99 (default 5)\n"
    "  -4, -6      use only the host's IPv4 or only its IPv6 address (default: IPv4 when\n"
    "              the host has one, else IPv6)\n"
    "  --no-capacity  leave the path capacity out\n"
    "  -h, --help  show this help\n"
    "An option given twice is refused, as are -4 with -6.\n"
    "\n"
    "Exit status: 0 when a bandwidth was measured or a path capacity (not just a lower\n"
    "bound) for every host, 1 when not (probes went out, and nothing came back or nothing\n"
    "that gives a figure), 2 on bad usage,\n"
    "3 when standard output could not be written (closed, or a full disk) or no round\n"
    "could be written to the metrics file, 4 when another ostrel-cli writes the metrics\n"
    "file, 5 when a host could not be probed at all: no permission to send ICMP, no ICMP\n"
    "socket, its name not found, or no route to it (nothing went out to it),\n"
    "130 when SIGINT (Ctrl+C) ended it, 143 when SIGTERM did and 129 when SIGHUP did\n"
    "(after writing what was measured).\n"
    "\n"
    "With --capacity, measures only the path capacity, with its own budgets: echo\n"
    "requests as large as the path carries (1500-byte datagrams on Ethernet) go out back to\n"
    "back in pairs (in bulks of more where a pair is too quick to time), one group at a\n"
    "time; the spacing of the replies gives the capacity, from the groups that met the\n"
    "least queueing. Single probes of 100 bytes up to the group's size check it by another\n"
    "route (a note follows when they disagree). It stops once the figure is within ±2 %,\n"
    "or at the budget, and prints e.g.\n"
    "  Path capacity: 94.1 Mbit/s (±0.8 %), 212 probes in 3.1 s\n"
    "A host that rate-limits its echo replies is noticed: the groups slow down and a note\n"
    "says so. On a terminal, standard error shows the progress. The exit status is as above.\n"
    "\n"
    "  --capacity        the fast path capacity measurement instead\n"
    "  --max-time SECS   its time budget, 0.1 to 3600 seconds, decimal (default 10)\n"
    "  --max-probes N    its probe budget, 2 to 100000 (default 1000)\n"
    "  --shaping         after the path capacity, load the path to find a token bucket\n"
    "                    that holds it to a lower rate after a burst (a shaper or a\n"
    "                    policer): echo requests at the capacity for at most --max-bytes\n"
    "                    and --max-time (default 30 MB and 10 s); with --json it is the\n"
    "                    capacity object's document with a shaping object in it\n"
    "  --max-bytes MB    the load's byte budget, 0.1 to 1000 MB, decimal (default 30)\n"
    "  --available       after the path capacity, search for the unused part of it with\n"
    "                    trains of echo requests below the capacity, for at most --max-bytes\n"
    "                    and --max-time (default 7 MB and 20 s); with --json it is the\n"
    "                    capacity object's document with an available object in it\n"
    "  --json            (either mode, one host) write one JSON object and nothing else on\n"
    "                    standard output: schema_version, ostrel_version, started_at (UTC),\n"
    "                    host, address, family, mode (\"bandwidth\" or \"capacity\"), probes\n"
    "                    (each with size_bytes, answered, rtt_us, ttl), sent, answered,\n"
    "                    losses, bandwidth_kbps (or null), capacity (bits_per_second,\n"
    "                    interval_percent, method; or null); docs/json.md lists every\n"
    "                    field. Bytes of HOST that are not UTF-8 are written as U+FFFD.\n"
    "  -4 and -6 hold in either mode: a host without an address of that family is\n"
    "  \"Host not found\" (exit status 5).\n"
    "\n"
    "Watching paths over time (either mode):\n"
    "  --every SECS      measure every host again every SECS seconds, 10 to 86400, from\n"
    "                    the start of one round to the start of the next, until SIGINT,\n"
    "                    SIGTERM or SIGHUP; the lower limit keeps a path from being flooded\n"
    "                    by mistake. Rounds that take longer follow one another at once\n"
    "                    (standard error says so once).\n"
    "                    A signal ends the watch after the probe in flight, with the output\n"
    "                    complete; the exit status then tells whether the last whole round\n"
    "                    measured every host (0) or not (1); 130, 143 or 129 when none was\n"
    "                    whole.\n"
    "  --runs N          stop after N rounds, 1 to 1000000 (needs --every)\n"
    "  --json-lines      one JSON object per measurement, each on its own line, written as\n"
    "                    it ends: the fields of --json, with started_at, host and address\n"
    "  --openmetrics FILE  after each round replace FILE (atomically) with the round's\n"
    "                    figures in the Prometheus text format, for node_exporter's textfile\n"
    "                    collector (docs/metrics.md). A round that cannot write it says so\n"
    "                    and keeps the file there was; the watch goes on.\n";

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "ostrel-cli: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

// A whole number from low to high in at most maxDigits digits, nothing else: no sign, no
// spaces.
bool ParseWholeNumber(const char* text, size_t maxDigits, int low, int high, int* number)
{
    const size_t length = std::strlen(text);
    if (length == 0 || length > maxDigits)
        return false;
    int value = 0;
    for (size_t i = 0; i < length; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value < low || value > high)
        return false;
    *number = value;
    return true;
}

// A whole number from 1 to 99.
bool ParseCount(const char* text, int* count)
{
    return ParseWholeNumber(text, 2, MIN_PROBE_COUNT, MAX_PROBE_COUNT, count);
}

// A host name is printed in the status lines: a control character in it (a newline, or the
// next-line character U+0085 that some terminals and editors break lines at) could make it
// print lines of its own. The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
bool HasControlCharacter(const char* text)
{
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c)
    {
        if (*c < 0x20 || *c == 0x7F)
            return true;
        if (*c == 0xC2 && c[1] >= 0x80 && c[1] <= 0x9F)
            return true;
    }
    return false;
}

int WriteError(int error)
{
    std::fprintf(stderr, "ostrel-cli: cannot write to standard output: %s\n", std::strerror(error));
    return EXIT_WRITE_ERROR;
}

// Standard output: every text whole or not at all, and no wait on a stalled reader once a
// signal came.
CLineOutput g_output(STDOUT_FILENO);
// The errno of the first failed write to standard output, 0 while none failed.
int g_writeError = 0;
// A text that a signal left out, the reader having no room for it.
bool g_leftOut = false;
// A text begun and never finished; nothing more may follow it.
bool g_cut = false;

void Print(const std::string& text)
{
    if (g_writeError != 0 || g_cut)
        return;
    switch (g_output.Write(text))
    {
    case LineWrite::Whole:
        break;
    case LineWrite::LeftOut:
        g_leftOut = true;
        break;
    case LineWrite::Cut:
        g_cut = true;
        break;
    case LineWrite::Failed:
        g_writeError = g_output.Error();
        break;
    }
}

// The exit status for a failed write, or status; what a signal kept from the reader is said.
int FinishOutput(int status)
{
    if (g_cut)
    {
        std::fputs("ostrel-cli: the signal came in the middle of a line longer than a pipe "
                   "holds, and the reader stopped reading: the last line is cut\n",
                   stderr);
        return EXIT_WRITE_ERROR;
    }
    if (g_leftOut)
        std::fputs("ostrel-cli: the reader of standard output had no room for the last "
                   "measurement when the signal came: it is left out\n",
                   stderr);
    return g_writeError != 0 ? WriteError(g_writeError) : status;
}

// A decimal number from low to high: digits, at most one point between digits, nothing else;
// no sign, exponent, hexadecimal (strtod would take 0x10), infinity or spaces.
bool ParseDecimal(const char* text, double low, double high, double* number)
{
    const size_t length = std::strlen(text);
    const size_t digits = std::strspn(text, "0123456789");
    if (digits == 0 || length > 16)
        return false;
    if (digits < length)
    {
        const char* fraction = text + digits + 1;
        if (text[digits] != '.' || *fraction == '\0' ||
            std::strspn(fraction, "0123456789") != std::strlen(fraction))
            return false;
    }
    const double value = std::strtod(text, nullptr);
    if (!(value >= low && value <= high))
        return false;
    *number = value;
    return true;
}

// A whole number of probes from 2 to 100000.
bool ParseProbeBudget(const char* text, int* probes)
{
    return ParseWholeNumber(text, 6, 2, 100000, probes);
}

// The progress of the capacity mode on standard error, one line rewritten in place at most
// ten times a second: a fast path finishes a group every few milliseconds.
class CProgressLine
{
public:
    CProgressLine() : m_shown(::isatty(STDERR_FILENO) == 1) {}
    void Show(const CapacityProgress& progress)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!m_shown || now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        std::fprintf(stderr, "\r\033[K%s", ProgressText(progress).c_str());
    }
    void Clear()
    {
        if (m_shown)
            std::fputs("\r\033[K", stderr);
    }

private:
    bool m_shown;
    std::chrono::steady_clock::time_point m_last{};
};

enum class Output
{
    Text,
    Json,      // one object
    JsonLines, // one object per measurement
};

struct Settings
{
    int count = DEFAULT_PROBE_COUNT;
    int family = AF_UNSPEC;
    std::vector<const char*> hosts;
    bool capacity = false;
    bool capacityPhase = true; // after a bandwidth measurement's runs
    CapacityOptions capacityOptions;
    bool shaping = false;
    LoadOptions loadOptions;
    bool available = false; // the available-bandwidth phase, with loadOptions' budgets
    Output output = Output::Text;
    double everySeconds = 0; // 0: one round
    int runs = 0;            // 0: until stopped
    std::string metricsPath;
    // The options given, for the errors about ones that do not go together.
    std::vector<std::string> given;

    bool Given(const char* option) const
    {
        return std::find(given.begin(), given.end(), option) != given.end();
    }
    bool SeveralMeasurements() const { return hosts.size() > 1 || everySeconds > 0; }
};

// A host's figures, and whether any probe went out to it.
struct HostOutcome
{
    HostFigures figures;
    ProbeFailure failure = ProbeFailure::None;
};

HostOutcome OutcomeOf(const MeasurementReport& report)
{
    return {FiguresOf(report), ProbeFailureOf(report)};
}

// What a plain measurement takes from the command line.
MeasurementOptions MeasurementOptionsOf(const Settings& settings, CStopSwitch* stop)
{
    MeasurementOptions options;
    options.family = settings.family;
    options.stop = stop;
    options.measureCapacity = settings.capacityPhase;
    return options;
}

// The path capacity, then the load on the path that looks for a token bucket; the output
// The capacity mode run that the load and the available-bandwidth phases start from, its
// lines written as text; whether the host answered it, and no stop came.
bool MeasureCapacityFirst(const Settings& settings, const char* host, CStopSwitch* stop,
                          CapacityRunResult* capacity)
{
    const bool text = settings.output == Output::Text;
    CCapacityMode mode;
    stop->SetAction([&mode] { mode.Stop(); });
    *capacity = mode.Run(host, CapacityPhaseOptions(settings.family));
    stop->SetAction({});
    if (text && settings.SeveralMeasurements())
        Print(std::string(host) +
              (capacity->address.empty() ? "" : " [" + capacity->address + "]") + ":\n");
    if (text)
        for (const std::string& error : RunFailureLines(*capacity))
            Print(error + "\n");
    const bool answered = capacity->Ran() && capacity->Answered() > 0 && !stop->Raised();
    if (text && answered)
        Print(CapacityModeLine(*capacity) + "\n");
    return answered;
}

// A phase's failures, line and notes as text.
void PrintPhase(const std::vector<RunFailure>& failures, const char* host, const std::string& line,
                const std::vector<std::string>& notes)
{
    for (const std::string& error : RunFailureLines(failures, host))
        Print(error + "\n");
    Print(line + "\n");
    for (const std::string& note : notes)
        Print(note + "\n");
}

// The path capacity, then the load on the path that looks for a token bucket; the output
// written as it ends.
HostOutcome MeasureShaping(const Settings& settings, const char* host, CStopSwitch* stop)
{
    CapacityRunResult capacity;
    const bool answered = MeasureCapacityFirst(settings, host, stop, &capacity);
    MeasurementReport report = CapacityModeReport(capacity);
    if (answered)
    {
        const LoadOptions options = LoadOptionsAfter(capacity, settings.loadOptions);
        report.loadBudgetBytes = options.maxBytes;
        report.loadBudgetSeconds = options.maxSeconds;
        CLoadPhase load;
        stop->SetAction([&load] { load.Stop(); });
        report.load = LoadWithSizeCheck(load, capacity.address.c_str(), options);
        stop->SetAction({});
    }
    if (settings.output != Output::Text)
        Print(ShapingModeJson(report) + "\n");
    else if (answered)
        PrintPhase(report.load.failures, host, LoadLine(report.load), LoadNotes(report.load));
    HostOutcome outcome = OutcomeOf(report);
    // The load measured the path when its requests were answered, a bucket found or not.
    outcome.figures.success = outcome.figures.loaded && report.load.stop != LoadStop::Failed;
    return outcome;
}

// The path capacity, then the available-bandwidth phase below it; the output written as it
// ends.
HostOutcome MeasureAvailable(const Settings& settings, const char* host, CStopSwitch* stop)
{
    CapacityRunResult capacity;
    const bool answered = MeasureCapacityFirst(settings, host, stop, &capacity);
    MeasurementReport report = CapacityModeReport(capacity);
    if (answered)
    {
        AvailableOptions options;
        options.family = capacity.family;
        options.datagramBytes = capacity.groupDatagramBytes;
        // Above a bound the trains go up to the bound, and the answer can only be "no queue".
        if (MeasuredCapacity(capacity.estimate) ||
            capacity.estimate.claim == CapacityClaim::LowerBound)
            options.capacityBitsPerSecond = capacity.estimate.kbps * 1000;
        if (settings.Given("--max-bytes"))
            options.maxBytes = settings.loadOptions.maxBytes;
        if (settings.Given("--max-time"))
            options.maxSeconds = settings.loadOptions.maxSeconds;
        report.availableBudgetBytes = options.maxBytes;
        CAvailablePhase phase;
        stop->SetAction([&phase] { phase.Stop(); });
        report.available = phase.Run(capacity.address.c_str(), options);
        stop->SetAction({});
    }
    if (settings.output != Output::Text)
        Print(AvailableModeJson(report) + "\n");
    else if (answered)
        PrintPhase(report.available.failures, host, AvailableLine(report.available),
                   AvailableNotes(report.available));
    HostOutcome outcome = OutcomeOf(report);
    outcome.figures.success = report.available.Measured();
    return outcome;
}

// The host's measurement in the chosen mode, its output written as it ends.
HostOutcome MeasureHost(const Settings& settings, const char* host, CStopSwitch* stop)
{
    if (settings.shaping)
        return MeasureShaping(settings, host, stop);
    if (settings.available)
        return MeasureAvailable(settings, host, stop);
    if (settings.capacity)
    {
        CProgressLine progressLine;
        CCapacityMode mode;
        stop->SetAction([&mode] { mode.Stop(); });
        const CapacityRunResult result =
            mode.Run(host, settings.capacityOptions,
                     [&progressLine](const CapacityProgress& p) { progressLine.Show(p); });
        stop->SetAction({});
        progressLine.Clear();
        if (settings.output != Output::Text)
        {
            Print((CapacityRunJson(result) + "\n").c_str());
            return OutcomeOf(CapacityModeReport(result));
        }
        // The capacity line does not name the host; with several, this line does.
        if (settings.SeveralMeasurements())
            Print((std::string(host) + (result.address.empty() ? "" : " [" + result.address + "]") +
                   ":\n")
                      .c_str());
        for (const std::string& error : RunFailureLines(result))
            Print((error + "\n").c_str());
        Print((CapacityModeLine(result) + "\n").c_str());
        for (const std::string& note : CapacityModeNotes(result))
            Print((note + "\n").c_str());
        return OutcomeOf(CapacityModeReport(result));
    }
    if (settings.output != Output::Text)
    {
        const MeasurementResult result =
            RunMeasurement(host, settings.count, {}, MeasurementOptionsOf(settings, stop));
        Print((MeasurementJson(result.report) + "\n").c_str());
        return OutcomeOf(result.report);
    }
    const MeasurementResult result = RunMeasurement(
        host, settings.count, [](const StatusLine& line) { Print((line.text + "\n").c_str()); },
        MeasurementOptionsOf(settings, stop));
    return OutcomeOf(result.report);
}

// An option followed by its value.
struct ValuedOption
{
    const char* name;
    const char* needs; // what the option needs, for the error when the value is missing
    const char* rule;  // what the value must be, for the error when it is not
    std::function<bool(const char* text)> read;
};

template <std::size_t Count>
const ValuedOption* FindOption(const ValuedOption (&options)[Count], const std::string& name)
{
    for (const ValuedOption& option : options)
        if (name == option.name)
            return &option;
    return nullptr;
}

// Options that need another, or exclude one: the first pair that applies, as an error.
std::string Conflict(const Settings& settings)
{
    if (settings.Given("-4") && settings.Given("-6"))
        return "-4 and -6 exclude each other";
    if (settings.capacity && settings.Given("-n"))
        return "-n is for the bandwidth measurement, not --capacity";
    if (settings.capacity && settings.Given("--no-capacity"))
        return "--no-capacity and --capacity exclude each other";
    if (settings.shaping && (settings.capacity || settings.Given("-n") ||
                             settings.Given("--no-capacity") || settings.Given("--max-probes")))
        return "--shaping measures the capacity itself: it takes neither -n, --capacity, "
               "--no-capacity nor --max-probes";
    if (settings.available && (settings.capacity || settings.shaping || settings.Given("-n") ||
                               settings.Given("--no-capacity") || settings.Given("--max-probes")))
        return "--available measures the capacity itself: it takes neither -n, --capacity, "
               "--shaping, --no-capacity nor --max-probes";
    if (!settings.shaping && !settings.available && settings.Given("--max-bytes"))
        return "--max-bytes is a budget of --shaping and --available, neither of which is given";
    for (const char* budget : {"--max-time", "--max-probes"})
        if (!settings.capacity && !settings.shaping && !settings.available &&
            settings.Given(budget))
            return std::string(budget) + " is a budget of --capacity, which is not given";
    if (settings.Given("--runs") && !settings.Given("--every"))
        return "--runs needs --every";
    if (settings.Given("--json") && settings.Given("--json-lines"))
        return "--json and --json-lines exclude each other";
    if (settings.output == Output::Json && settings.SeveralMeasurements())
        return "--json writes one object for one host; use --json-lines for several "
               "measurements";
    return "";
}

// What the command line asks for; "" or the usage error. help is set by -h and --help.
std::string ParseArguments(int argc, char** argv, Settings* settings, bool* help)
{
    Settings& s = *settings;
    const ValuedOption valuedOptions[] = {
        {"-n", "a count", "count must be a whole number from 1 to 99",
         [&](const char* text) { return ParseCount(text, &s.count); }},
        {"--max-time", "a number of seconds",
         "the time budget must be a decimal number from 0.1 to 3600 seconds",
         [&](const char* text)
         {
             return ParseDecimal(text, 0.1, 3600, &s.capacityOptions.budgetSeconds) &&
                    ParseDecimal(text, 0.1, 3600, &s.loadOptions.maxSeconds);
         }},
        {"--max-bytes", "a number of megabytes",
         "the byte budget must be a decimal number from 0.1 to 1000 MB",
         [&](const char* text)
         {
             double megabytes = 0;
             const bool read = ParseDecimal(text, 0.1, 1000, &megabytes);
             s.loadOptions.maxBytes = megabytes * 1e6;
             return read;
         }},
        {"--max-probes", "a count", "the probe budget must be a whole number from 2 to 100000",
         [&](const char* text) { return ParseProbeBudget(text, &s.capacityOptions.budgetProbes); }},
        {"--every", "a number of seconds",
         "the interval must be a decimal number from 10 to 86400 seconds",
         [&](const char* text) { return ParseDecimal(text, 10, 86400, &s.everySeconds); }},
        {"--runs", "a count", "the number of rounds must be a whole number from 1 to 1000000",
         [&](const char* text) { return ParseWholeNumber(text, 7, 1, 1000000, &s.runs); }},
        // Standard output holds the measurements; a file named - is written as ./-.
        {"--openmetrics", "a file name",
         "the metrics file needs a name other than - (for a file named -, write ./-)",
         [&](const char* text)
         {
             s.metricsPath = text;
             return *text != '\0' && s.metricsPath != "-";
         }},
    };
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help")
        {
            *help = true;
            return "";
        }
        // The last of two would win without a word.
        if (argument.size() > 1 && argument[0] == '-' && s.Given(argument.c_str()))
            return argument + " is given twice";
        if (const ValuedOption* option = FindOption(valuedOptions, argument))
        {
            if (i + 1 == argc)
                return argument + " needs " + option->needs;
            if (!option->read(argv[++i]))
                return std::string(option->rule) + ", not '" + argv[i] + "'";
            s.given.push_back(argument);
            continue;
        }
        if (argument == "-4" || argument == "-6")
        {
            s.family = argument == "-4" ? AF_INET : AF_INET6;
            s.capacityOptions.family = s.family;
        }
        else if (argument == "--capacity")
            s.capacity = true;
        else if (argument == "--shaping")
            s.shaping = true;
        else if (argument == "--available")
            s.available = true;
        else if (argument == "--no-capacity")
            s.capacityPhase = false;
        else if (argument == "--json" || argument == "--json-lines")
            s.output = argument == "--json" ? Output::Json : Output::JsonLines;
        else if (argument.size() > 1 && argument[0] == '-')
            return "unknown option '" + argument + "'";
        else
        {
            s.hosts.push_back(argv[i]);
            continue;
        }
        s.given.push_back(argument);
    }
    if (s.hosts.empty())
        return "no host given";
    for (size_t i = 0; i < s.hosts.size(); ++i)
    {
        const char* host = s.hosts[i];
        if (*host == '\0')
            return "the host name is empty";
        if (HasControlCharacter(host))
            return "the host name holds a control character";
        // Each host is one series in the metrics; twice would be one series written twice.
        for (size_t j = 0; j < i; ++j)
            if (std::strcmp(s.hosts[j], host) == 0)
                return "the host '" + std::string(host) + "' is given twice";
    }
    return Conflict(s);
}

// Measures every host once; their figures, fewer than the hosts where stopped. first: the
// round is the first, with no text before it.
std::vector<HostOutcome> MeasureRound(const Settings& settings, bool first, CStopSwitch* stop)
{
    std::vector<HostOutcome> round;
    for (size_t i = 0; i < settings.hosts.size() && !stop->Raised(); ++i)
    {
        // A blank line between the measurements of the text.
        if ((i > 0 || !first) && settings.output == Output::Text)
            Print("\n");
        round.push_back(MeasureHost(settings, settings.hosts[i], stop));
        // A measurement that a signal cut short does not count as one.
        if (stop->Raised())
            round.pop_back();
    }
    return round;
}

// Said once per watch: a round that takes longer than the interval starts the next one at
// once, and the rounds come less often than asked.
void NoteOverrun(std::chrono::steady_clock::duration took, double everySeconds)
{
    std::fprintf(stderr,
                 "ostrel-cli: a round took %.1f s, longer than --every %g s; the next rounds "
                 "start one after another, without a pause\n",
                 std::chrono::duration<double>(took).count(), everySeconds);
}

// The exit status of a whole round: measured for every host, or else whether some host could
// not be probed at all.
int RoundStatus(const std::vector<HostOutcome>& outcomes)
{
    auto any = [&outcomes](auto holds)
    { return std::any_of(outcomes.begin(), outcomes.end(), holds); };
    if (any([](const HostOutcome& o) { return o.failure != ProbeFailure::None; }))
        return EXIT_NOT_PROBED;
    return any([](const HostOutcome& o) { return !o.figures.success; }) ? EXIT_NOT_MEASURED
                                                                        : EXIT_MEASURED;
}

// Rounds until the count, a signal, or a reader that went away; the exit status.
int Watch(const Settings& settings, CStopSwitch* stop, CMetricsFile* metrics)
{
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings.everySeconds));
    int lastWholeRound = -1; // exit status of the last round that measured every host
    bool overrunNoted = false;
    bool metricsWritten = false;
    for (int round = 1;; ++round)
    {
        const auto started = Clock::now();
        const std::vector<HostOutcome> outcomes = MeasureRound(settings, round == 1, stop);
        if (outcomes.size() == settings.hosts.size())
        {
            std::vector<HostFigures> figures;
            for (const HostOutcome& outcome : outcomes)
                figures.push_back(outcome.figures);
            lastWholeRound = RoundStatus(outcomes);
            // A failed write keeps the file there was; the measuring goes on, and the next
            // round tries again (a full disk is freed, a folder made again).
            std::string error;
            if (metrics && metrics->WriteRound(figures, &error))
                metricsWritten = true;
            else if (metrics)
                std::fprintf(stderr, "ostrel-cli: %s\n", error.c_str());
        }
        // A reader that went away ends the watch, which would otherwise write for nobody.
        const bool last = settings.everySeconds == 0 || round == settings.runs || g_writeError != 0;
        if (stop->Raised() || last)
            break;
        const Clock::duration pause = started + interval - Clock::now();
        if (pause < Clock::duration::zero() && !overrunNoted)
        {
            NoteOverrun(Clock::now() - started, settings.everySeconds);
            overrunNoted = true;
        }
        if (stop->WaitFor(pause))
            break;
    }
    // Stopped by a signal before any whole round, or in a single round: it says so.
    if (stop->Signal() != 0 && (lastWholeRound < 0 || settings.everySeconds == 0))
        return 128 + stop->Signal();
    if (metrics && !metricsWritten)
        return EXIT_WRITE_ERROR;
    return lastWholeRound;
}
} // namespace

int main(int argc, char** argv)
{
    // A reader that went away (ostrel-cli ... | head -1) is a failed write like any other:
    // said on standard error with exit status 3, not a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Settings settings;
    bool help = false;
    const std::string usageError = ParseArguments(argc, argv, &settings, &help);
    if (help)
    {
        Print(HELP);
        return FinishOutput(EXIT_MEASURED);
    }
    if (!usageError.empty())
        return UsageError(usageError);

    // With standard output closed its descriptor would go to the probe socket; nobody would
    // see the lines anyway.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0)
        return WriteError(errno);

    // Said before the first round, not after it: the watch would measure for nothing.
    std::unique_ptr<CMetricsFile> metrics;
    if (!settings.metricsPath.empty())
    {
        metrics = std::make_unique<CMetricsFile>(settings.metricsPath);
        std::string error;
        const MetricsClaim claim = metrics->Claim(&error);
        if (claim != MetricsClaim::Claimed)
        {
            std::fprintf(stderr, "ostrel-cli: %s\n", error.c_str());
            return claim == MetricsClaim::HeldByAnother ? EXIT_METRICS_BUSY : EXIT_WRITE_ERROR;
        }
    }

    // Before the measurements start their threads, which take the signal mask.
    CStopSwitch stop;
    RaiseOnTerminationSignals(&stop);
    g_output.SetStop(&stop);
    return FinishOutput(Watch(settings, &stop, metrics.get()));
}
