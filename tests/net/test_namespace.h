// Network namespaces that a test makes for itself and always removes again, so that test
// traffic stays on links that exist only for the test.
#pragma once

#include <string>
#include <vector>

#include "platform/non_copyable.h"
#include "tools/linkemu/netns.h"

// Time limit for one ip or sysctl command.
constexpr int SETUP_COMMAND_TIMEOUT_MS = IP_COMMAND_TIMEOUT_MS;

// Why namespace tests cannot run here (not root, no iproute2, no namespace support), or ""
// when they can. Checked once per process; also removes namespaces left behind by test
// processes that no longer exist.
const std::string& NamespaceSkipReason();

// Why tests that drop CAP_NET_RAW cannot run here, or "".
const std::string& DropRawCapabilitySkipReason();

// The command prefix that runs a program without CAP_NET_RAW, even as root.
std::vector<std::string> WithoutRawCapability(std::vector<std::string> argv);

// The command prefix that runs a program as an ordinary user (nobody, no supplementary
// groups), which holds no capability at all.
std::vector<std::string> AsOrdinaryUser(std::vector<std::string> argv);

// A file for one test, seen at target (e.g. /etc/hosts) only by the commands Wrap() prepares:
// they run in a mount namespace of their own with the file bound over target.
class CFileOverlay : CNonCopyable
{
public:
    CFileOverlay(std::string target, const std::string& content);
    ~CFileOverlay();
    bool Ok() const { return !m_path.empty(); }

    std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;

private:
    std::string m_target;
    std::string m_path;
};

// A namespace named "ostrel-test-<pid>-<n>", with its loopback up. Deleted by the destructor,
// which also removes every interface inside it.
class CTestNamespace : CNonCopyable
{
public:
    CTestNamespace();
    ~CTestNamespace();

    bool Ok() const { return m_created && m_error.empty(); }
    // What went wrong while setting the namespace up, with the command's output.
    const std::string& Error() const { return m_error; }
    const std::string& Name() const { return m_name; }

    // The command that runs argv inside the namespace.
    std::vector<std::string> Command(const std::vector<std::string>& argv) const;
    // Runs argv inside the namespace.
    CommandResult Run(const std::vector<std::string>& argv, int timeoutMs) const;
    // Runs argv inside the namespace as part of the setup; records a failure in Error().
    bool Setup(const std::vector<std::string>& argv);
    // Sets a sysctl of this namespace only, e.g. "net.ipv4.icmp_echo_ignore_all=1".
    bool SetSysctl(const std::string& assignment);

private:
    std::string m_name;
    bool m_created = false;
    std::string m_error;
};

// Why nftables cannot be used here (nft is not installed), or "".
const std::string& NftablesSkipReason();

// Makes host's firewall reject the echo requests that match (an nft expression such as
// "meta length > 1100 "; empty: every one) with "administratively prohibited", over ICMP and
// ICMPv6, and send the error for every one (the kernel's limit on ICMP errors would let a
// few a second through). Records a failure in host's Error().
bool RejectEchoRequests(CTestNamespace& host, const std::string& match = "");

// Links two namespaces with a veth pair and gives each end an address with its prefix, e.g.
// "198.18.0.1/24". Records a failure in the Error() of the namespace where it happened.
bool ConnectWithVeth(CTestNamespace& first, const std::string& firstAddress, CTestNamespace& second,
                     const std::string& secondAddress);
// The same with any number of addresses on each end, of either family, e.g. {"198.18.0.1/24",
// "2001:db8::1/64"}. IPv6 addresses skip duplicate address detection, so that they can be
// used as soon as the link is up.
// The names of a veth pair's two ends, each in its own namespace.
struct VethEnds
{
    std::string first;
    std::string second;
};
bool ConnectWithVeth(CTestNamespace& first, const std::vector<std::string>& firstAddresses,
                     CTestNamespace& second, const std::vector<std::string>& secondAddresses,
                     VethEnds* ends = nullptr);
