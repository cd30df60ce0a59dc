// ostrel-cli --shaping through a kernel token bucket: the far host's replies leave through a
// tbf shaper of 10 Mbit/s with a 1 MB bucket, on a link that is otherwise as fast as the
// machine. The capacity pairs fit in the bucket and read the line; the load phase must find
// the step, the rate it holds to and the bucket, and keep within its budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "tests/net/namespace_fixture.h"
#include "tests/support/json_schema.h"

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

// The same load as JSON and as metrics: the schema's shaping object with the rate and the bucket
// the text gives, and the figures in bytes for Prometheus.
TEST_F(KernelTokenBucket, WritesTheBucketToTheJsonAndTheMetrics)
{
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
    EXPECT_EQ(shaping.at("kind"), "shaper");
    const double rate = shaping.at("rate").at("bits_per_second").get<double>();
    EXPECT_NEAR(rate, SHAPED_MBIT * 1e6, SHAPED_MBIT * 1e6 * 0.1);
    const double bucket = shaping.at("bucket").at("bytes").get<double>();
    EXPECT_NEAR(bucket, BUCKET_BYTES, BUCKET_BYTES * 0.15);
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
} // namespace
