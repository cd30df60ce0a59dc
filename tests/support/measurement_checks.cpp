#include "tests/support/measurement_checks.h"

#include <gtest/gtest.h>

#include "ping_messages.h"
#include "tests/support/status_lines.h"

namespace
{
constexpr int NO_ICON = -1;
} // namespace

std::vector<long> ExpectReplyLines(const std::vector<StatusLine>& lines, size_t first, int count,
                                   const ExpectedReplies& expected)
{
    std::vector<long> times;
    for (int i = 0; i < count; ++i)
    {
        const StatusLine& line = lines[first + static_cast<size_t>(i)];
        SCOPED_TRACE(line.text);
        ReplyLine reply;
        const bool isReply = ParseReplyLine(line.text, &reply);
        EXPECT_TRUE(isReply) << "not a reply line";
        if (!isReply)
        {
            times.push_back(-1);
            continue;
        }
        if (expected.icons)
        {
            EXPECT_EQ(ICON_REPLY, line.icon);
        }
        EXPECT_EQ(i + 1, reply.number);
        EXPECT_EQ(expected.address, reply.from);
        EXPECT_EQ(expected.dataBytes, reply.bytes);
        EXPECT_EQ(expected.ttl, reply.ttl);
        EXPECT_GE(reply.timeMs, 0);
        // An answer comes within the probe's wait; a time outside it is computed from bytes
        // that were not our probe's.
        if (expected.longestMs >= 0)
        {
            EXPECT_LE(reply.timeMs, expected.longestMs);
        }
        times.push_back(reply.timeMs);
    }
    return times;
}

void ExpectStatusLines(const std::vector<StatusLine>& expected,
                       const std::vector<StatusLine>& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(expected[i].icon, actual[i].icon) << "line " << i;
        EXPECT_EQ(expected[i].text, actual[i].text) << "line " << i;
    }
}

std::string Show(const MeasurementResult& measurement)
{
    std::string text;
    for (const StatusLine& line : measurement.lines)
        text += "  [" + std::to_string(line.icon) + "] " + line.text + "\n";
    return text;
}

std::vector<StatusLine> WithoutIcons(const std::vector<std::string>& texts)
{
    std::vector<StatusLine> lines;
    for (const std::string& text : texts)
        lines.push_back({NO_ICON, text});
    return lines;
}
