// The dialog program's command line, on a terminal with no display: --help and --version
// answer and exit 0 without the toolkit, mistakes exit 2 and name themselves, and a host
// (which opens the dialog) gets as far as the display.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dist/dist_support.h"
#include "tests/support/case_name.h"

namespace
{
using case_printing::operator<<;

struct CommandLineCase
{
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    // What standard output is, whole; and a part that standard error holds ("" for empty).
    std::string output;
    const char* errorPart;
};

const std::string USAGE =
    "usage: Ostrel [HOST]\n"
    "Estimates the available bandwidth of the network path to a host, in a dialog.\n"
    "HOST, a name or an address, is put into the host box; Start measures it.\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "The same measurement in a terminal or a script: ostrel-cli (ostrel-cli --help).\n";

class GuiCommandLine : public ::testing::TestWithParam<CommandLineCase>
{
};

TEST_P(GuiCommandLine, AnswersWithoutADisplay)
{
    const CommandLineCase& c = GetParam();
    std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", OSTREL_GUI};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CliRun run = RunSplit(RunHere, argv, USAGE_TIMEOUT_MS);
    SCOPED_TRACE(Describe(run));
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_EQ(c.exitCode, run.result.exitCode);
    EXPECT_EQ(c.output, run.result.output);
    if (c.errorPart[0] == '\0')
        EXPECT_EQ("", run.errors);
    else
        EXPECT_NE(std::string::npos, run.errors.find(c.errorPart)) << c.errorPart;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, GuiCommandLine,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, USAGE, ""},
        CommandLineCase{"ShortHelp", {"-h"}, 0, USAGE, ""},
        CommandLineCase{"HelpAfterAHost", {"198.18.0.1", "--help"}, 0, USAGE, ""},
        CommandLineCase{"Version", {"--version"}, 0, "Ostrel " OSTREL_PROJECT_VERSION "\n", ""},
        CommandLineCase{"UnknownOption",
                        {"--bogus"},
                        2,
                        "",
                        "Ostrel: unknown option '--bogus'\nTry 'Ostrel --help'.\n"},
        CommandLineCase{"UnknownShortOption", {"-x", "198.18.0.1"}, 2, "", "unknown option '-x'"},
        CommandLineCase{"TwoHosts",
                        {"198.18.0.1", "198.18.0.2"},
                        2,
                        "",
                        "one host at most, not '198.18.0.1' and '198.18.0.2'"},
        // A host is no answer: the program goes on to open its window, and there is none.
        CommandLineCase{"Host", {"198.18.0.1"}, 1, "", "needs a display"},
        CommandLineCase{"HostAfterOptionsEnd", {"--", "-odd-name"}, 1, "", "needs a display"}),
    CaseName<CommandLineCase>);
} // namespace
