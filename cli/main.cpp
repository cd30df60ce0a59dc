// ostrel-cli: one bandwidth measurement from a terminal, with the dialog's status lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/measurement.h"

namespace
{
constexpr int EXIT_MEASURED = 0;
constexpr int EXIT_NOT_MEASURED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int DEFAULT_COUNT = 5;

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
    "  -h, --help  show this help\n"
    "\n"
    "Exit status: 0 when a bandwidth was measured or a path capacity (not just a lower\n"
    "bound), 1 when not, 2 on bad usage.\n";

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "ostrel-cli: %s\n%s", message.c_str(), USAGE);
    return EXIT_USAGE;
}

// A whole number from 1 to 99, nothing else.
bool ParseCount(const char* text, int* count)
{
    if (*text == '\0' || std::strlen(text) > 2)
        return false;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 99)
        return false;
    *count = static_cast<int>(value);
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    int count = DEFAULT_COUNT;
    const char* host = nullptr;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help")
        {
            std::fputs(HELP, stdout);
            return EXIT_MEASURED;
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
        if (argument.size() > 1 && argument[0] == '-')
            return UsageError("unknown option '" + argument + "'");
        if (host)
            return UsageError("only one host, please");
        host = argv[i];
    }
    if (!host)
        return UsageError("no host given");

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const MeasurementResult result = RunMeasurement(
        host, count, [](const StatusLine& line) { std::printf("%s\n", line.text.c_str()); });
    return MeasuredBandwidth(result) || MeasuredCapacity(result) ? EXIT_MEASURED
                                                                 : EXIT_NOT_MEASURED;
}
