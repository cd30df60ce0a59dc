#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports std::function inside <regex> as maybe uninitialized when it optimises; a known
// false positive in the library, not in this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tests/dist/dist_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/capacity.h"

namespace
{
constexpr int SMALL_DATA_BYTES = 32;
constexpr int LARGE_DATA_BYTES = 1032;

// Checks the reply lines of one run, starting at lines[first], and returns their times.
std::vector<long> ExpectReplies(const std::vector<std::string>& lines, size_t first, int count,
                                const std::string& address, int dataBytes)
{
    const std::regex reply(
        R"(Reply\[(\d+)\] from: ([0-9.]+): bytes=(\d+) time=(-?\d+)ms TTL=(\d+))");
    std::vector<long> times;
    for (int i = 0; i < count; ++i)
    {
        const std::string& line = lines[first + static_cast<size_t>(i)];
        std::smatch fields;
        EXPECT_TRUE(std::regex_match(line, fields, reply)) << line;
        if (fields.empty())
        {
            times.push_back(-1);
            continue;
        }
        EXPECT_EQ(std::to_string(i + 1), fields[1]) << line;
        EXPECT_EQ(address, fields[2]) << line;
        EXPECT_EQ(std::to_string(dataBytes), fields[3]) << line;
        EXPECT_EQ("64", fields[5]) << line;
        const long time = std::stol(fields[4]);
        EXPECT_GE(time, 0) << line;
        times.push_back(time);
    }
    return times;
}
} // namespace

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

CommandResult RunHere(const std::vector<std::string>& argv, int timeoutMs)
{
    return RunCommand(argv, timeoutMs);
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

    EXPECT_EQ(PingingLine(host, address, SMALL_DATA_BYTES), run.lines[0]);
    const std::vector<long> small = ExpectReplies(run.lines, 1, count, address, SMALL_DATA_BYTES);
    EXPECT_EQ(PingingLine(host, address, LARGE_DATA_BYTES), run.lines[1 + count]);
    const std::vector<long> large =
        ExpectReplies(run.lines, 2 + count, count, address, LARGE_DATA_BYTES);

    const std::string expected = ExpectedResultLine(small, large);
    EXPECT_EQ(expected, run.lines[run.lines.size() - 2]);
    EXPECT_EQ(0u, run.lines.back().rfind("Path capacity: ", 0)) << run.lines.back();
    const bool measured = expected.rfind("Available bandwidth is: ", 0) == 0 ||
                          IsMeasuredCapacityLine(run.lines.back());
    EXPECT_EQ(measured ? 0 : 1, run.result.exitCode);
    return measured;
}

void ExpectUnansweredMeasurement(const CliRun& run, const std::string& host,
                                 const std::string& address, int count)
{
    SCOPED_TRACE(Describe(run));
    std::vector<std::string> expected{PingingLine(host, address, SMALL_DATA_BYTES)};
    expected.insert(expected.end(), static_cast<size_t>(count), "Request Timed Out");
    expected.push_back(PingingLine(host, address, LARGE_DATA_BYTES));
    expected.insert(expected.end(), static_cast<size_t>(count), "Request Timed Out");
    expected.push_back("Cannot measure available bandwidth");
    expected.push_back("Path capacity: nothing measured, answered 0/" + std::to_string(count) +
                       " small, 0/" + std::to_string(count) + " large");
    EXPECT_EQ(expected, run.lines);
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
