#include "tests/net/test_namespace.h"
#include "tests/support/wait.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace
{
const char NAME_PREFIX[] = "ostrel-test-";

std::string NextName()
{
    static std::atomic<int> counter{0};
    return NamespaceName(NAME_PREFIX, getpid(), std::to_string(++counter));
}

// Interface names are limited to 15 characters; these stay short and unique per process.
std::string NextInterfaceName()
{
    static std::atomic<int> counter{0};
    return "ot" + std::to_string(getpid() % 100000) + "x" + std::to_string(++counter);
}

std::string Describe(const std::vector<std::string>& argv, const CommandResult& result)
{
    std::string text = "`" + CommandLine(argv) + "` ";
    if (!result.started)
        return text + "could not be run";
    if (result.timedOut)
        return text + "did not finish in time";
    return text + "exited with " + std::to_string(result.exitCode) + ": " + result.output;
}

// reason where argv, a tool asked for its version, cannot be run; else "".
std::string ReasonUnlessRuns(const std::vector<std::string>& argv, const char* reason)
{
    return RunCommand(argv, SETUP_COMMAND_TIMEOUT_MS).Succeeded() ? "" : reason;
}

std::string FindNamespaceSkipReason()
{
    if (geteuid() != 0)
        return "network namespace tests need root (CI runs them as root); uid is " +
               std::to_string(geteuid());
    if (!RunCommand({"ip", "-V"}, SETUP_COMMAND_TIMEOUT_MS).Succeeded())
        return "the ip command (iproute2) cannot be run";
    // A process killed outright cannot run its destructors; its namespaces are removed here.
    RemoveStaleNamespaces(NAME_PREFIX);
    CTestNamespace probe;
    if (!probe.Ok())
        return "ip netns is unavailable here: " + probe.Error();
    return "";
}
} // namespace

const std::string& NamespaceSkipReason()
{
    static const std::string reason = FindNamespaceSkipReason();
    return reason;
}

const std::string& DropRawCapabilitySkipReason()
{
    static const std::string reason = ReasonUnlessRuns(
        {"setpriv", "--version"}, "setpriv (util-linux) is needed to drop CAP_NET_RAW");
    return reason;
}

const std::string& NftablesSkipReason()
{
    static const std::string reason =
        ReasonUnlessRuns({"nft", "--version"}, "nftables (nft) is not installed");
    return reason;
}

bool RejectEchoRequests(CTestNamespace& host, const std::string& match)
{
    // nft joins its arguments into one command.
    const std::vector<std::vector<std::string>> rules = {
        {"nft", "add", "table", "inet", "firewall"},
        {"nft", "add chain inet firewall input { type filter hook input priority 0 ; }"},
        {"nft", "add rule inet firewall input icmp type echo-request " + match +
                    "reject with icmp type admin-prohibited"},
        {"nft", "add rule inet firewall input icmpv6 type echo-request " + match +
                    "reject with icmpv6 type admin-prohibited"}};
    for (const std::vector<std::string>& rule : rules)
        if (!host.Setup(rule))
            return false;
    return host.SetSysctl("net.ipv4.icmp_ratelimit=0") &&
           host.SetSysctl("net.ipv6.icmp.ratelimit=0");
}

std::vector<std::string> WithoutRawCapability(std::vector<std::string> argv)
{
    std::vector<std::string> command{"setpriv", "--inh-caps=-net_raw", "--ambient-caps=-net_raw",
                                     "--bounding-set=-net_raw"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::vector<std::string> AsOrdinaryUser(std::vector<std::string> argv)
{
    // 65534 is nobody and nogroup on Debian; setpriv needs no entry in the user database.
    std::vector<std::string> command{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

CFileOverlay::CFileOverlay(std::string target, const std::string& content)
    : m_target(std::move(target))
{
    char path[] = "/tmp/ostrel-overlay-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return;
    close(fd);
    m_path = path;
    std::ofstream(m_path) << content;
}

CFileOverlay::~CFileOverlay()
{
    if (!m_path.empty())
        std::remove(m_path.c_str());
}

std::vector<std::string> CFileOverlay::Wrap(const std::vector<std::string>& argv) const
{
    std::vector<std::string> command{"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                                     m_path,
                                     m_target};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

CTestNamespace::CTestNamespace() : m_name(NextName())
{
    const std::vector<std::string> add{"ip", "netns", "add", m_name};
    const CommandResult result = RunCommand(add, SETUP_COMMAND_TIMEOUT_MS);
    m_created = result.Succeeded();
    if (!m_created)
    {
        m_error = Describe(add, result);
        return;
    }
    Setup({"ip", "link", "set", "lo", "up"});
}

CTestNamespace::~CTestNamespace()
{
    if (m_created)
        DeleteNamespace(m_name);
}

std::vector<std::string> CTestNamespace::Command(const std::vector<std::string>& argv) const
{
    std::vector<std::string> command{"ip", "netns", "exec", m_name};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

CommandResult CTestNamespace::Run(const std::vector<std::string>& argv, int timeoutMs) const
{
    return RunCommand(Command(argv), timeoutMs);
}

bool CTestNamespace::Setup(const std::vector<std::string>& argv)
{
    if (!Ok())
        return false;
    const CommandResult result = Run(argv, SETUP_COMMAND_TIMEOUT_MS);
    if (!result.Succeeded())
        m_error = Describe(argv, result);
    return result.Succeeded();
}

bool CTestNamespace::SetSysctl(const std::string& assignment)
{
    return Setup({"sysctl", "-q", "-w", assignment});
}

namespace
{
std::vector<std::string> AddAddressCommand(const std::string& address, const std::string& device)
{
    std::vector<std::string> command{"ip", "address", "add", address, "dev", device};
    // A tentative IPv6 address can neither send nor receive for the second or so that
    // duplicate address detection takes; on a link of two test namespaces it is pointless.
    if (address.find(':') != std::string::npos)
        command.push_back("nodad");
    return command;
}

// How long a new veth end may take to report its carrier.
constexpr auto LINK_UP_TIMEOUT = std::chrono::seconds(5);

// A veth end is set up at once, but its operational state follows a moment later; until then
// it drops what it sends, and the first neighbour solicitation is lost for a whole second.
bool WaitUntilOperational(CTestNamespace& space, const std::string& device)
{
    const std::vector<std::string> check{
        "sh", "-c", "[ \"$(cat /sys/class/net/" + device + "/operstate)\" = up ]"};
    return PollUntil([&] { return space.Run(check, SETUP_COMMAND_TIMEOUT_MS).Succeeded(); },
                     LINK_UP_TIMEOUT, std::chrono::milliseconds(20)) ||
           space.Setup(check); // records the failure
}

bool AddAddresses(CTestNamespace& space, const std::vector<std::string>& addresses,
                  const std::string& device)
{
    for (const std::string& address : addresses)
        if (!space.Setup(AddAddressCommand(address, device)))
            return false;
    return true;
}
} // namespace

bool ConnectWithVeth(CTestNamespace& first, const std::vector<std::string>& firstAddresses,
                     CTestNamespace& second, const std::vector<std::string>& secondAddresses,
                     VethEnds* ends)
{
    if (!first.Ok() || !second.Ok())
        return false;
    const std::string firstEnd = NextInterfaceName();
    const std::string secondEnd = NextInterfaceName();
    if (ends != nullptr)
        *ends = VethEnds{firstEnd, secondEnd};
    // Made inside the first namespace, so that no interface ever appears in ours.
    if (!first.Setup({"ip", "link", "add", firstEnd, "type", "veth", "peer", "name", secondEnd,
                      "netns", second.Name()}))
        return false;
    return AddAddresses(first, firstAddresses, firstEnd) &&
           first.Setup({"ip", "link", "set", firstEnd, "up"}) &&
           AddAddresses(second, secondAddresses, secondEnd) &&
           second.Setup({"ip", "link", "set", secondEnd, "up"}) &&
           WaitUntilOperational(first, firstEnd) && WaitUntilOperational(second, secondEnd);
}

bool ConnectWithVeth(CTestNamespace& first, const std::string& firstAddress, CTestNamespace& second,
                     const std::string& secondAddress)
{
    return ConnectWithVeth(first, std::vector<std::string>{firstAddress}, second,
                           std::vector<std::string>{secondAddress});
}
