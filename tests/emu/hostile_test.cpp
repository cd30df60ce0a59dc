// A measurement through the emulated link while the far side sends hundreds of stray ICMP
// datagrams per second at the prober (ostrel-stray: echo replies with other identifiers
// and sequence numbers or from another address, copies of the real replies, destination-
// unreachable reports quoting the probe, truncated datagrams). Beside it, on a link of its
// own with the same settings, a clean measurement. The hostile one must look exactly like a
// clean one: every probe answered once, in order, with a time the link could give, and an
// estimate within 5 % of the clean one's.
//
// Short form in CI; OSTREL_EMU_LONG=1 (bench/hostile.sh) for more probes, strays and rounds.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <future>

#include "bench/bench_support.h"
#include "tests/support/probe_output.h"
#include "ping_messages.h"
#include "tests/emu/emu_fixture.h"
#include "tests/support/status_lines.h"

namespace
{
constexpr double ESTIMATE_TOLERANCE = 0.05;
constexpr double SMALLEST_STRAY_RATE = 500;
// How far a reply's time may lie from the clean run's times of the same size: the tick
// count's own step and the wait behind a stray already on the link.
constexpr long TIME_SLACK_MS = 3;
constexpr int STRAY_COPIES = 2;
constexpr double HOSTILE_DELAY_MS = 20;

struct Scale
{
    int count;        // probes per size
    double strayRate; // stray datagrams per second
    int rounds;
};

Scale CurrentScale()
{
    return LongForm() ? Scale{20, 1000, 3} : Scale{5, 600, 1};
}

LinkSettings HostileLink(int count)
{
    LinkSettings settings;
    // Slow enough that the tick count's steps stay small against the difference the
    // estimate is made of, fast enough to carry the strays: about half of it.
    settings.rateUpKbps = 500;
    settings.rateDownKbps = 500;
    // The strays that pile up in the prober's socket during its pause after each reply
    // (a few hundred) are read and dropped after the next probe is sent, which takes the
    // engine several milliseconds; a round trip of 40 ms leaves that out of the times, so
    // that what is compared is the strays' effect on the replies themselves.
    settings.delayMs = HOSTILE_DELAY_MS;
    settings.seconds = count * 2 * 2.5 + 60;
    settings.realtime = true;
    return settings;
}

struct LinkRun
{
    std::string error;
    ProgramResult probe;
    ToolMeasurement measurement;
    std::map<std::string, std::string> strays; // the sender's closing counts
    std::map<std::string, long long> link;     // the emulator's counts
};

LinkRun Measure(int count, double strayRate)
{
    LinkRun run;
    CEmulatedLink link(HostileLink(count));
    if (!link.Ok())
    {
        run.error = link.Error();
        return run;
    }
    CChildProcess sender;
    if (strayRate > 0)
    {
        std::string ready;
        if (!sender.Start(link.OnFarSide({StraySenderPath(), "--target", PROBER_ADDRESS, "--rate",
                                          std::to_string(strayRate), "--seconds",
                                          std::to_string(count * 2 * 2.5 + 30), "--duplicates",
                                          std::to_string(STRAY_COPIES)})) ||
            !sender.ReadLine(10000, &ready) || ready != "ready")
        {
            run.error =
                "the stray sender did not start: " + ready + sender.Stop(SIGTERM, 5000).output;
            return run;
        }
    }
    // At a real-time priority, so that a busy machine's scheduling does not move the times
    // that are compared with the clean run's.
    std::vector<std::string> command{"chrt", "--fifo", "5"};
    for (const std::string& word : ProbeCommand({"runs", FAR_ADDRESS, std::to_string(count)}))
        command.push_back(word);
    run.probe = RunProgramToEnd(link.OnProberSide(command), (count * 2 * 2500) + 30000);
    const std::vector<ToolMeasurement> measurements = ParseToolOutput(run.probe.output);
    if (measurements.size() == 1)
        run.measurement = measurements[0];
    if (sender.Running())
        run.strays = ParseWords(sender.Stop(SIGTERM, 5000).output);
    run.link = link.Stop();
    return run;
}

// The reply times of one size, in probe order; fails the test where a line is not the
// reply it should be.
std::vector<long> ExpectRun(const std::vector<ToolLine>& lines, size_t first, int count,
                            int dataBytes)
{
    std::vector<long> times;
    const std::string pinging = std::string("Pinging ") + FAR_ADDRESS + " [" + FAR_ADDRESS +
                                "] with " + std::to_string(dataBytes) + " bytes of data:";
    if (first + count >= lines.size())
    {
        ADD_FAILURE() << "too few lines";
        return times;
    }
    EXPECT_EQ(lines[first].text, pinging);
    for (int i = 1; i <= count; ++i)
    {
        const ToolLine& line = lines[first + static_cast<size_t>(i)];
        ReplyLine reply;
        if (!ParseReplyLine(line.text, &reply))
        {
            ADD_FAILURE() << "line " << first + i << " is not a reply: " << line.text;
            times.push_back(-1);
            continue;
        }
        EXPECT_EQ(line.icon, ICON_REPLY);
        EXPECT_EQ(reply.number, i) << line.text;
        EXPECT_EQ(reply.from, FAR_ADDRESS) << line.text;
        EXPECT_EQ(reply.bytes, dataBytes) << line.text;
        times.push_back(reply.timeMs);
    }
    return times;
}

struct Replies
{
    std::vector<long> small;
    std::vector<long> large;
};

// Every probe answered exactly once, in order, by its own reply, then the estimate.
Replies ExpectCompleteMeasurement(const LinkRun& run, int count)
{
    Replies replies;
    EXPECT_TRUE(run.error.empty()) << run.error;
    EXPECT_TRUE(run.probe.Succeeded()) << "the probe tool failed:\n" << run.probe.output;
    EXPECT_TRUE(run.measurement.finished) << run.probe.output;
    const std::vector<ToolLine>& lines = run.measurement.lines;
    // Both runs and the result line (the probe tool leaves the capacity phase out here).
    EXPECT_EQ(lines.size(), static_cast<size_t>(2 * count + 3)) << run.probe.output;
    if (lines.size() != static_cast<size_t>(2 * count + 3))
        return replies;
    replies.small = ExpectRun(lines, 0, count, EXPECTED_SMALL_DATA_BYTES);
    replies.large =
        ExpectRun(lines, static_cast<size_t>(count + 1), count, EXPECTED_LARGE_DATA_BYTES);
    EXPECT_EQ(lines.back().icon, ICON_RESULT) << lines.back().text;
    // The strays leave the size difference a figure too.
    EXPECT_EQ(run.measurement.sizes.kind, CapacityEstimate::Measured) << run.probe.output;
    return replies;
}

void ExpectTimesLike(const std::vector<long>& hostile, const std::vector<long>& clean,
                     const char* size)
{
    if (hostile.empty() || clean.empty())
        return;
    const long low = *std::min_element(clean.begin(), clean.end()) - TIME_SLACK_MS;
    const long high = *std::max_element(clean.begin(), clean.end()) + TIME_SLACK_MS;
    for (size_t i = 0; i < hostile.size(); ++i)
        EXPECT_TRUE(hostile[i] >= low && hostile[i] <= high)
            << size << " probe " << i + 1 << ": " << hostile[i] << " ms, the clean run had "
            << low + TIME_SLACK_MS << " to " << high - TIME_SLACK_MS << " ms";
}

long Count(const std::map<std::string, std::string>& words, const char* key)
{
    const auto found = words.find(key);
    return found == words.end() ? -1 : std::atol(found->second.c_str());
}

// How late the emulator let packets leave against its model, down the link (towards the
// prober): its own timing error, which moves reply times as a stray would.
std::string DownLateness(const std::map<std::string, long long>& link)
{
    const auto value = [&link](const char* key)
    { return link.count(key) ? std::to_string(link.at(key)) : std::string("?"); };
    return "mean " + value("down_late_mean_us") + ", p99 " + value("down_late_p99_us") + ", max " +
           value("down_late_max_us") + " us";
}

TEST_F(EmulatedLinkTest, StrayDatagramsChangeNothing)
{
    const Scale scale = CurrentScale();
    for (int round = 1; round <= scale.rounds; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Two links with the same settings at the same time: one clean, one hostile.
        std::future<LinkRun> cleanRun =
            std::async(std::launch::async, [&] { return Measure(scale.count, 0); });
        LinkRun hostile = Measure(scale.count, scale.strayRate);
        const LinkRun clean = cleanRun.get();

        const Replies cleanReplies = ExpectCompleteMeasurement(clean, scale.count);
        const Replies hostileReplies = ExpectCompleteMeasurement(hostile, scale.count);
        ExpectTimesLike(hostileReplies.small, cleanReplies.small, "small");
        ExpectTimesLike(hostileReplies.large, cleanReplies.large, "large");

        const long cleanEstimate = clean.measurement.estimateKbps;
        const long hostileEstimate = hostile.measurement.estimateKbps;
        ASSERT_GT(cleanEstimate, 0) << clean.probe.output;
        ASSERT_GT(hostileEstimate, 0) << hostile.probe.output;
        const double difference =
            std::fabs(static_cast<double>(hostileEstimate - cleanEstimate)) / cleanEstimate;
        EXPECT_LE(difference, ESTIMATE_TOLERANCE)
            << "clean " << cleanEstimate << " kbit/s, hostile " << hostileEstimate << " kbit/s";

        // The strays were there, as many as promised, built from the real probes.
        const long sent = Count(hostile.strays, "sent");
        const double rate = std::atof(hostile.strays["rate"].c_str());
        EXPECT_GE(rate, SMALLEST_STRAY_RATE) << "strays per second";
        EXPECT_GE(Count(hostile.strays, "requests_seen"), 2 * scale.count);
        EXPECT_EQ(Count(hostile.strays, "duplicates"), 2 * scale.count * STRAY_COPIES)
            << "every real reply copied";
        const long long arrived =
            hostile.link.count("down_packets") ? hostile.link.at("down_packets") : 0;
        // A stray sent as the sender stopped may still wait in the device when the link does.
        EXPECT_GE(arrived, sent * 99 / 100) << "strays carried to the prober";
        EXPECT_EQ(hostile.link.count("down_dropped") ? hostile.link.at("down_dropped") : -1, 0);

        std::string kinds;
        for (const char* kind :
             {"foreign_identifier", "earlier_sequence", "later_sequence", "unrelated_echo",
              "foreign_source", "unreachable", "truncated_reply", "truncated_unreachable"})
            kinds += std::string(kinds.empty() ? "" : ", ") + kind + " " + hostile.strays[kind];
        std::printf("hostile network, round %d, %d probes per size, 500 kbit/s each way, %g ms: "
                    "clean %ld kbit/s, with strays %ld kbit/s (%+.1f %%); %ld strays in %s s "
                    "(%.0f per second: %s), %ld copies of real replies; %lld datagrams carried "
                    "to the prober; the emulator late down the link: clean %s, hostile %s\n",
                    round, scale.count, HOSTILE_DELAY_MS, cleanEstimate, hostileEstimate,
                    100.0 * (hostileEstimate - cleanEstimate) / cleanEstimate, sent,
                    hostile.strays["seconds"].c_str(), rate, kinds.c_str(),
                    Count(hostile.strays, "duplicates"), arrived, DownLateness(clean.link).c_str(),
                    DownLateness(hostile.link).c_str());
    }
}
} // namespace
