// ostrel-cli --json in both modes and --capacity as scripts meet them: one JSON object and
// nothing else on standard output, its fields, the exit status; the new options' mistakes
// and help text.
#include <utility>

#include <gtest/gtest.h>

#include "tests/dist/dist_support.h"
#include "tests/support/json_reader.h"

namespace
{
// Parses what the run wrote to standard output as exactly one JSON object.
JsonValue ParsedOutput(const CliRun& run)
{
    JsonValue json;
    EXPECT_TRUE(CJsonReader::Parse(run.result.output, &json))
        << "standard output is not one JSON value:\n"
        << run.result.output;
    EXPECT_EQ(json.kind, JsonValue::Object);
    EXPECT_EQ(run.lines.size(), 1u) << "one line of JSON";
    return json;
}

// A capacity run to host of at most 40 probes with --json, and the JSON object it wrote.
std::pair<CliRun, JsonValue> RunCapacityJson(const std::string& host)
{
    CliRun run =
        RunSplit(RunHere, CliCommand({"--capacity", "--json", "--max-probes", "40", host}));
    JsonValue json = ParsedOutput(run);
    return {std::move(run), std::move(json)};
}

// The capacity mode's options, refused as cli_test.cpp's CliUsage test refuses any mistake.
INSTANTIATE_TEST_SUITE_P(
    CapacityMistakes, CliUsage,
    ::testing::Values(
        UsageMistake{"MaxTimeZero", {"--capacity", "--max-time", "0", "h"}, "not '0'"},
        UsageMistake{"MaxTimeTooLong", {"--capacity", "--max-time", "3601", "h"}, "not '3601'"},
        UsageMistake{"MaxTimeNegative", {"--capacity", "--max-time", "-1", "h"}, "not '-1'"},
        UsageMistake{"MaxTimeText", {"--capacity", "--max-time", "5s", "h"}, "not '5s'"},
        UsageMistake{"MaxTimeMissing", {"h", "--max-time"}, "--max-time needs"},
        UsageMistake{"MaxProbesOne", {"--capacity", "--max-probes", "1", "h"}, "not '1'"},
        UsageMistake{"MaxProbesTooMany", {"--max-probes", "100001", "h"}, "not '100001'"},
        UsageMistake{"MaxProbesSigned", {"--max-probes", "+5", "h"}, "not '+5'"},
        UsageMistake{"MaxProbesMissing", {"h", "--max-probes"}, "--max-probes needs"},
        UsageMistake{"CapacityNoHost", {"--capacity", "--json"}, "no host given"}),
    CaseName<UsageMistake>);

TEST(CliHelp, DocumentsTheCapacityModeAndTheJsonFields)
{
    const CliRun run = RunSplit(RunHere, CliCommand({"--help"}), USAGE_TIMEOUT_MS);
    EXPECT_EQ(0, run.result.exitCode);
    for (const char* phrase :
         {"--capacity", "--max-time SECS", "default 10", "--max-probes N", "default 1000", "--json",
          "Path capacity: 94.1 Mbit/s (±0.8 %), 212 probes in 3.1 s", "size_bytes", "rtt_us", "ttl",
          "losses", "bandwidth_kbps", "bits_per_second", "interval_percent", "method",
          "rate-limit"})
        EXPECT_NE(std::string::npos, run.result.output.find(phrase)) << phrase;
}

// -4 and -6 hold in the capacity mode: a host without an address of the forced family is not
// found, in the dialog's words.
TEST(CliCapacityFamilies, AForcedFamilyTheHostLacksIsHostNotFound)
{
    struct Case
    {
        const char* family;
        const char* host;
    };
    for (const Case c : {Case{"-6", "127.0.0.1"}, Case{"-4", "::1"}})
    {
        const CliRun run =
            RunSplit(RunHere, CliCommand({"--capacity", "--max-time", "1", c.family, c.host}));
        EXPECT_EQ(5, run.result.exitCode) << "not probed";
        EXPECT_EQ(run.result.output.rfind(std::string("Host not found: ") + c.host + "\n", 0), 0u)
            << run.result.output << run.errors;
    }
}

TEST(CliCapacityFamilies, AnIpv6HostIsMeasuredOverIcmpv6)
{
    SKIP_WITHOUT_ICMP_SOCKET();
    const auto [run, json] = RunCapacityJson("::1");
    ASSERT_EQ(json.kind, JsonValue::Object);
    EXPECT_EQ(json["address"].text, "::1");
    EXPECT_EQ(json["family"].text, "ipv6");
    EXPECT_EQ(json["errors"].items.size(), 0u) << run.result.output;
    EXPECT_GT(json["answered"].number, 0);
    for (const JsonValue& probe : json["probes"].items)
        if (probe["group"].kind != JsonValue::Null)
        {
            EXPECT_EQ(probe["size_bytes"].number, 1500 - 40 - 13) << "1500-byte IPv6 datagrams";
        }
}

struct LoopbackFamily
{
    const char* name;
    const char* address;
    const char* family;
};

class CliLoopbackJsonInEachFamily : public ::testing::TestWithParam<LoopbackFamily>
{
};

TEST_P(CliLoopbackJsonInEachFamily, BandwidthModeWritesEveryProbe)
{
    SKIP_WITHOUT_ICMP_SOCKET();
    const LoopbackFamily& loopback = GetParam();
    const CliRun run = RunSplit(RunHere, CliCommand({"--json", "-n", "2", loopback.address}));
    const JsonValue json = ParsedOutput(run);
    ASSERT_EQ(json.kind, JsonValue::Object);
    EXPECT_EQ(json["schema_version"].number, 1);
    EXPECT_EQ(json["ostrel_version"].kind, JsonValue::String);
    EXPECT_EQ(json["started_at"].text.back(), 'Z');
    EXPECT_EQ(json["host"].text, loopback.address);
    EXPECT_EQ(json["address"].text, loopback.address);
    EXPECT_EQ(json["family"].text, loopback.family);
    EXPECT_EQ(json["mode"].text, "bandwidth");
    ASSERT_EQ(json["probes"].items.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        const JsonValue& probe = json["probes"][i];
        EXPECT_EQ(probe["size_bytes"].number, i < 2 ? 32 : 1032);
        EXPECT_EQ(probe["index"].number, static_cast<double>(i % 2));
        EXPECT_TRUE(probe["answered"].boolean);
        EXPECT_EQ(probe["outcome"].text, "reply");
        EXPECT_EQ(probe["sender"].text, loopback.address);
        EXPECT_EQ(probe["ttl"].number, 64);
        ASSERT_EQ(probe["rtt_us"].kind, JsonValue::Number);
        EXPECT_GE(probe["rtt_us"].number, 0);
        EXPECT_LE(probe["rtt_us"].number, probe["rtt_ms"].number * 1000 + 1000);
    }
    EXPECT_EQ(json["sent"].number, 4);
    EXPECT_EQ(json["answered"].number, 4);
    EXPECT_EQ(json["losses"].number, 0);
    // On loopback the sums rarely differ; whichever way, the exit status says the same.
    // A figure the millisecond ticks made up does not count.
    const bool measured =
        (json["bandwidth_kbps"].kind == JsonValue::Number &&
         !json["bandwidth_tick_artefact"].boolean) ||
        (json["capacity"].kind == JsonValue::Object && json["capacity"]["claim"].text == "figure");
    EXPECT_EQ(run.result.exitCode, measured ? 0 : 1);
    // The capacity phase's probes are its own; sent and answered count the runs'.
    ASSERT_EQ(json["capacity"].kind, JsonValue::Object);
    EXPECT_GT(json["capacity"]["probes"].number, 0);
    EXPECT_EQ(json["serialisation"]["method"].text, "minimum_rtt_difference");
    EXPECT_TRUE(json["finished"].boolean);
    EXPECT_EQ(json["lines"].items.front().text, std::string("Pinging ") + loopback.address + " [" +
                                                    loopback.address + "] with 32 bytes of data:");
}

INSTANTIATE_TEST_SUITE_P(Loopback, CliLoopbackJsonInEachFamily,
                         ::testing::Values(LoopbackFamily{"Ipv4", "127.0.0.1", "ipv4"},
                                           LoopbackFamily{"Ipv6", "::1", "ipv6"}),
                         CaseName<LoopbackFamily>);

// Names looked up by the test's own resolver.
class CliJsonText : public PrivateResolverTest
{
};

// The resolver is the test's: a name only its hosts file holds resolves.
TEST_F(CliJsonText, NamesResolveThroughTheTestsOwnHostsFile)
{
    const CliRun run =
        RunCliWithPrivateResolver({"--json", "--no-capacity", "-n", "1", "localhost"});
    const JsonValue json = ParsedOutput(run);
    ASSERT_EQ(json.kind, JsonValue::Object);
    EXPECT_EQ(json["host"].text, "localhost");
    EXPECT_EQ(json["address"].text, "127.0.0.1");
}

// A host name is the user's text: bytes that are not UTF-8 must not make the JSON invalid; a
// name that does not resolve gives a document without an address all the same.
TEST_F(CliJsonText, UnresolvedHostsStillGiveValidJson)
{
    const struct
    {
        const char* host;
        const char* inJson;
    } cases[] = {{"bad\xff\xfename.ostrel.test", "bad\xEF\xBF\xBD\xEF\xBF\xBDname.ostrel.test"},
                 {"nowhere.ostrel.test", "nowhere.ostrel.test"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.inJson);
        const CliRun run = RunCliWithPrivateResolver({"--json", "-n", "1", c.host});
        const JsonValue json = ParsedOutput(run);
        ASSERT_EQ(json.kind, JsonValue::Object);
        EXPECT_EQ(run.result.exitCode, 5) << "not probed";
        EXPECT_EQ(json["host"].text, c.inJson) << "each stray byte becomes U+FFFD";
        EXPECT_EQ(json["address"].kind, JsonValue::Null);
        EXPECT_EQ(json["family"].kind, JsonValue::Null);
        EXPECT_EQ(json["sent"].number, 0);
    }
}

TEST(CliLoopbackJson, CapacityModeStopsAtItsProbeBudget)
{
    SKIP_WITHOUT_ICMP_SOCKET();
    const auto [run, json] = RunCapacityJson("127.0.0.1");
    ASSERT_EQ(json.kind, JsonValue::Object);
    EXPECT_EQ(json["mode"].text, "capacity");
    EXPECT_LE(json["sent"].number, 40);
    EXPECT_EQ(json["sent"].number, static_cast<double>(json["probes"].items.size()));
    EXPECT_EQ(json["bandwidth_kbps"].kind, JsonValue::Null);
    EXPECT_EQ(run.errors, "") << "no progress line when standard error is no terminal";
    // Loopback is faster than the stamps resolve: "above N" at most, which is no success.
    const bool measured = json["capacity"].kind == JsonValue::Object &&
                          json["capacity"]["claim"].text != "lower_bound";
    EXPECT_EQ(run.result.exitCode, measured ? 0 : 1);
}

// A host in a namespace that ignores echo requests: nothing measured, exit status 1.
class CliSilentHostJson : public SilentHostTest
{
protected:
    CliRun Run(const std::vector<std::string>& arguments) const
    {
        return RunCliInProber(arguments);
    }
};

TEST_F(CliSilentHostJson, BothModesReportNothingMeasured)
{
    {
        const CliRun run = Run({"--json", "-n", "1", "198.18.0.2"});
        const JsonValue json = ParsedOutput(run);
        ASSERT_EQ(json.kind, JsonValue::Object);
        EXPECT_EQ(run.result.exitCode, 1);
        EXPECT_EQ(json["sent"].number, 2);
        EXPECT_EQ(json["losses"].number, 2);
        EXPECT_EQ(json["bandwidth_kbps"].kind, JsonValue::Null);
        EXPECT_EQ(json["capacity"].kind, JsonValue::Null);
        EXPECT_EQ(json["probes"][0]["rtt_us"].kind, JsonValue::Null);
        EXPECT_EQ(json["probes"][0]["ttl"].kind, JsonValue::Null);
    }
    {
        const CliRun run = Run({"--capacity", "--max-time", "1", "198.18.0.2"});
        EXPECT_EQ(run.result.exitCode, 1);
        ASSERT_EQ(run.lines.size(), 1u) << run.result.output;
        EXPECT_EQ(run.lines[0].rfind("Path capacity: nothing measured, ", 0), 0u);
        EXPECT_NE(run.lines[0].find(" probes in 1."), std::string::npos) << run.lines[0];
    }
}
} // namespace
