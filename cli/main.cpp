// ostrel-cli: one bandwidth measurement from a terminal, with the dialog's status lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "cli/measurement.h"
#include "engine/PING.h"
#include "engine/estimator.h"

namespace
{
constexpr int EXIT_MEASURED = 0;
constexpr int EXIT_NOT_MEASURED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_WRITE_ERROR = 3;

const char* const USAGE = "usage: ostrel-cli [-n COUNT] HOST\n";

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
    "(closed, or a full disk).\n";

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "ostrel-cli: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

// A whole number from 1 to 99 in digits, nothing else: no sign, no spaces.
bool ParseCount(const char* text, int* count)
{
    const size_t length = std::strlen(text);
    if (length == 0 || length > 2)
        return false;
    int value = 0;
    for (size_t i = 0; i < length; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (value < MIN_PROBE_COUNT || value > MAX_PROBE_COUNT)
        return false;
    *count = value;
    return true;
}

// A host name is printed in the status lines: a control character in it (a newline) could
// make it print lines of its own.
bool HasControlCharacter(const char* text)
{
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c)
        if (*c < 0x20 || *c == 0x7F)
            return true;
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

} // namespace

int main(int argc, char** argv)
{
    int count = DEFAULT_PROBE_COUNT;
    const char* host = nullptr;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help")
        {
            Print(HELP);
            return FinishOutput(EXIT_MEASURED);
        }
        if (argument == "-n")
        {
            if (i + 1 == argc)
                return UsageError("-n needs a count");
            if (!ParseCount(argv[++i], &count))
                return UsageError(std::string("count must be a whole number from 1 to 99, not '") +
                                  argv[i] + "'");
            continue;
        }
        if (argument == "-4" || argument == "-6")
        {
            g_addressFamily = argument == "-4" ? AF_INET : AF_INET6;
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
    const MeasurementResult result = RunMeasurement(
        host, count, [](const StatusLine& line) { Print((line.text + "\n").c_str()); });
    const bool measured = MeasuredBandwidth(result) || MeasuredCapacity(result);
    return FinishOutput(measured ? EXIT_MEASURED : EXIT_NOT_MEASURED);
}
