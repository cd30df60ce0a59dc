// A far host that answers at most 20 echo requests a second, as many hosts and routers do: an
// nftables limit on its input drops the rest. Both a plain measurement and the capacity mode
// must say so, from the same verdict of the capacity run.
#include <gtest/gtest.h>

#include <memory>

#include "tests/net/namespace_fixture.h"
#include "tests/support/json_reader.h"

namespace
{
constexpr int CLI_TIMEOUT_MS = 60000;
constexpr const char* FAR_ADDRESS = "198.18.0.2";
constexpr const char* RATE_LIMITED = "Echo replies are rate-limited: ";
constexpr const char* SHAPE_EVERY_LINK =
    "for d in $(ls /sys/class/net); do [ $d = lo ] || "
    "tc qdisc add dev $d root tbf rate 10mbit burst 1600 latency 50ms || exit 1; done";

class RateLimitedHost : public ProberTest
{
protected:
    void SetUp() override
    {
        if (!SetUpRawProberAndPeer())
            return;
        // A 10 Mbit/s link each way, so that pairs time it and the capacity run's pace and
        // groups meet the limit as on a real access line.
        for (CTestNamespace* end : {m_prober.get(), m_peer.get()})
            ASSERT_TRUE(end->Setup({"sh", "-c", SHAPE_EVERY_LINK})) << end->Error();
        if (!m_peer->Setup({"nft", "--version"}))
            GTEST_SKIP() << "nftables (nft) is not installed: " << m_peer->Error();
        // nft joins its arguments into one command.
        const std::vector<std::vector<std::string>> rules = {
            {"nft", "add", "table", "inet", "limiter"},
            {"nft", "add chain inet limiter input { type filter hook input priority 0 ; }"},
            {"nft", "add rule inet limiter input icmp type echo-request limit rate over 20/second "
                    "drop"}};
        for (const std::vector<std::string>& rule : rules)
            ASSERT_TRUE(m_peer->Setup(rule)) << m_peer->Error();
    }

    CommandResult Cli(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{OSTREL_CLI};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return m_prober->Run(argv, CLI_TIMEOUT_MS);
    }
};

TEST_F(RateLimitedHost, APlainRunSaysSoAsTheCapacityModeDoes)
{
    const CommandResult capacity = Cli({"--capacity", "--max-time", "5", FAR_ADDRESS});
    EXPECT_NE(capacity.output.find(RATE_LIMITED), std::string::npos) << capacity.output;

    const CommandResult plain = Cli({"-n", "2", FAR_ADDRESS});
    EXPECT_NE(plain.output.find("\nPath capacity: "), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find(RATE_LIMITED), std::string::npos) << plain.output;

    const CommandResult json = Cli({"--json", "-n", "2", FAR_ADDRESS});
    JsonValue document;
    ASSERT_TRUE(CJsonReader::Parse(json.output, &document)) << json.output;
    EXPECT_TRUE(document["rate_limited"].boolean) << json.output;
}
} // namespace
