// ostrel-cli as users and scripts meet it: its usage errors and help, a measurement to
// 127.0.0.1, to a namespace host that ignores echo requests and to one behind a slow link,
// hosts it cannot probe at all, and the libraries it links (no wx).
#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/capacity.h"
#include "tests/dist/dist_support.h"
#include "tests/support/case_name.h"
#include "tests/support/probe_output.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
using case_printing::operator<<;

// ---- usage -------------------------------------------------------------------------------

// Bad usage sends nothing, prints nothing on standard output, and names the mistake and the
// whole usage on standard error: the plain measurement's line, the capacity mode's and that of
// repeated runs. The exit status is 2.
TEST_P(CliUsage, RefusedWithExitStatus2AndMessage)
{
    const UsageMistake& mistake = GetParam();
    const CliRun run = RunSplit(RunHere, CliCommand(mistake.arguments), USAGE_TIMEOUT_MS);
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ(2, run.result.exitCode);
    EXPECT_EQ("", run.result.output);
    EXPECT_NE(std::string::npos, run.errors.find(mistake.message));
    for (const char* usage :
         {"usage: ostrel-cli [-n COUNT] [--no-capacity] HOST",
          "ostrel-cli --capacity [--max-time SECONDS]", "[--every SECONDS [--runs N]]"})
        EXPECT_NE(std::string::npos, run.errors.find(usage)) << usage;
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, CliUsage,
    ::testing::Values(
        UsageMistake{"NoHost", {}, "no host given"},
        UsageMistake{"CountButNoHost", {"-n", "3"}, "no host given"},
        UsageMistake{"SameHostTwice", {"127.0.0.1", "127.0.0.1"}, "given twice"},
        UsageMistake{"CountZero", {"-n", "0", "127.0.0.1"}, "from 1 to 99, not '0'"},
        UsageMistake{"Count100", {"-n", "100", "127.0.0.1"}, "from 1 to 99, not '100'"},
        UsageMistake{"CountNegative", {"-n", "-1", "127.0.0.1"}, "not '-1'"},
        UsageMistake{"CountNotANumber", {"-n", "abc", "127.0.0.1"}, "not 'abc'"},
        UsageMistake{"CountWithTrailingText", {"-n", "5x", "127.0.0.1"}, "not '5x'"},
        UsageMistake{"CountEmpty", {"-n", "", "127.0.0.1"}, "not ''"},
        UsageMistake{"CountWithoutValue", {"127.0.0.1", "-n"}, "-n needs a count"},
        UsageMistake{"CountWithLeadingSpace", {"-n", " 5", "127.0.0.1"}, "not ' 5'"},
        UsageMistake{"CountWithPlusSign", {"-n", "+5", "127.0.0.1"}, "not '+5'"},
        UsageMistake{"CountWithTrailingSpace", {"-n", "5 ", "127.0.0.1"}, "not '5 '"},
        UsageMistake{"EmptyHost", {""}, "the host name is empty"},
        UsageMistake{"EmptyHostAfterCount", {"-n", "2", ""}, "the host name is empty"},
        UsageMistake{"HostWithNewline",
                     {"127.0.0.1\nAvailable bandwidth is: 99999 kbit/s"},
                     "control character"},
        UsageMistake{"HostWithTab", {"127.0.0.1\t"}, "control character"},
        UsageMistake{"HostWithDelete", {"local\x7Fhost"}, "control character"},
        // U+0085, the next-line character, which some terminals and editors break lines at.
        UsageMistake{"HostWithNextLine", {"local\xC2\x85host"}, "control character"},
        UsageMistake{"UnknownOption", {"-x", "127.0.0.1"}, "unknown option '-x'"},
        UsageMistake{
            "UnknownLongOption", {"--count=5", "127.0.0.1"}, "unknown option '--count=5'"}),
    CaseName<UsageMistake>);

// --help and -h explain the program on standard output and exit with 0, whatever follows.
TEST(CliHelp, ExplainsUsageCountAndExitStatus)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"-h"}, {"-n", "3", "--help", "127.0.0.1"}})
    {
        const CliRun run = RunSplit(RunHere, CliCommand(arguments), USAGE_TIMEOUT_MS);
        SCOPED_TRACE(CommandLine(arguments) + "\n" + Describe(run));
        EXPECT_EQ(0, run.result.exitCode);
        EXPECT_EQ("", run.errors);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ("usage: ostrel-cli [-n COUNT] [--no-capacity] HOST", run.lines[0]);
        for (const char* phrase :
             {"-n COUNT", "1 to 99", "default 5", "32 data bytes", "1032 data bytes",
              "0 when a bandwidth was measured", "or a path capacity", "not just a lower",
              "1 when not", "2 on bad usage", "3 when standard output could not be written",
              "5 when a host could not be probed at all"})
            EXPECT_NE(std::string::npos, run.result.output.find(phrase)) << phrase;
    }
}

// ---- measurements ------------------------------------------------------------------------

// ---- standard output that cannot be written ---------------------------------------------

struct UnwritableCase
{
    const char* name;
    std::vector<std::string> arguments;
    bool closed;          // standard output closed, or else on /dev/full
    bool needsIcmpSocket; // the case measures 127.0.0.1
    const char* message;  // what standard error must say
};

struct UnwritableRun
{
    int exitCode = -1;
    std::string errors;
};

// Runs ostrel-cli with standard output closed or on /dev/full and standard error in a pipe.
UnwritableRun RunWithUnwritableOutput(const std::vector<std::string>& arguments, bool closed)
{
    UnwritableRun run;
    int errorPipe[2];
    if (pipe(errorPipe) != 0)
        return run;
    std::vector<std::string> command = CliCommand(arguments);
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(errorPipe[1], STDERR_FILENO);
        close(errorPipe[0]);
        close(errorPipe[1]);
        if (closed)
        {
            close(STDOUT_FILENO);
        }
        else
        {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
            close(full);
        }
        std::vector<char*> argv;
        for (std::string& argument : command)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(errorPipe[1]);
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(errorPipe[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        run.errors.append(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    close(errorPipe[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class CliUnwritableOutput : public ::testing::TestWithParam<UnwritableCase>
{
};

// A write that fails is said on standard error and gives exit status 3, never 0.
TEST_P(CliUnwritableOutput, ReportedWithExitStatus3)
{
    const UnwritableCase& c = GetParam();
    if (c.needsIcmpSocket)
    {
        SKIP_WITHOUT_ICMP_SOCKET();
    }
    const UnwritableRun run = RunWithUnwritableOutput(c.arguments, c.closed);
    EXPECT_EQ(3, run.exitCode) << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find("ostrel-cli: cannot write to standard output: "))
        << run.errors;
    EXPECT_NE(std::string::npos, run.errors.find(c.message)) << run.errors;
}

// A reader that has gone (as head does after its first line) breaks the pipe: the same exit
// status 3 and message, never a death by SIGPIPE (exit status 141 in a shell).
TEST(CliBrokenPipe, ReportedWithExitStatus3)
{
    // The reader ends at once; the program writes only after it is gone. Its exit status
    // comes back on descriptor 3, which is outside the broken pipe.
    const std::string shell = "bash -c \"{ ( sleep 0.3; '" + std::string(OSTREL_CLI) +
                              "' --help 2>/dev/null; echo status \\$? >&3 ) | true; } 3>&1\"";
    FILE* pipe = ::popen(shell.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ::pclose(pipe);
    EXPECT_NE(std::string::npos, output.find("status 3")) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CliUnwritableOutput,
    ::testing::Values(
        UnwritableCase{"HelpOnFullDevice", {"--help"}, false, false, "No space left on device"},
        UnwritableCase{"HelpWithOutputClosed", {"--help"}, true, false, "Bad file descriptor"},
        UnwritableCase{"MeasurementOnFullDevice",
                       {"-n", "1", "127.0.0.1"},
                       false,
                       true,
                       "No space left on device"},
        UnwritableCase{"MeasurementWithOutputClosed",
                       {"-n", "1", "127.0.0.1"},
                       true,
                       true,
                       "Bad file descriptor"}),
    CaseName<UnwritableCase>);

// Without -n the program sends 5 probes per size; 127.0.0.1 answers them all.
TEST(CliLoopback, DefaultCountAnsweredAndExitStatusFollowsTheResult)
{
    SKIP_WITHOUT_ICMP_SOCKET();
    constexpr int DEFAULT_COUNT = 5;
    const CliRun run = RunSplit(RunHere, CliCommand({"127.0.0.1"}));
    ExpectAnsweredMeasurement(run, "127.0.0.1", "127.0.0.1", DEFAULT_COUNT);
}

class CliNamespaceHost : public SilentHostTest
{
protected:
    CliRun MeasureFromProber(int count) const
    {
        return RunCliInProber({"-n", std::to_string(count), HOST});
    }
};

// Every probe times out; -n sets how many there are; no bandwidth, exit status 1.
TEST_F(CliNamespaceHost, IgnoredEchoGivesTimeoutsAndExitStatus1)
{
    constexpr int COUNT = 2;
    ExpectUnansweredMeasurement(MeasureFromProber(COUNT), HOST, HOST, COUNT);
}

// A program answers in the host's place after the time a 400 kbit/s link would take, so large
// probes return clearly later than small ones: a bandwidth is measured and the exit status is
// 0. The figure itself follows from the printed times.
TEST_F(CliNamespaceHost, SlowLinkGivesBandwidthAndExitStatus0)
{
    constexpr int COUNT = 3;
    // Outlives the measurement; ends by itself if this test is killed.
    const std::string LIFETIME_SECONDS = "120";
    constexpr int HOST_START_TIMEOUT_MS = 10000;
    CChildProcess host;
    std::string ready;
    ASSERT_TRUE(host.Start(m_host->Command(ProbeCommand({"slow-echo", "400", LIFETIME_SECONDS}))) &&
                host.ReadLine(HOST_START_TIMEOUT_MS, &ready) && ready == "ready")
        << "the slow echo host did not start in " << m_host->Name() << ": " << ready;

    const CliRun run = MeasureFromProber(COUNT);
    EXPECT_TRUE(ExpectAnsweredMeasurement(run, HOST, HOST, COUNT)) << Describe(run);
}

// ---- hosts that cannot be probed ---------------------------------------------------------

// A way the program cannot send a single probe, in a namespace of the test's own that has only
// its loopback and a resolver that knows localhost alone.
struct NotProbedCase
{
    const char* name;
    std::vector<std::string> prefix; // how the program is started
    bool pingRangeClosed;            // no ICMP datagram socket for anyone
    const char* host;
    std::vector<std::string> lines;
};

class CliNotProbed : public PrivateResolverTest, public ::testing::WithParamInterface<NotProbedCase>
{
};

// The specified lines as ever, and exit status 5: nothing went out, which tells a setup to mend
// from a path that was probed and gave nothing (status 1, the silent host above).
TEST_P(CliNotProbed, SaysItsLinesWithExitStatus5)
{
    const NotProbedCase& c = GetParam();
    if (c.pingRangeClosed)
    {
        ASSERT_TRUE(m_space->SetSysctl("net.ipv4.ping_group_range=1 0")) << m_space->Error();
    }
    // The build tree may be closed to an ordinary user; a copy in the scratch folder is not.
    CScratchDir scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string cli = scratch.CopyExecutable(CLI_BINARY, "ostrel-cli");
    ASSERT_FALSE(cli.empty());
    std::vector<std::string> argv = c.prefix;
    for (const std::string& argument :
         {cli, std::string("-n"), std::string("1"), std::string(c.host)})
        argv.push_back(argument);
    const CliRun run =
        RunSplit([this](const std::vector<std::string>& command, int timeoutMs)
                 { return m_space->Run(m_resolvConf.Wrap(m_hosts.Wrap(command)), timeoutMs); },
                 argv);
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ(c.lines, run.lines);
    EXPECT_EQ("", run.errors);
    EXPECT_EQ(5, run.result.exitCode);
}

const std::string NOT_MEASURED = "Cannot measure available bandwidth";

INSTANTIATE_TEST_SUITE_P(
    Causes, CliNotProbed,
    ::testing::Values(
        NotProbedCase{
            "NoRoute",
            {},
            false,
            "198.19.0.1",
            {"Pinging 198.19.0.1 [198.19.0.1] with 32 bytes of data:", "sendto() - WSAError: 10051",
             "Pinging 198.19.0.1 [198.19.0.1] with 1032 bytes of data:",
             "sendto() - WSAError: 10051", NOT_MEASURED}},
        NotProbedCase{"NameNotFound",
                      {},
                      false,
                      "nowhere.ostrel.test",
                      {"Host not found: nowhere.ostrel.test", "Host not found: nowhere.ostrel.test",
                       NOT_MEASURED}},
        // An ordinary user who can never get CAP_NET_RAW back, with the range closed.
        NotProbedCase{"NoPermission",
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "--inh-caps=-all", "--bounding-set=-net_raw"},
                      true,
                      "127.0.0.1",
                      {"socket() - WSAError: 10013", NO_ICMP_PERMISSION_HINT,
                       "socket() - WSAError: 10013", NO_ICMP_PERMISSION_HINT, NOT_MEASURED}},
        // No descriptor left for a socket once the program has loaded: those a test runner
        // may leave open are closed, so that the loader has the one it needs.
        NotProbedCase{"NoSocket",
                      {"sh", "-c",
                       "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- prlimit --nofile=4:4 \"$@\"", "sh"},
                      false,
                      "127.0.0.1",
                      {"socket() - WSAError: 10024", "socket() - WSAError: 10024", NOT_MEASURED}}),
    CaseName<NotProbedCase>);

// ---- linking -----------------------------------------------------------------------------

struct LinkCase
{
    const char* name;
    std::string binary;
    bool linksWx;
};

std::vector<LinkCase> LinkCases()
{
    std::vector<LinkCase> cases{{"CommandLine", CLI_BINARY, false}};
#ifdef OSTREL_GUI
    // The dialog program does link wx: proof that the check sees it when it is there.
    cases.push_back({"DialogProgram", OSTREL_GUI, true});
#endif
    return cases;
}

class Linking : public ::testing::TestWithParam<LinkCase>
{
};

// The engine needs no GUI: ostrel-cli loads no wx library, only the C++ runtime and libcap.
TEST_P(Linking, WxOnlyWhereTheGuiIs)
{
    const CommandResult ldd = RunCommand({"ldd", GetParam().binary}, USAGE_TIMEOUT_MS);
    ASSERT_TRUE(ldd.Succeeded()) << ldd.output;
    EXPECT_EQ(GetParam().linksWx, ldd.output.find("libwx_") != std::string::npos) << ldd.output;
    EXPECT_NE(std::string::npos, ldd.output.find("libcap.so")) << ldd.output;
}

INSTANTIATE_TEST_SUITE_P(Binaries, Linking, ::testing::ValuesIn(LinkCases()), CaseName<LinkCase>);
} // namespace
