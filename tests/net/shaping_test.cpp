// ostrel-cli --shaping through a kernel token bucket on the far host's egress, on a link that
// is otherwise as fast as the machine: a tbf shaper of 10 Mbit/s with a 1 MB bucket, and an
// nftables policer of 10 Mbit/s whose bucket is its burst of 1 MB plus the second of its rate
// that such a limit keeps on top (2.25 MB). The capacity pairs fit in the bucket and read the
// line; the load phase must find the step, the rate it holds to, the bucket and its kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tests/net/namespace_fixture.h"
#include "tests/support/json_schema.h"

namespace
{
constexpr int CLI_TIMEOUT_MS = 90000;
constexpr const char* FAR_ADDRESS = "198.18.0.2";
constexpr double SHAPED_MBIT = 10;

// Frames of wire size for the bucket (no offloads) on every interface of the far host, then
// the bucket itself.
std::string OnEveryInterface(const std::string& command)
{
    return "for d in $(ls /sys/class/net); do [ $d = lo ] && continue; "
           "ethtool -K $d tso off gso off gro off >/dev/null || exit 1; " +
           command + " || exit 1; done";
}

struct BucketCase
{
    const char* name;
    std::string setup; // run on the far host
    double bucketBytes;
    const char* kind; // as the line names it
};

std::ostream& operator<<(std::ostream& out, const BucketCase& c)
{
    return out << c.name;
}

class KernelTokenBucket : public ProberTest, public ::testing::WithParamInterface<BucketCase>
{
protected:
    void SetUp() override
    {
        if (!SetUpRawProberAndPeer())
            return;
        ASSERT_TRUE(m_peer->Setup({"sh", "-c", GetParam().setup})) << m_peer->Error();
    }
};

TEST_P(KernelTokenBucket, FindsTheRateTheBucketAndTheKindAfterTheBurst)
{
    const BucketCase& c = GetParam();
    const CommandResult run =
        m_prober->Run({OSTREL_CLI, "--shaping", "--max-bytes", "30", FAR_ADDRESS}, CLI_TIMEOUT_MS);
    ASSERT_TRUE(run.Succeeded()) << run.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.output, match,
                                  std::regex("Shaping: held to ([0-9.]+) Mbit/s .*after ([0-9.]+) "
                                             "(MB|kB) at .*, (a shaper|a policer)")))
        << run.output;
    EXPECT_NEAR(std::stod(match[1]), SHAPED_MBIT, SHAPED_MBIT * 0.1) << run.output;
    const double burst = std::stod(match[2]) * (match[3] == "MB" ? 1e6 : 1e3);
    // The capacity run's probes took some of the bucket a moment before; the line counts them.
    EXPECT_NEAR(burst, c.bucketBytes, c.bucketBytes * 0.15) << run.output;
    EXPECT_EQ(match[4], c.kind) << run.output;
    EXPECT_NE(run.output.find("Echo crosses both directions"), std::string::npos) << run.output;
}

// The same load as JSON and as metrics: the schema's shaping object with the rate and the bucket
// the text gives, and the figures in bytes for Prometheus.
TEST_P(KernelTokenBucket, WritesTheBucketToTheJsonAndTheMetrics)
{
    const BucketCase& c = GetParam();
    char folder[] = "/tmp/ostrel-shaping-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string metrics = std::string(folder) + "/ostrel.prom";
    const CommandResult run = m_prober->Run({OSTREL_CLI, "--shaping", "--json", "--openmetrics",
                                             metrics, "--max-bytes", "30", FAR_ADDRESS},
                                            CLI_TIMEOUT_MS);
    std::stringstream written;
    written << std::ifstream(metrics).rdbuf();
    std::remove(metrics.c_str());
    ::rmdir(folder);
    ASSERT_TRUE(run.Succeeded()) << run.output;
    std::string faults;
    EXPECT_TRUE(MatchesJsonSchema(run.output, &faults)) << faults << run.output;
    const nlohmann::json document = nlohmann::json::parse(run.output);
    const nlohmann::json& shaping = document.at("shaping");
    ASSERT_TRUE(shaping.at("found").get<bool>()) << run.output;
    EXPECT_EQ("a " + shaping.at("kind").get<std::string>(), c.kind);
    const double rate = shaping.at("rate").at("bits_per_second").get<double>();
    EXPECT_NEAR(rate, SHAPED_MBIT * 1e6, SHAPED_MBIT * 1e6 * 0.1);
    const double bucket = shaping.at("bucket").at("bytes").get<double>();
    EXPECT_NEAR(bucket, c.bucketBytes, c.bucketBytes * 0.15);
    EXPECT_LE(shaping.at("sent_bytes").get<double>(), 30e6);
    EXPECT_FALSE(shaping.at("reply_rates").empty());

    // Prometheus rates are in bytes a second; every request of the load is counted as sent.
    std::smatch match;
    const std::string text = written.str();
    ASSERT_TRUE(std::regex_search(
        text, match, std::regex("ostrel_shaped_rate_bytes_per_second\\{[^}]*\\} ([0-9.e+]+)")))
        << text;
    EXPECT_NEAR(std::stod(match[1]), rate / 8, rate / 8 * 1e-6) << text;
    ASSERT_TRUE(std::regex_search(text, match,
                                  std::regex("ostrel_shaping_burst_bytes\\{[^}]*\\} ([0-9.e+]+)")))
        << text;
    EXPECT_NEAR(std::stod(match[1]), bucket, bucket * 1e-6) << text;
    ASSERT_TRUE(
        std::regex_search(text, match, std::regex("ostrel_probes_sent_total\\{[^}]*\\} ([0-9]+)")))
        << text;
    EXPECT_EQ(std::stoi(match[1]), shaping.at("sent").get<int>() + document.at("sent").get<int>())
        << text;
}

// A queue of 512 kB behind the shaper, as a shaper of a home line has. nftables counts kbytes
// of 1024 bytes: 1221 kbytes a second is 10.0 Mbit/s, a burst of 977 kbytes 1.0 MB.
INSTANTIATE_TEST_SUITE_P(
    Buckets, KernelTokenBucket,
    ::testing::Values(
        BucketCase{"TbfShaper",
                   OnEveryInterface("tc qdisc add dev $d root tbf rate 10mbit burst 1000000 "
                                    "limit 512000"),
                   1e6, "a shaper"},
        BucketCase{"NftablesPolicer",
                   "nft add table inet bucket && nft add chain inet bucket out "
                   "'{ type filter hook postrouting priority 0; }' && " +
                       OnEveryInterface("nft add rule inet bucket out oif $d limit rate over "
                                        "1221 kbytes/second burst 977 kbytes drop"),
                   1221 * 1024 + 977 * 1024, "a policer"}),
    CaseName<BucketCase>);
} // namespace
