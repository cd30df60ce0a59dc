// ostrel-cli --capacity through the emulated link, over the raw socket and over the ICMP
// datagram socket that stands in for it without CAP_NET_RAW: the figure, the JSON, the
// result line and the exit status; and through a path of three links in series.
#include <regex>
#include <unistd.h>

#include "tests/emu/emu_fixture.h"
#include "tests/net/test_namespace.h"
#include "tests/support/json_reader.h"

namespace
{
constexpr int CLI_TIMEOUT_MS = 30000;
constexpr double LINK_KBPS = 10000;

enum class Kind
{
    Raw,
    Datagram,
};

const auto BOTH_KINDS = ::testing::Values(Kind::Raw, Kind::Datagram);

std::string KindName(const ::testing::TestParamInfo<Kind>& info)
{
    return info.param == Kind::Raw ? "Raw" : "Datagram";
}

class CapacityThroughLink : public EmulatedLinkTest, public ::testing::WithParamInterface<Kind>
{
protected:
    void SetUp() override { StartLink(0); }

    // replyLimit: echo replies a second the far side lets through (0: all); duplicates: the
    // copies it sends of each reply beyond the first.
    void StartLink(double replyLimit, int duplicates = 0)
    {
        EmulatedLinkTest::SetUp();
        if (IsSkipped())
            return;
        if (GetParam() == Kind::Datagram && !DropRawCapabilitySkipReason().empty())
            GTEST_SKIP() << DropRawCapabilitySkipReason();
        LinkSettings settings;
        settings.replyLimit = replyLimit;
        settings.duplicateReplies = duplicates;
        settings.rateUpKbps = LINK_KBPS;
        settings.rateDownKbps = LINK_KBPS;
        settings.delayMs = 2;
        settings.seconds = 120;
        // Released on time even while the machine is busy with a build.
        settings.realtime = true;
        m_link = std::make_unique<CEmulatedLink>(settings);
        ASSERT_TRUE(m_link->Ok()) << m_link->Error();
        if (GetParam() == Kind::Datagram)
        {
            const ProgramResult opened = RunProgramToEnd(
                m_link->OnProberSide({"sysctl", "-w", "net.ipv4.ping_group_range=0 2147483647"}),
                5000);
            ASSERT_TRUE(opened.Succeeded()) << opened.output;
        }
    }

    ProgramResult Cli(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{OSTREL_CLI};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (GetParam() == Kind::Datagram)
            argv = WithoutRawCapability(argv);
        return RunProgramToEnd(m_link->OnProberSide(argv), CLI_TIMEOUT_MS);
    }

    std::unique_ptr<CEmulatedLink> m_link;
};

TEST_P(CapacityThroughLink, MeasuresTheLinkAndWritesJson)
{
    const ProgramResult run = Cli({"--capacity", "--json", "--max-time", "5", FAR_ADDRESS});
    ASSERT_TRUE(run.Succeeded()) << run.output;
    JsonValue json;
    ASSERT_TRUE(CJsonReader::Parse(run.output, &json)) << "only the JSON on stdout:\n"
                                                       << run.output;
    EXPECT_EQ(json["host"].text, FAR_ADDRESS);
    EXPECT_EQ(json["address"].text, FAR_ADDRESS);
    EXPECT_EQ(json["family"].text, "ipv4");
    EXPECT_EQ(json["mode"].text, "capacity");
    ASSERT_EQ(json["capacity"].kind, JsonValue::Object) << run.output;
    const JsonValue& capacity = json["capacity"];
    EXPECT_NEAR(capacity["bits_per_second"].number, LINK_KBPS * 1000, LINK_KBPS * 1000 * 0.1);
    // Pairs on a quiet machine; a busy one stamps less finely and the mode moves to bulks.
    const double groupPackets = capacity["group_packets"].number;
    EXPECT_EQ(capacity["method"].text, groupPackets == 2 ? "packet_pairs" : "packet_bulks");
    EXPECT_GE(groupPackets, 2);
    EXPECT_LE(groupPackets, 32);
    EXPECT_LE(capacity["seconds"].number, 5.5);
    EXPECT_GT(json["answered"].number, 0);
    EXPECT_EQ(json["sent"].number, static_cast<double>(json["probes"].items.size()));
    for (const JsonValue& probe : json["probes"].items)
    {
        if (!probe["answered"].boolean)
            continue;
        // Two link delays of 2 ms and the datagram through the bottleneck each way.
        const double datagramBits = (probe["size_bytes"].number + 33) * 8;
        EXPECT_GE(probe["rtt_us"].number, 4000 + 2 * datagramBits * 1000 / LINK_KBPS - 50);
        EXPECT_EQ(probe["ttl"].number, 64);
    }
}

TEST_P(CapacityThroughLink, MeasuresAnIpv6HostOverIcmpv6)
{
    const ProgramResult run =
        Cli({"--capacity", "--json", "--max-time", "5", "--max-probes", "300", FAR_ADDRESS6});
    ASSERT_TRUE(run.Succeeded()) << run.output;
    JsonValue json;
    ASSERT_TRUE(CJsonReader::Parse(run.output, &json)) << run.output;
    EXPECT_EQ(json["address"].text, FAR_ADDRESS6);
    EXPECT_EQ(json["family"].text, "ipv6");
    ASSERT_EQ(json["capacity"].kind, JsonValue::Object) << run.output;
    EXPECT_NEAR(json["capacity"]["bits_per_second"].number, LINK_KBPS * 1000,
                LINK_KBPS * 1000 * 0.1);
    for (const JsonValue& probe : json["probes"].items)
    {
        if (!probe["answered"].boolean)
            continue;
        // The IPv6 header and the echo's 13 bytes around the data, through the link each way.
        const double datagramBits = (probe["size_bytes"].number + 53) * 8;
        EXPECT_GE(probe["rtt_us"].number, 4000 + 2 * datagramBits * 1000 / LINK_KBPS - 50);
        EXPECT_EQ(probe["ttl"].number, 64) << "the hop limit";
    }
}

TEST_P(CapacityThroughLink, PrintsTheResultLineAndStopsWithinTheBudget)
{
    const ProgramResult run = Cli({"--capacity", "--max-probes", "300", FAR_ADDRESS});
    ASSERT_TRUE(run.Succeeded()) << run.output;
    std::smatch match;
    const std::regex line(
        "Path capacity: ([0-9.]+) Mbit/s \\(±[0-9.]+ %\\), ([0-9]+) probes in ([0-9.]+) s\n");
    ASSERT_TRUE(std::regex_search(run.output, match, line)) << run.output;
    EXPECT_NEAR(std::stod(match[1]), LINK_KBPS / 1000, LINK_KBPS / 1000 * 0.1);
    EXPECT_LE(std::stoi(match[2]), 300);
    EXPECT_EQ(run.output.find("Path capacity"), 0u) << "nothing before the result line";
}

INSTANTIATE_TEST_SUITE_P(Sockets, CapacityThroughLink, BOTH_KINDS, KindName);

// The far side answers at most 10 echoes a second, two at once: pairs at full pace (one every
// 10 ms or so over this link, or a wait for a lost reply) lose most replies, paced ones fewer.
class CapacityToALimitingHost : public CapacityThroughLink
{
protected:
    void SetUp() override { StartLink(10); }
};

TEST_P(CapacityToALimitingHost, SlowsDownAndSaysSo)
{
    const ProgramResult run = Cli({"--capacity", "--max-time", "10", FAR_ADDRESS});
    ASSERT_TRUE(run.Succeeded()) << run.output;
    EXPECT_NE(run.output.find("\nEcho replies are rate-limited: slowed to one group every "),
              std::string::npos)
        << run.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.output, match, std::regex("Path capacity: ([0-9.]+) Mbit/s")))
        << run.output;
    EXPECT_NEAR(std::stod(match[1]), LINK_KBPS / 1000, LINK_KBPS / 1000 * 0.1);
    const std::map<std::string, long long> stats = m_link->Stop();
    EXPECT_GT(stats.at("limited_replies"), 0) << "the limit was met";
}

INSTANTIATE_TEST_SUITE_P(Sockets, CapacityToALimitingHost, BOTH_KINDS, KindName);

// The far side sends every echo reply four times. The copies cross the 10 Mbit/s link behind
// the first and space a group's next reply by their bytes: read as the rate, a pair says
// 2.5 Mbit/s, and a plain run calls the path asymmetric.
class CapacityToADuplicatingHost : public CapacityThroughLink
{
protected:
    void SetUp() override { StartLink(0, 3); }
};

TEST_P(CapacityToADuplicatingHost, CountsEachReplyOnceAndNeverReadsTheCopiesAsARate)
{
    const ProgramResult run = Cli({"--capacity", "--json", "--max-time", "3", FAR_ADDRESS});
    JsonValue json;
    ASSERT_TRUE(CJsonReader::Parse(run.output, &json)) << run.output;
    EXPECT_GT(json["duplicate_replies"].number, 0) << run.output;
    EXPECT_LE(json["answered"].number, json["sent"].number) << "a reply counts once";
    if (json["capacity"].kind == JsonValue::Object)
    {
        EXPECT_GT(json["capacity"]["high_bits_per_second"].number, LINK_KBPS * 1000 * 0.9)
            << run.output;
    }

    const ProgramResult plain = Cli({"-n", "3", FAR_ADDRESS});
    EXPECT_EQ(plain.output.find("in the slower direction"), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find("copies of its echo replies"), std::string::npos) << plain.output;
}

INSTANTIATE_TEST_SUITE_P(Sockets, CapacityToADuplicatingHost, BOTH_KINDS, KindName);

// 10 Mbit/s behind two links of 100 Mbit/s, each way. A pair leaves the path spaced by the
// 10 Mbit/s link alone, so the capacity mode reads 10 Mbit/s; but each link stores and
// forwards a whole probe, so a large probe's extra time is the sum over the three links, and
// the minimum formula of the plain measurement reads 1 / (1/100 + 1/100 + 1/10) Mbit/s.
class CapacityThroughAPath : public EmulatedLinkTest
{
protected:
    void SetUp() override
    {
        EmulatedLinkTest::SetUp();
        if (IsSkipped())
            return;
        LinkSettings settings;
        settings.rateUpKbps = settings.rateDownKbps = 100000;
        settings.furtherLinks = {{100000, 100000}, {LINK_KBPS, LINK_KBPS}};
        settings.delayMs = 2;
        settings.seconds = 120;
        settings.realtime = true;
        m_link = std::make_unique<CEmulatedLink>(settings);
        ASSERT_TRUE(m_link->Ok()) << m_link->Error();
    }

    JsonValue CliJson(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{"chrt", "--fifo", "5", OSTREL_CLI, "--json"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ProgramResult run = RunProgramToEnd(m_link->OnProberSide(argv), CLI_TIMEOUT_MS);
        JsonValue json;
        EXPECT_TRUE(run.Succeeded()) << run.output;
        EXPECT_TRUE(CJsonReader::Parse(run.output, &json)) << run.output;
        return json;
    }

    std::unique_ptr<CEmulatedLink> m_link;
};

TEST_F(CapacityThroughAPath, PairsReadTheSlowestLinkAndProbeSizesTheSumOfAll)
{
    const JsonValue capacity = CliJson({"--capacity", "--max-time", "5", FAR_ADDRESS});
    ASSERT_EQ(capacity["capacity"].kind, JsonValue::Object);
    EXPECT_NEAR(capacity["capacity"]["bits_per_second"].number, LINK_KBPS * 1000,
                LINK_KBPS * 1000 * 0.1);

    // A plain run: its capacity phase reads the slowest link as well, and the size difference
    // beside it the sum of all three, 8.33 Mbit/s, where the slowest link alone reads 20 % more.
    const JsonValue plain = CliJson({"-n", "5", FAR_ADDRESS});
    ASSERT_EQ(plain["capacity"].kind, JsonValue::Object);
    EXPECT_NEAR(plain["capacity"]["bits_per_second"].number, LINK_KBPS * 1000,
                LINK_KBPS * 1000 * 0.05);
    ASSERT_EQ(plain["serialisation"].kind, JsonValue::Object);
    const double serialKbps = 1 / (1 / 100000.0 + 1 / 100000.0 + 1 / LINK_KBPS);
    EXPECT_NEAR(plain["serialisation"]["bits_per_second"].number, serialKbps * 1000,
                serialKbps * 1000 * 0.08);
}
} // namespace
