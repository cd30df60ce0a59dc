// ostrel-cli --shaping through a kernel token bucket: the far host's replies leave through a
// tbf shaper of 10 Mbit/s with a 1 MB bucket, on a link that is otherwise as fast as the
// machine. The capacity pairs fit in the bucket and read the line; the load phase must find
// the step, the rate it holds to and the bucket, and keep within its budget.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "tests/net/namespace_fixture.h"

namespace
{
constexpr int CLI_TIMEOUT_MS = 90000;
constexpr const char* FAR_ADDRESS = "198.18.0.2";
constexpr double SHAPED_MBIT = 10;
constexpr double BUCKET_BYTES = 1e6;

class KernelTokenBucket : public ProberTest
{
protected:
    void SetUp() override
    {
        if (!SetUpRawProberAndPeer())
            return;
        // Frames of wire size for the shaper (no offloads), and a queue of 512 kB behind the
        // bucket, as a shaper of a home line has.
        ASSERT_TRUE(m_peer->Setup(
            {"sh", "-c",
             "for d in $(ls /sys/class/net); do [ $d = lo ] && continue; "
             "ethtool -K $d tso off gso off gro off >/dev/null 2>&1; "
             "tc qdisc add dev $d root tbf rate 10mbit burst 1000000 limit 512000 || exit 1; "
             "done"}))
            << m_peer->Error();
    }
};

TEST_F(KernelTokenBucket, FindsTheRateAndTheBucketAfterTheBurst)
{
    const CommandResult run =
        m_prober->Run({OSTREL_CLI, "--shaping", "--max-bytes", "30", FAR_ADDRESS}, CLI_TIMEOUT_MS);
    ASSERT_TRUE(run.Succeeded()) << run.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.output, match,
                                  std::regex("Shaping: held to ([0-9.]+) Mbit/s .*after ([0-9.]+) "
                                             "(MB|kB)")))
        << run.output;
    EXPECT_NEAR(std::stod(match[1]), SHAPED_MBIT, SHAPED_MBIT * 0.1) << run.output;
    const double burst = std::stod(match[2]) * (match[3] == "MB" ? 1e6 : 1e3);
    // The capacity run's probes took some of the bucket a moment before; the line counts them.
    EXPECT_NEAR(burst, BUCKET_BYTES, BUCKET_BYTES * 0.15) << run.output;
    EXPECT_NE(run.output.find("Echo crosses both directions"), std::string::npos) << run.output;
}
} // namespace
