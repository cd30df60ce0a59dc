#include "tests/dist/dist_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/capacity.h"
#include "tests/support/measurement_checks.h"
#include "tests/support/status_lines.h"

CommandResult RunHere(const std::vector<std::string>& argv, int timeoutMs)
{
    return RunCommand(argv, timeoutMs);
}

std::vector<std::string> CliCommand(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{CLI_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::string IcmpSocketSkipReason()
{
    for (int type : {SOCK_RAW, SOCK_DGRAM})
    {
        const int s = socket(AF_INET, type, IPPROTO_ICMP);
        if (s >= 0)
        {
            close(s);
            return "";
        }
    }
    return "this user may open no ICMP socket (no CAP_NET_RAW, and gid " +
           std::to_string(getgid()) +
           " is outside net.ipv4.ping_group_range); the privilege tests cover that case";
}

CliRun RunSplit(const CommandRunner& runner, const std::vector<std::string>& argv, int timeoutMs)
{
    CliRun run;
    char errorPath[] = "/tmp/ostrel-cli-stderr-XXXXXX";
    const int fd = mkstemp(errorPath);
    if (fd < 0)
    {
        ADD_FAILURE() << "cannot make a file for standard error";
        return run;
    }
    close(fd);
    // The shell sends the program's standard error to the file and leaves standard output to
    // the runner's pipe.
    std::vector<std::string> command{"sh", "-c", "exec \"$@\" 2>\"$0\"", errorPath};
    command.insert(command.end(), argv.begin(), argv.end());
    run.result = runner(command, timeoutMs);
    run.errors = ReadFile(errorPath);
    unlink(errorPath);
    run.lines = SplitLines(run.result.output);
    return run;
}

CScratchDir::CScratchDir()
{
    char path[] = "/tmp/ostrel-dist-test-XXXXXX";
    if (mkdtemp(path) != nullptr && chmod(path, 0755) == 0)
        m_path = path;
}

CScratchDir::~CScratchDir()
{
    if (Ok())
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

std::string CScratchDir::CopyExecutable(const std::string& source, const std::string& name) const
{
    if (!Ok())
        return "";
    const std::string target = m_path + "/" + name;
    std::error_code error;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error || chmod(target.c_str(), 0755) != 0)
        return "";
    return target;
}

void SilentHostTest::SetUp()
{
    NamespaceTest::SetUp();
    if (IsSkipped())
        return;
    m_prober = std::make_unique<CTestNamespace>();
    m_host = std::make_unique<CTestNamespace>();
    ASSERT_TRUE(ConnectWithVeth(*m_prober, "198.18.0.1/24", *m_host, std::string(HOST) + "/24"))
        << m_prober->Error() << m_host->Error();
    ASSERT_TRUE(m_host->SetSysctl("net.ipv4.icmp_echo_ignore_all=1")) << m_host->Error();
}

CliRun SilentHostTest::RunCliInProber(const std::vector<std::string>& arguments) const
{
    const CTestNamespace& prober = *m_prober;
    return RunSplit([&prober](const std::vector<std::string>& argv, int timeoutMs)
                    { return prober.Run(argv, timeoutMs); },
                    CliCommand(arguments));
}

void PrivateResolverTest::SetUp()
{
    SetUpNamespace(m_space, RawCapability::Kept);
    if (SetUpEnded())
        return;
    ASSERT_TRUE(m_hosts.Ok() && m_resolvConf.Ok()) << "cannot write the resolver's files";
}

CliRun
PrivateResolverTest::RunCliWithPrivateResolver(const std::vector<std::string>& arguments) const
{
    return RunSplit([this](const std::vector<std::string>& argv, int timeoutMs)
                    { return m_space->Run(m_resolvConf.Wrap(m_hosts.Wrap(argv)), timeoutMs); },
                    CliCommand(arguments));
}

bool ExpectAnsweredMeasurement(const CliRun& run, const std::string& host,
                               const std::string& address, int count)
{
    SCOPED_TRACE(Describe(run));
    EXPECT_TRUE(run.result.started && !run.result.timedOut);
    EXPECT_EQ("", run.errors);
    // Both runs, the result line and the path capacity line.
    const size_t expectedLines = 2 * (1 + static_cast<size_t>(count)) + 2;
    EXPECT_EQ(expectedLines, run.lines.size());
    if (run.lines.size() != expectedLines)
        return false;

    const std::vector<StatusLine> lines = WithoutIcons(run.lines);
    const auto replies = [&address](int dataBytes) {
        return ExpectedReplies{address, dataBytes, 64, -1, false};
    };
    EXPECT_EQ(PingingLine(host, address, EXPECTED_SMALL_DATA_BYTES), run.lines[0]);
    const std::vector<long> small =
        ExpectReplyLines(lines, 1, count, replies(EXPECTED_SMALL_DATA_BYTES));
    EXPECT_EQ(PingingLine(host, address, EXPECTED_LARGE_DATA_BYTES), run.lines[1 + count]);
    const std::vector<long> large =
        ExpectReplyLines(lines, 2 + count, count, replies(EXPECTED_LARGE_DATA_BYTES));

    const std::string expected = ExpectedResultLine(small, large);
    EXPECT_EQ(expected, run.lines[run.lines.size() - 2]);
    EXPECT_EQ(0u, run.lines.back().rfind("Path capacity: ", 0)) << run.lines.back();
    const bool figure = expected.rfind("Available bandwidth is: ", 0) == 0;
    const bool measured = figure || IsMeasuredCapacityLine(run.lines.back());
    // A figure that stands on one tick a pair at most may be one the ticks made up (a reply
    // that crossed a tick boundary on a fast path): the probes' microsecond times, which the
    // text does not show, decide whether it counts, so either status holds then.
    long tickDifference = 0;
    for (size_t i = 0; i < small.size() && i < large.size(); ++i)
        tickDifference += large[i] - small[i];
    if (figure && tickDifference <= count && !IsMeasuredCapacityLine(run.lines.back()))
        EXPECT_TRUE(run.result.exitCode == 0 || run.result.exitCode == 1) << run.result.exitCode;
    else
        EXPECT_EQ(measured ? 0 : 1, run.result.exitCode);
    return measured;
}

void ExpectUnansweredMeasurement(const CliRun& run, const std::string& host,
                                 const std::string& address, int count)
{
    SCOPED_TRACE(Describe(run));
    EXPECT_EQ(Texts(UnansweredLines(host, address, count)), run.lines);
    EXPECT_EQ("", run.errors);
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_EQ(1, run.result.exitCode);
}

std::string Describe(const CliRun& run)
{
    std::string text = "exit status " + std::to_string(run.result.exitCode);
    if (run.result.timedOut)
        text += " (killed at the time limit)";
    text += "\nstandard output:\n" + run.result.output + "standard error:\n" + run.errors;
    return text;
}

std::ostream& operator<<(std::ostream& out, const UsageMistake& mistake)
{
    return out << mistake.name;
}
