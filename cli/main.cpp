// ostrel-cli: one bandwidth measurement from a terminal, with the dialog's status lines.
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "cli/measurement.h"
#include "engine/PING.h"
#include "engine/estimator.h"
#include "engine/capacity_mode.h"

namespace
{
constexpr int EXIT_MEASURED = 0;
constexpr int EXIT_NOT_MEASURED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_WRITE_ERROR = 3;

const char* const USAGE = "usage: ostrel-cli [-n COUNT] HOST\n"
                          "       ostrel-cli [-n COUNT] --json HOST\n"
                          "       ostrel-cli --capacity [--max-time SECONDS] [--max-probes N] "
                          "[--json] HOST\n";

const char* const HELP =
    "usage: ostrel-cli [-n COUNT] HOST\n"
    "\n"
    "Estimates the available bandwidth of the network path to HOST. Sends COUNT ICMP echo\n"
    "probes with 32 data bytes, then COUNT with 1032 data bytes, prints every step and then\n"
    "the estimate, from the difference between the round-trip times of the two sizes.\n"
    "Then the path capacity from the smallest round trip of each size, timed in\n"
    "microseconds: a figure with its spread, \"above N\" when the difference is too small\n"
    "to time, or \"nothing measured\" when a size got no answer.\n"
    "\n"
    "  -n COUNT    probes per size, 1 to 99 (default 5)\n"
    "  -4, -6      use only the host's IPv4 or only its IPv6 address (default: IPv4 when\n"
    "              the host has one, else IPv6)\n"
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 when a bandwidth was measured or a path capacity (not just a lower\n"
    "bound), 1 when not, 2 on bad usage, 3 when standard output could not be written\n"
    "(closed, or a full disk).\n"
    "\n"
    "With --capacity, measures only the path capacity, fast: 1500-byte echo requests go\n"
    "out back to back in pairs (in bulks of more where a pair is too quick to time), one\n"
    "group at a time; the spacing of the replies gives the capacity, from the groups that\n"
    "met the least queueing. Single probes of 100 to 1500 bytes check it by another route\n"
    "(a note follows when they disagree). It stops once the figure is within ±2 %, or at\n"
    "the budget, and prints e.g.\n"
    "  Path capacity: 94.1 Mbit/s (±0.8 %), 212 probes in 3.1 s\n"
    "A host that rate-limits its echo replies is noticed: the groups slow down and a note\n"
    "says so. On a terminal, standard error shows the progress. The exit status is as above.\n"
    "\n"
    "  --capacity        the fast path capacity measurement instead\n"
    "  --max-time SECS   its time budget, 0.1 to 3600 seconds (default 10)\n"
    "  --max-probes N    its probe budget, 2 to 100000 (default 1000)\n"
    "  --json            (either mode) write one JSON object and nothing else on standard\n"
    "                    output: schema_version, ostrel_version, started_at (UTC), host,\n"
    "                    address, family, mode (\"bandwidth\" or \"capacity\"), probes\n"
    "                    (each with size_bytes, answered, rtt_us, ttl), sent, answered,\n"
    "                    losses, bandwidth_kbps (or null), capacity (bits_per_second,\n"
    "                    interval_percent, method; or null); docs/json.md lists every\n"
    "                    field. Bytes of HOST that are not UTF-8 are written as U+FFFD.\n"
    "  -4 and -6 hold in either mode: a host without an address of that family is\n"
    "  \"Host not found\" (exit status 1).\n";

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

// The errno of the first failed write to standard output, 0 while none failed.
int g_writeError = 0;

void Print(const char* text)
{
    if (std::fputs(text, stdout) == EOF && g_writeError == 0)
        g_writeError = errno;
}

// Flushes standard output; the exit status for a failed write, or status.
int FinishOutput(int status)
{
    if (std::fflush(stdout) != 0 && g_writeError == 0)
        g_writeError = errno;
    if (g_writeError == 0 && std::ferror(stdout))
        g_writeError = EIO;
    return g_writeError != 0 ? WriteError(g_writeError) : status;
}

// A decimal number of seconds from 0.1 to 3600.
bool ParseSeconds(const char* text, double* seconds)
{
    char* end = nullptr;
    if (*text < '0' || *text > '9')
        return false;
    const double value = std::strtod(text, &end);
    if (*end != '\0' || !(value >= 0.1 && value <= 3600))
        return false;
    *seconds = value;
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

int RunCapacityMode(const char* host, const CapacityOptions& options, bool json)
{
    CProgressLine progressLine;
    CCapacityMode mode;
    const CapacityRunResult result = mode.Run(
        host, options, [&progressLine](const CapacityProgress& p) { progressLine.Show(p); });
    progressLine.Clear();
    if (json)
    {
        Print((CapacityRunJson(result) + "\n").c_str());
    }
    else
    {
        for (const std::string& error : result.errors)
            Print((error + "\n").c_str());
        Print((CapacityModeLine(result) + "\n").c_str());
        for (const std::string& note : CapacityModeNotes(result))
            Print((note + "\n").c_str());
    }
    return FinishOutput(result.Measured() ? EXIT_MEASURED : EXIT_NOT_MEASURED);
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
} // namespace

int main(int argc, char** argv)
{
    // A reader that went away (ostrel-cli ... | head -1) is a failed write like any other:
    // said on standard error with exit status 3, not a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int count = DEFAULT_PROBE_COUNT;
    int family = AF_UNSPEC;
    const char* host = nullptr;
    bool capacity = false;
    bool json = false;
    CapacityOptions capacityOptions;
    const ValuedOption valuedOptions[] = {
        {"-n", "a count", "count must be a whole number from 1 to 99",
         [&](const char* text) { return ParseCount(text, &count); }},
        {"--max-time", "a number of seconds", "the time budget must be 0.1 to 3600 seconds",
         [&](const char* text) { return ParseSeconds(text, &capacityOptions.budgetSeconds); }},
        {"--max-probes", "a count", "the probe budget must be a whole number from 2 to 100000",
         [&](const char* text) { return ParseProbeBudget(text, &capacityOptions.budgetProbes); }},
    };
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help")
        {
            Print(HELP);
            return FinishOutput(EXIT_MEASURED);
        }
        if (const ValuedOption* option = FindOption(valuedOptions, argument))
        {
            if (i + 1 == argc)
                return UsageError(argument + " needs " + option->needs);
            if (!option->read(argv[++i]))
                return UsageError(std::string(option->rule) + ", not '" + argv[i] + "'");
            continue;
        }
        if (argument == "-4" || argument == "-6")
        {
            family = argument == "-4" ? AF_INET : AF_INET6;
            capacityOptions.family = family;
            continue;
        }
        if (argument == "--capacity")
        {
            capacity = true;
            continue;
        }
        if (argument == "--json")
        {
            json = true;
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-')
            return UsageError("unknown option '" + argument + "'");
        if (host)
            return UsageError("only one host, please");
        host = argv[i];
    }
    if (!host)
        return UsageError("no host given");
    if (*host == '\0')
        return UsageError("the host name is empty");
    if (HasControlCharacter(host))
        return UsageError("the host name holds a control character");

    // With standard output closed its descriptor would go to the probe socket; nobody would
    // see the lines anyway.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0)
        return WriteError(errno);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (capacity)
        return RunCapacityMode(host, capacityOptions, json);
    if (json)
    {
        const MeasurementResult result = RunMeasurement(host, count, {}, family);
        Print((MeasurementJson(result.report) + "\n").c_str());
        const bool measured = MeasuredBandwidth(result) || MeasuredCapacity(result);
        return FinishOutput(measured ? EXIT_MEASURED : EXIT_NOT_MEASURED);
    }
    const MeasurementResult result = RunMeasurement(
        host, count, [](const StatusLine& line) { Print((line.text + "\n").c_str()); }, family);
    const bool measured = MeasuredBandwidth(result) || MeasuredCapacity(result);
    return FinishOutput(measured ? EXIT_MEASURED : EXIT_NOT_MEASURED);
}
