// ostrel-cli --available through the kernel: a router namespace between the prober and the far
// host, whose link to the far host is shaped by tbf at 10 Mbit/s each way and carries iperf3
// UDP cross traffic from a third namespace at a set rate. The ruler is the qdiscs' own byte
// counters (tc -s qdisc) while the cross traffic runs alone, before and after the phase: the
// range the phase prints holds the shaped rate minus what the cross traffic took.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include "tests/net/namespace_fixture.h"
#include "tools/linkemu/emulated_link.h"

namespace
{
constexpr int CLI_TIMEOUT_MS = 60000;
constexpr int COMMAND_TIMEOUT_MS = 10000;
constexpr const char* FAR_ADDRESS = "198.18.1.2";
constexpr double SHAPED_MBIT = 10;
// tbf counts the Ethernet header of each frame; the phase measures IP datagrams of 1500 bytes.
constexpr double FRAME_OVERHEAD_BYTES = 14;
constexpr double IP_SHARE = 1500 / (1500 + FRAME_OVERHEAD_BYTES);
// The benchmark (docs/accuracy.md, "Available bandwidth measured by trains") found the ruler
// within half this share of the link of the range in all 78 of its runs through this path
// with iperf3 UDP; the tests allow the whole of it, as other builds load the machine.
constexpr double TOLERANCE_SHARE = 0.1;
constexpr double RULER_SECONDS = 2;

struct CrossCase
{
    const char* name;
    double forwardMbit; // meets the echo requests
    double reverseMbit; // meets the replies
};

std::ostream& operator<<(std::ostream& out, const CrossCase& c)
{
    return out << c.name;
}

// A shaped end of the tight link: the namespace its qdisc is in and its device.
struct ShapedEnd
{
    CTestNamespace* space;
    std::string device;
};

class KernelCrossTraffic : public NamespaceSetUpTest,
                           public ::testing::WithParamInterface<CrossCase>
{
protected:
    void SetUp() override
    {
        SetUpNamespace(m_prober, RawCapability::Kept);
        if (SetUpEnded())
            return;
        if (RunProgramToEnd({"iperf3", "--version"}, COMMAND_TIMEOUT_MS).exitCode != 0)
            GTEST_SKIP() << "iperf3 is missing (scripts/install-deps.sh --test): it makes the "
                            "cross traffic";
        m_router = std::make_unique<CTestNamespace>();
        m_far = std::make_unique<CTestNamespace>();
        m_cross = std::make_unique<CTestNamespace>();
        VethEnds toFar;
        ASSERT_TRUE(ConnectWithVeth(*m_prober, "198.18.0.1/24", *m_router, "198.18.0.254/24"));
        ASSERT_TRUE(
            ConnectWithVeth(*m_router, {"198.18.1.254/24"}, *m_far, {"198.18.1.2/24"}, &toFar))
            << m_router->Error() << m_far->Error();
        ASSERT_TRUE(ConnectWithVeth(*m_cross, "198.18.2.2/24", *m_router, "198.18.2.254/24"))
            << m_router->Error() << m_cross->Error();
        ASSERT_TRUE(m_router->SetSysctl("net.ipv4.ip_forward=1")) << m_router->Error();
        ASSERT_TRUE(m_prober->Setup({"ip", "route", "add", "default", "via", "198.18.0.254"}));
        ASSERT_TRUE(m_far->Setup({"ip", "route", "add", "default", "via", "198.18.1.254"}));
        ASSERT_TRUE(m_cross->Setup({"ip", "route", "add", "default", "via", "198.18.2.254"}));
        m_forward = {m_router.get(), toFar.first};
        m_reverse = {m_far.get(), toFar.second};
        for (const ShapedEnd& end : {m_forward, m_reverse})
            ASSERT_TRUE(Shape(end)) << end.space->Error();
        for (CTestNamespace* space : {m_prober.get(), m_router.get(), m_far.get(), m_cross.get()})
            ASSERT_TRUE(NoOffloads(*space)) << space->Error();
    }

    // A link of the rate, not a bucket: one frame of burst, and a queue of 256 KiB.
    static bool Shape(const ShapedEnd& end)
    {
        return end.space->Setup({"tc", "qdisc", "add", "dev", end.device, "root", "tbf", "rate",
                                 "10mbit", "burst", "1600", "limit", "262144"});
    }

    // Frames of wire size for the shaper and its counters.
    static bool NoOffloads(CTestNamespace& space)
    {
        return space.Setup({"sh", "-c",
                            "for d in $(ls /sys/class/net); do [ $d = lo ] && continue; "
                            "ethtool -K $d tso off gso off gro off >/dev/null 2>&1; done; true"});
    }

    // The bytes a qdisc has sent so far as IP bytes, or -1.
    static double SentIpBytes(const ShapedEnd& end)
    {
        const CommandResult shown =
            end.space->Run({"tc", "-s", "qdisc", "show", "dev", end.device}, COMMAND_TIMEOUT_MS);
        std::smatch match;
        if (!std::regex_search(shown.output, match, std::regex("Sent ([0-9]+) bytes ([0-9]+) pkt")))
            return -1;
        return std::stod(match[1]) - FRAME_OVERHEAD_BYTES * std::stod(match[2]);
    }

    // What the cross traffic takes each way, Mbit/s of IP bytes, over RULER_SECONDS.
    std::pair<double, double> CrossRates() const
    {
        const auto start = std::chrono::steady_clock::now();
        const double forwardBefore = SentIpBytes(m_forward);
        const double reverseBefore = SentIpBytes(m_reverse);
        std::this_thread::sleep_for(std::chrono::duration<double>(RULER_SECONDS));
        const double forwardAfter = SentIpBytes(m_forward);
        const double reverseAfter = SentIpBytes(m_reverse);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return {(forwardAfter - forwardBefore) * 8 / seconds / 1e6,
                (reverseAfter - reverseBefore) * 8 / seconds / 1e6};
    }

    // iperf3 UDP from the cross host at mbit of the shaper's rate, towards the far host or
    // (reverse) from it.
    bool StartCross(CChildProcess* server, CChildProcess* client, double mbit, bool reverse,
                    const char* port)
    {
        if (!server->Start(m_far->Command({"iperf3", "-s", "-1", "-p", port})))
            return false;
        // 1472 bytes of data make 1500-byte datagrams; -b counts the data.
        const double dataBitsPerSecond = mbit * IP_SHARE * 1e6 * 1472 / 1500;
        std::vector<std::string> argv{"iperf3",
                                      "-c",
                                      FAR_ADDRESS,
                                      "-p",
                                      port,
                                      "-u",
                                      "-l",
                                      "1472",
                                      "-b",
                                      std::to_string(static_cast<long>(dataBitsPerSecond)),
                                      "-t",
                                      "60",
                                      "--connect-timeout",
                                      "3000"};
        if (reverse)
            argv.push_back("-R");
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the server listens
        return client->Start(m_cross->Command(argv));
    }

    std::unique_ptr<CTestNamespace> m_prober;
    std::unique_ptr<CTestNamespace> m_router;
    std::unique_ptr<CTestNamespace> m_far;
    std::unique_ptr<CTestNamespace> m_cross;
    ShapedEnd m_forward{};
    ShapedEnd m_reverse{};
};

TEST_P(KernelCrossTraffic, RangeHoldsTheShapedRateLessTheCrossTraffic)
{
    const CrossCase& cross = GetParam();
    CChildProcess servers[2];
    CChildProcess clients[2];
    if (cross.forwardMbit > 0)
    {
        ASSERT_TRUE(StartCross(&servers[0], &clients[0], cross.forwardMbit, false, "5201"));
    }
    if (cross.reverseMbit > 0)
    {
        ASSERT_TRUE(StartCross(&servers[1], &clients[1], cross.reverseMbit, true, "5202"));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // past iperf3's start
    const std::pair<double, double> before = CrossRates();
    const CommandResult run =
        m_prober->Run({OSTREL_CLI, "--available", FAR_ADDRESS}, CLI_TIMEOUT_MS);
    const std::pair<double, double> after = CrossRates();
    ASSERT_TRUE(run.Succeeded()) << run.output;
    // The cross traffic must have run at about its rate, or the case measures another one.
    const double forward = (before.first + after.first) / 2;
    const double reverse = (before.second + after.second) / 2;
    EXPECT_NEAR(forward, cross.forwardMbit * IP_SHARE, 0.5) << "iperf3 forward";
    EXPECT_NEAR(reverse, cross.reverseMbit * IP_SHARE, 0.5) << "iperf3 reverse";
    const double capacity = SHAPED_MBIT * IP_SHARE;
    const double left = capacity - std::max(forward, reverse);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.output, match,
                                  std::regex("Available bandwidth \\(round trip\\): "
                                             "([0-9.]+)\u2013([0-9.]+) Mbit/s of ([0-9.]+)")))
        << run.output;
    const double low = std::stod(match[1]);
    const double high = std::stod(match[2]);
    std::printf("%s: %.2f to %.2f Mbit/s, the qdiscs say %.2f was left\n", cross.name, low, high,
                left);
    const double tolerance = TOLERANCE_SHARE * capacity;
    EXPECT_LE(low - tolerance, left) << run.output;
    EXPECT_GE(high + tolerance, left) << run.output;
    EXPECT_LE(high - low, 0.3 * capacity) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Iperf3Udp, KernelCrossTraffic,
                         ::testing::Values(CrossCase{"Forward30", 3, 0},
                                           CrossCase{"Forward50Reverse50", 5, 5}),
                         CaseName<CrossCase>);
} // namespace
