// Base of tests that make network namespaces: skips, saying why, where they cannot run.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "tests/net/test_namespace.h"

class NamespaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!NamespaceSkipReason().empty())
            GTEST_SKIP() << NamespaceSkipReason();
    }
};

// How a prober opens its ICMP socket.
enum class SocketKind
{
    Raw,      // keeps CAP_NET_RAW: the raw socket
    Datagram, // CAP_NET_RAW dropped, ping_group_range opened in its namespace: the stand-in
};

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

// A test whose prober runs in a network namespace of its own and opens the socket kind the
// test names; skips, saying why, where that kind cannot be had.
class ProberTest : public NamespaceTest
{
protected:
    void SetUpProber(SocketKind kind)
    {
        NamespaceTest::SetUp();
        if (IsSkipped())
            return;
        if (kind == SocketKind::Datagram && !DropRawCapabilitySkipReason().empty())
            GTEST_SKIP() << DropRawCapabilitySkipReason();
        m_prober = std::make_unique<CTestNamespace>();
        ASSERT_TRUE(m_prober->Ok()) << m_prober->Error();
    }

    std::unique_ptr<CTestNamespace> m_prober;
};
