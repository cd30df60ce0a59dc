// What the ostrel-cli and privilege tests share: running the program with its standard output
// and standard error apart, a scratch folder that other users can read, a host that ignores
// echo requests, and the checks of a printed measurement.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/non_copyable.h"
#include "tests/net/namespace_fixture.h"
#include "tests/support/text_file.h"

// ostrel-cli as built; the tests copy it where another user or a file capability needs a copy.
constexpr const char* CLI_BINARY = OSTREL_CLI;

// Two runs of a few probes take seconds; the program gives up well before this.
constexpr int CLI_TIMEOUT_MS = 90000;
// What ostrel-cli has to do with bad usage or --help, and ldd with it, is done in this.
constexpr int USAGE_TIMEOUT_MS = 10000;

// Runs a command (argv plus a time limit) somewhere: here, or inside a namespace.
using CommandRunner =
    std::function<CommandResult(const std::vector<std::string>& argv, int timeoutMs)>;

// The runner for this process's own namespace.
CommandResult RunHere(const std::vector<std::string>& argv, int timeoutMs);

// argv that runs ostrel-cli as built with arguments.
std::vector<std::string> CliCommand(const std::vector<std::string>& arguments);

// Why this process can open no ICMP socket at all (neither raw nor datagram), or "".
std::string IcmpSocketSkipReason();
// Skips the test, saying why, where no ICMP socket can be opened.
#define SKIP_WITHOUT_ICMP_SOCKET()                                                                 \
    do                                                                                             \
    {                                                                                              \
        const std::string icmpSkipReason = IcmpSocketSkipReason();                                 \
        if (!icmpSkipReason.empty())                                                               \
            GTEST_SKIP() << icmpSkipReason;                                                        \
    } while (false)

struct CliRun
{
    CommandResult result;           // result.output holds standard output only
    std::string errors;             // standard error
    std::vector<std::string> lines; // standard output, line by line
};

// Runs argv through runner with standard error sent to a file of its own.
CliRun RunSplit(const CommandRunner& runner, const std::vector<std::string>& argv,
                int timeoutMs = CLI_TIMEOUT_MS);

// A folder under /tmp that every user may enter and read; removed with all it holds.
class CScratchDir : CNonCopyable
{
public:
    CScratchDir();
    ~CScratchDir();

    bool Ok() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    // Copies the executable at source into the folder as name, mode 0755; returns its path, or
    // "" on failure.
    std::string CopyExecutable(const std::string& source, const std::string& name) const;

private:
    std::string m_path;
};

// Two namespaces on one veth link: the prober at 198.18.0.1, and at 198.18.0.2 a host whose
// kernel answers no echo request.
class SilentHostTest : public NamespaceTest
{
protected:
    static constexpr const char* HOST = "198.18.0.2";

    void SetUp() override;
    // Runs ostrel-cli with arguments in the prober's namespace.
    CliRun RunCliInProber(const std::vector<std::string>& arguments) const;

    std::unique_ptr<CTestNamespace> m_prober;
    std::unique_ptr<CTestNamespace> m_host;
};

// A namespace of the test's own whose resolver sees only the test's hosts file and asks a
// name server on the namespace's loopback, where none listens: a name the test looks up never
// reaches the machine's resolver or the network outside.
class PrivateResolverTest : public NamespaceSetUpTest
{
protected:
    void SetUp() override;
    // Runs ostrel-cli with arguments in the namespace, with the test's resolver files.
    CliRun RunCliWithPrivateResolver(const std::vector<std::string>& arguments) const;

    std::unique_ptr<CTestNamespace> m_space;
    const CFileOverlay m_hosts{"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"};
    const CFileOverlay m_resolvConf{"/etc/resolv.conf",
                                    "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"};
};

// Checks a measurement in which every probe to address was answered with TTL 64: the two
// "Pinging" lines, count reply lines each, the result line worked out from the printed times
// and the exit status that goes with it (0 for a bandwidth, 1 otherwise). Returns whether a
// bandwidth was reported.
bool ExpectAnsweredMeasurement(const CliRun& run, const std::string& host,
                               const std::string& address, int count);

// Checks a measurement in which no probe was answered: the two "Pinging" lines, count
// "Request Timed Out" lines each, "Cannot measure available bandwidth" and exit status 1.
void ExpectUnansweredMeasurement(const CliRun& run, const std::string& host,
                                 const std::string& address, int count);

// Everything the run printed, for failure messages.
std::string Describe(const CliRun& run);

// A command line ostrel-cli must refuse, and what standard error must say about the mistake.
struct UsageMistake
{
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const UsageMistake& mistake);

// Command lines ostrel-cli must refuse. The test is cli_test.cpp's; each test file that adds
// options instantiates it with a table of their mistakes.
class CliUsage : public ::testing::TestWithParam<UsageMistake>
{
};
