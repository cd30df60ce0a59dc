// ostrel-cli run by an ordinary user (uid and gid 65534, no groups, no capabilities) inside a
// network namespace of the test's own, where the test sets net.ipv4.ping_group_range:
//   - range open: the ICMP datagram socket serves, every probe to 127.0.0.1 is answered;
//   - range closed: "socket() - WSAError: 10013" and the hint line, for each run, exit 5;
//   - range closed, copy with CAP_NET_RAW in its permitted set only (as the install option and
//     the package set it): the raw socket serves; the capability is not in the effective set
//     while the program measures.
#include <map>
#include <memory>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/PING.h"
#include "tests/dist/dist_support.h"
#include "tests/net/namespace_fixture.h"

namespace
{
constexpr const char* OPEN_RANGE = "net.ipv4.ping_group_range=0 2147483647";
constexpr const char* CLOSED_RANGE = "net.ipv4.ping_group_range=1 0";
constexpr const char* LOOPBACK = "127.0.0.1";
constexpr const char* NOBODY = "65534";
// CAP_NET_RAW is capability 13: this mask in /proc/PID/status.
constexpr const char* NET_RAW_ONLY_MASK = "0000000000002000";
constexpr const char* NO_CAPABILITY_MASK = "0000000000000000";
constexpr unsigned long long NET_RAW_BIT = 1ULL << 13;

// Becomes the ordinary user; as root changes uid, the kernel clears every capability the
// process holds. A file capability can still be granted at the next exec.
const std::vector<std::string> AS_ORDINARY_USER{"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", "--inh-caps=-all"};

// The same, and CAP_NET_RAW can never come back, not even from a file capability.
std::vector<std::string> AsOrdinaryUserWithoutRaw()
{
    std::vector<std::string> prefix = AS_ORDINARY_USER;
    prefix.push_back("--bounding-set=-net_raw");
    return prefix;
}

std::vector<std::string> Join(std::vector<std::string> first,
                              const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// "Name:\tvalue" lines, as in /proc/PID/status, by name; the first field of the value only.
std::map<std::string, std::string> StatusFields(const std::string& text)
{
    std::map<std::string, std::string> fields;
    for (const std::string& line : SplitLines(text))
    {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const size_t start = line.find_first_not_of(" \t", colon + 1);
        const size_t end = line.find_first_of(" \t", start);
        if (start != std::string::npos)
            fields[line.substr(0, colon)] = line.substr(start, end - start);
    }
    return fields;
}

class UnprivilegedUser : public NamespaceSetUpTest
{
protected:
    void SetUp() override
    {
        SetUpNamespace(m_space, RawCapability::Dropped);
        if (SetUpEnded())
            return;
        ASSERT_TRUE(m_scratch.Ok()) << "cannot make a scratch folder under /tmp";
        // The build tree may be closed to other users; a copy in the scratch folder is not.
        m_cli = m_scratch.CopyExecutable(CLI_BINARY, "ostrel-cli");
        ASSERT_FALSE(m_cli.empty()) << "cannot copy " << CLI_BINARY;
    }

    CommandRunner InNamespace() const
    {
        const CTestNamespace* space = m_space.get();
        return [space](const std::vector<std::string>& argv, int timeoutMs)
        { return space->Run(argv, timeoutMs); };
    }

    CliRun Measure(const std::vector<std::string>& prefix, const std::string& binary, int count)
    {
        return RunSplit(InNamespace(),
                        Join(prefix, {binary, "-n", std::to_string(count), LOOPBACK}));
    }

    // What the kernel says of a process started with prefix in the namespace.
    std::map<std::string, std::string> StatusUnder(const std::vector<std::string>& prefix)
    {
        const CommandResult status =
            m_space->Run(Join(prefix, {"cat", "/proc/self/status"}), CLI_TIMEOUT_MS);
        EXPECT_TRUE(status.Succeeded()) << status.output;
        return StatusFields(status.output);
    }

    // The user really is an ordinary one with nothing to raise, and CAP_NET_RAW is gone for
    // good: otherwise the cases below would prove nothing.
    void ExpectNoPrivilege(const std::vector<std::string>& prefix)
    {
        std::map<std::string, std::string> status = StatusUnder(prefix);
        EXPECT_EQ(NOBODY, status["Uid"]);
        EXPECT_EQ(NOBODY, status["Gid"]);
        EXPECT_EQ("", status["Groups"]);
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
            EXPECT_EQ(NO_CAPABILITY_MASK, status[set]) << set;
        EXPECT_EQ(0ULL,
                  std::stoull(status["CapBnd"].empty() ? "0" : status["CapBnd"], nullptr, 16) &
                      NET_RAW_BIT)
            << "CAP_NET_RAW is still in the bounding set: " << status["CapBnd"];
    }

    std::unique_ptr<CTestNamespace> m_space;
    CScratchDir m_scratch;
    std::string m_cli;
};

// Each of the two runs reports the refused socket, then what to enable; no bandwidth and no
// capacity for the count probes of each size.
void ExpectRefusedWithHint(const CliRun& run)
{
    SCOPED_TRACE(Describe(run));
    const std::string error = "socket() - WSAError: 10013";
    const std::vector<std::string> expected{error, NO_ICMP_PERMISSION_HINT, error,
                                            NO_ICMP_PERMISSION_HINT,
                                            "Cannot measure available bandwidth"};
    EXPECT_EQ(expected, run.lines);
    EXPECT_EQ("", run.errors);
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_EQ(5, run.result.exitCode) << "not probed";
}

TEST_F(UnprivilegedUser, DatagramSocketWhenPingGroupRangeOpen)
{
    ASSERT_TRUE(m_space->SetSysctl(OPEN_RANGE)) << m_space->Error();
    const std::vector<std::string> prefix = AsOrdinaryUserWithoutRaw();
    ExpectNoPrivilege(prefix);
    // With no way to a raw socket, every answered probe came through the datagram socket.
    constexpr int COUNT = 2;
    ExpectAnsweredMeasurement(Measure(prefix, m_cli, COUNT), LOOPBACK, LOOPBACK, COUNT);
}

TEST_F(UnprivilegedUser, ErrorAndHintWhenPingGroupRangeClosed)
{
    ASSERT_TRUE(m_space->SetSysctl(CLOSED_RANGE)) << m_space->Error();
    const std::vector<std::string> prefix = AsOrdinaryUserWithoutRaw();
    ExpectNoPrivilege(prefix);
    // The hint names both ways out, in a few words.
    const std::string hint = NO_ICMP_PERMISSION_HINT;
    EXPECT_NE(std::string::npos, hint.find("net.ipv4.ping_group_range")) << hint;
    EXPECT_NE(std::string::npos, hint.find("CAP_NET_RAW")) << hint;
    EXPECT_LE(hint.size(), 100u) << hint;
    ExpectRefusedWithHint(Measure(prefix, m_cli, 2));
}

// Why setcap and getcap cannot be used here, or "".
std::string FileCapabilitySkipReason()
{
    for (const char* tool : {"setcap", "getcap"})
        if (!RunCommand({"sh", "-c", std::string("command -v ") + tool}, CLI_TIMEOUT_MS)
                 .Succeeded())
            return std::string(tool) + " (libcap2-bin) is needed to give a copy CAP_NET_RAW";
    return "";
}

TEST_F(UnprivilegedUser, PermittedCapabilityWhenPingGroupRangeClosed)
{
    const std::string reason = FileCapabilitySkipReason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    ASSERT_TRUE(m_space->SetSysctl(CLOSED_RANGE)) << m_space->Error();

    // The capability in the permitted set only, as the install option and the package give
    // it; never setuid.
    const std::string capped = m_scratch.CopyExecutable(CLI_BINARY, "ostrel-cli-cap");
    ASSERT_FALSE(capped.empty());
    const CommandResult setcap = RunCommand({"setcap", "cap_net_raw+p", capped}, CLI_TIMEOUT_MS);
    ASSERT_TRUE(setcap.Succeeded()) << setcap.output;
    const CommandResult getcap = RunCommand({"getcap", capped}, CLI_TIMEOUT_MS);
    EXPECT_EQ(capped + " cap_net_raw=p\n", getcap.output);
    struct stat info
    {
    };
    ASSERT_EQ(0, stat(capped.c_str(), &info));
    EXPECT_EQ(0u, info.st_mode & (S_ISUID | S_ISGID));

    // The same user with the same program minus the capability is refused: what lets the
    // capped copy in is the capability alone.
    ExpectNoPrivilege(AsOrdinaryUserWithoutRaw());
    std::map<std::string, std::string> plain = StatusUnder(AS_ORDINARY_USER);
    EXPECT_EQ(NO_CAPABILITY_MASK, plain["CapPrm"]);
    ExpectRefusedWithHint(Measure(AS_ORDINARY_USER, m_cli, 1));

    // While the capped copy measures (after its first reply, with the socket open), the
    // kernel's view of it: CAP_NET_RAW permitted, not effective, nothing else. It stays
    // permitted, as docs/install.md says: each later run (the large probes, the capacity
    // phase) opens a raw socket of its own, and the closed range leaves no other way.
    constexpr int COUNT = 3;
    const std::string outputPath = m_scratch.Path() + "/capped.out";
    const std::string script =
        "out=\"$0\"; \"$@\" >\"$out\" 2>\"$out.err\" & pid=$!\n"
        "i=0; while [ $i -lt 200 ] && ! grep -q '^Reply\\[1\\]' \"$out\"; do\n"
        "  sleep 0.05; i=$((i + 1)); done\n"
        "grep -E '^(Uid|CapInh|CapPrm|CapEff|CapAmb):' /proc/$pid/status\n"
        "wait $pid; echo \"exit:$?\"\n";
    const CommandResult watched =
        m_space->Run(Join({"sh", "-c", script, outputPath},
                          Join(AS_ORDINARY_USER, {capped, "-n", std::to_string(COUNT), LOOPBACK})),
                     CLI_TIMEOUT_MS);
    ASSERT_FALSE(watched.timedOut) << watched.output;
    std::map<std::string, std::string> status = StatusFields(watched.output);
    EXPECT_EQ(NOBODY, status["Uid"]) << watched.output;
    EXPECT_EQ(NET_RAW_ONLY_MASK, status["CapPrm"]) << watched.output;
    EXPECT_EQ(NO_CAPABILITY_MASK, status["CapEff"]) << watched.output;
    EXPECT_EQ(NO_CAPABILITY_MASK, status["CapInh"]) << watched.output;
    EXPECT_EQ(NO_CAPABILITY_MASK, status["CapAmb"]) << watched.output;

    CliRun run;
    run.result.started = true;
    run.result.exitCode = status.count("exit") ? std::stoi(status["exit"]) : -1;
    run.result.output = ReadFile(outputPath);
    run.errors = ReadFile(outputPath + ".err");
    run.lines = SplitLines(run.result.output);
    ExpectAnsweredMeasurement(run, LOOPBACK, LOOPBACK, COUNT);
}
} // namespace
