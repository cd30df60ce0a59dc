// Base of tests that make network namespaces: skips, saying why, where they cannot run.
#pragma once

#include <memory>

#include "tests/net/test_namespace.h"
#include "tests/support/case_name.h"
#include "tests/support/skippable_test.h"

using NamespaceTest = SkippableTest<NamespaceSkipReason>;

// How a prober opens its ICMP socket.
enum class SocketKind
{
    Raw,      // keeps CAP_NET_RAW: the raw socket
    Datagram, // CAP_NET_RAW dropped, ping_group_range opened in its namespace: the stand-in
};

// A test case that runs with one socket kind.
struct SocketKindCase
{
    const char* name;
    SocketKind kind;
};

inline std::ostream& operator<<(std::ostream& out, const SocketKindCase& c)
{
    return out << c.name;
}

// Both socket kinds, for INSTANTIATE_TEST_SUITE_P with CaseName<SocketKindCase>.
inline auto BothSocketKinds()
{
    return ::testing::Values(SocketKindCase{"RawSocket", SocketKind::Raw},
                             SocketKindCase{"DatagramSocket", SocketKind::Datagram});
}

// Sets the prober's namespace up for kind and gives the command that runs argv there with
// the matching privileges. Returns an empty command (and records why in the namespace's
// Error()) if the setup failed.
inline std::vector<std::string> ProberCommand(CTestNamespace& prober, SocketKind kind,
                                              const std::vector<std::string>& argv)
{
    if (kind == SocketKind::Raw)
        return argv;
    if (!prober.SetSysctl("net.ipv4.ping_group_range=0 2147483647"))
        return {};
    return WithoutRawCapability(argv);
}

// Whether the processes a test runs in its namespace give CAP_NET_RAW up.
enum class RawCapability
{
    Kept,
    Dropped,
};

// Base of tests that make their namespaces in SetUp.
class NamespaceSetUpTest : public NamespaceTest
{
protected:
    // Makes space, a fresh namespace; skips, saying why, where namespaces cannot be had, or
    // where a process cannot give CAP_NET_RAW up when the test's processes drop it. The caller
    // stops its own SetUp when SetUpEnded().
    void SetUpNamespace(std::unique_ptr<CTestNamespace>& space, RawCapability capability)
    {
        NamespaceTest::SetUp();
        if (IsSkipped())
            return;
        if (capability == RawCapability::Dropped && !DropRawCapabilitySkipReason().empty())
            GTEST_SKIP() << DropRawCapabilitySkipReason();
        space = std::make_unique<CTestNamespace>();
        ASSERT_TRUE(space->Ok()) << space->Error();
    }

    // Whether SetUp has skipped the test or failed it for good.
    bool SetUpEnded() const { return IsSkipped() || HasFatalFailure(); }
};

// A test whose prober runs in a network namespace of its own and opens the socket kind the
// test names; skips, saying why, where that kind cannot be had.
class ProberTest : public NamespaceSetUpTest
{
protected:
    void SetUpProber(SocketKind kind)
    {
        SetUpNamespace(m_prober,
                       kind == SocketKind::Datagram ? RawCapability::Dropped : RawCapability::Kept);
    }

    // Makes m_peer, one veth link away from the prober, with these addresses on each end;
    // nothing when the test is already skipped or has failed.
    void ConnectPeer(const std::vector<std::string>& proberAddresses,
                     const std::vector<std::string>& peerAddresses)
    {
        if (SetUpEnded())
            return;
        m_peer = std::make_unique<CTestNamespace>();
        ASSERT_TRUE(ConnectWithVeth(*m_prober, proberAddresses, *m_peer, peerAddresses))
            << m_prober->Error() << m_peer->Error();
    }

    // A prober with its raw socket and a peer one link away, 198.18.0.1 and 198.18.0.2;
    // false when the test was skipped or failed on the way.
    bool SetUpRawProberAndPeer()
    {
        SetUpProber(SocketKind::Raw);
        ConnectPeer({"198.18.0.1/24"}, {"198.18.0.2/24"});
        return !SetUpEnded();
    }

    std::unique_ptr<CTestNamespace> m_prober;
    std::unique_ptr<CTestNamespace> m_peer;
};
