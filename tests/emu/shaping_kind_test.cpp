// ostrel-cli --shaping through emulated limits that a load alone cannot tell apart: a policer,
// which drops what exceeds a rate in bits, and a far host that answers at most so many echo
// requests a second. Both show losses and flat round trips after a burst; the short second
// load with smaller requests must name each for what it is, in the text and the JSON.
#include <gtest/gtest.h>

#include <memory>

#include "tests/emu/emu_fixture.h"
#include "tests/support/json_reader.h"

namespace
{
constexpr int CLI_TIMEOUT_MS = 60000;
constexpr double LINE_KBPS = 50000;

struct LimitCase
{
    const char* name;
    std::vector<std::string> conditions;
    double replyLimit;        // echo replies a second; 0: none
    double heldBitsPerSecond; // what the load is held to at full-size requests
    const char* kind;
    const char* unit;
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c)
{
    return out << c.name;
}

class LoadLimitKind : public EmulatedLinkTest, public ::testing::WithParamInterface<LimitCase>
{
};

TEST_P(LoadLimitKind, TellsAPolicerFromAHostThatLimitsItsReplies)
{
    EmulatedLinkTest::SetUp();
    if (IsSkipped())
        return;
    const LimitCase& c = GetParam();
    LinkSettings settings;
    settings.rateUpKbps = LINE_KBPS;
    settings.rateDownKbps = LINE_KBPS;
    settings.delayMs = 2;
    settings.replyLimit = c.replyLimit;
    settings.conditions = c.conditions;
    settings.seconds = 120;
    settings.realtime = true;
    CEmulatedLink link(settings);
    ASSERT_TRUE(link.Ok()) << link.Error();
    const ProgramResult run = RunProgramToEnd(
        link.OnProberSide({OSTREL_CLI, "--shaping", "--json", "--max-bytes", "20", FAR_ADDRESS}),
        CLI_TIMEOUT_MS);
    ASSERT_TRUE(run.Succeeded()) << run.output;
    JsonValue json;
    ASSERT_TRUE(CJsonReader::Parse(run.output, &json)) << run.output;
    const JsonValue& shaping = json["shaping"];
    ASSERT_TRUE(shaping["found"].boolean) << run.output;
    EXPECT_NEAR(shaping["rate"]["bits_per_second"].number, c.heldBitsPerSecond,
                c.heldBitsPerSecond * 0.05);
    EXPECT_EQ(shaping["kind"].text, c.kind) << run.output;
    ASSERT_EQ(shaping["size_check"].kind, JsonValue::Object) << run.output;
    EXPECT_EQ(shaping["size_check"]["unit"].text, c.unit) << run.output;
    EXPECT_FALSE(shaping["needs_size_check"].boolean);
    EXPECT_LE(shaping["sent_bytes"].number, 20e6);
}

// 1000 replies a second of 1500-byte datagrams carry 12 Mbit/s.
INSTANTIATE_TEST_SUITE_P(
    Limits, LoadLimitKind,
    ::testing::Values(
        LimitCase{"Policer", {"--policer-down", "10000:100000"}, 0, 10e6, "policer", "bytes"},
        LimitCase{"ReplyLimit", {}, 1000, 12e6, "reply_rate_limiter", "replies"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });
} // namespace
