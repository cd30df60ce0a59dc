// The link emulator as a program: the delays it gives IPv4 and IPv6 packets, the copies it
// makes of echo replies (a whole IPv6 measurement through the engine takes each reply once),
// how a busy far host holds its replies back, what its token buckets, cross traffic and links
// that batch do to real packets, its verdict on its own pace, and that it ends and leaves
// nothing behind however it is stopped.
#include <algorithm>
#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "tests/support/probe_output.h"
#include "tests/support/wait.h"
#include "tests/emu/emu_fixture.h"

namespace
{
constexpr int END_TIMEOUT_MS = 10000;
constexpr int PING_TIMEOUT_MS = 20000;
constexpr int MEASURE_TIMEOUT_MS = 60000;

// What the system's ping needs to know of an address family, and what the family adds to
// each echo on the wire.
struct Family
{
    const char* name;
    const char* pingOption;
    const char* farAddress;
    int echoOverheadBytes; // the IP header and the ICMP echo header
    bool ipv6;
};

// An echo of dataBytes is an IP packet of dataBytes + 28 bytes each way; an IPv6 header and an
// ICMPv6 echo header make 48.
const Family FAMILIES[] = {{"IPv4", "-4", FAR_ADDRESS, 28, false},
                           {"IPv6", "-6", FAR_ADDRESS6, 48, true}};

// Ping's smallest round-trip time of count echo requests with dataBytes each.
double SmallestPingTime(const CEmulatedLink& link, const Family& family, int dataBytes, int count,
                        std::string* output)
{
    const ProgramResult result = RunProgramToEnd(
        link.OnProberSide({"ping", family.pingOption, "-n", "-q", "-c", std::to_string(count), "-i",
                           "0.2", "-s", std::to_string(dataBytes), "-W", "2", family.farAddress}),
        PING_TIMEOUT_MS);
    *output = result.output;
    // "rtt min/avg/max/mdev = 11.068/11.090/11.126/0.025 ms"
    const size_t at = result.output.find("rtt min/avg/max/mdev = ");
    if (!result.Succeeded() || at == std::string::npos)
        return -1;
    return std::atof(result.output.c_str() + at + 23);
}

// A link that sends copies more of each echo reply.
LinkSettings DuplicatingLink(int copies)
{
    LinkSettings settings;
    settings.duplicateReplies = copies;
    settings.seconds = 60;
    return settings;
}

bool PingAvailable()
{
    return RunProgramToEnd({"ping", "-V"}, 5000).Succeeded();
}

TEST_F(EmulatedLinkTest, PacketsTakeTheModeledTimeInBothFamilies)
{
    if (!PingAvailable())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    struct Case
    {
        double upKbps;
        double downKbps;
        double delayMs;
        bool ipv6Too;
    };
    const Case cases[] = {{1000, 1000, 5, true},
                          {1000, 8000, 5, true},
                          {10000, 10000, 2, false},
                          {256, 256, 0, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.upKbps << " up, " << c.downKbps << " down, " << c.delayMs << " ms");
        LinkSettings settings;
        settings.rateUpKbps = c.upKbps;
        settings.rateDownKbps = c.downKbps;
        settings.delayMs = c.delayMs;
        settings.seconds = 60;
        // Released on time even while the machine is busy with a build.
        settings.realtime = true;
        CEmulatedLink link(settings);
        ASSERT_TRUE(link.Ok()) << link.Error();
        for (const Family& family : FAMILIES)
        {
            if (family.ipv6 && !c.ipv6Too)
                continue;
            SCOPED_TRACE(family.name);
            for (int dataBytes : {32, 1032})
            {
                const double bits = (dataBytes + family.echoOverheadBytes) * 8.0;
                const double expected = 2 * c.delayMs + bits / c.upKbps + bits / c.downKbps;
                std::string output;
                const double measured = SmallestPingTime(link, family, dataBytes, 5, &output);
                // Never faster than the model; a little slower for the work of the kernels and
                // of the emulator itself.
                EXPECT_GE(measured, expected - 0.02) << dataBytes << " bytes\n" << output;
                EXPECT_LE(measured, expected + 1.0) << dataBytes << " bytes\n" << output;
            }
        }
    }
}

TEST_F(EmulatedLinkTest, DuplicatesEchoRepliesWhenAsked)
{
    if (!PingAvailable())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    for (int copies : {0, 1, 3})
    {
        SCOPED_TRACE(testing::Message() << copies << " extra copies");
        CEmulatedLink link(DuplicatingLink(copies));
        ASSERT_TRUE(link.Ok()) << link.Error();
        const ProgramResult result = RunProgramToEnd(
            link.OnProberSide({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", FAR_ADDRESS}),
            PING_TIMEOUT_MS);
        ASSERT_TRUE(result.Succeeded()) << result.output;
        // ping ends at its third reply, before that reply's copies come in; the first two
        // replies each come with all their copies, marked as duplicates.
        for (const char* sequence : {"icmp_seq=1 ", "icmp_seq=2 "})
        {
            int marked = 0;
            std::istringstream lines(result.output);
            std::string line;
            while (std::getline(lines, line))
                if (line.find(sequence) != std::string::npos &&
                    line.find("(DUP!)") != std::string::npos)
                    ++marked;
            EXPECT_EQ(marked, copies) << sequence << "\n" << result.output;
        }
        const std::map<std::string, long long> stats = link.Stop();
        ASSERT_EQ(stats.count("duplicates"), 1u);
        EXPECT_EQ(stats.at("duplicates"), 3 * copies);
        // The requests go up once each, the replies and their copies come down.
        EXPECT_EQ(stats.at("up_packets"), 3);
        EXPECT_EQ(stats.at("down_packets"), 3 * (1 + copies));
    }
}

// Ping's round trips in ms by icmp_seq, duplicates left out, and what it printed.
std::map<int, double> PingTimes(const CEmulatedLink& link, const std::vector<std::string>& options,
                                std::string* output)
{
    std::vector<std::string> argv = {"ping", "-n", "-W", "2"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(FAR_ADDRESS);
    const ProgramResult result = RunProgramToEnd(link.OnProberSide(argv), PING_TIMEOUT_MS);
    *output = result.output;
    return ParsePingTimes(result.output);
}

// 1500-byte packets (1472 bytes of echo data), count of them sent at once.
std::vector<std::string> FramesAtOnce(int count)
{
    return {"-s", "1472", "-c", std::to_string(count), "-l", std::to_string(count)};
}

TEST_F(EmulatedLinkTest, ATokenBucketPassesItsBurstThenItsRate)
{
    if (!PingAvailable())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    constexpr int FRAMES = 12;
    constexpr int FRAME_BYTES = 1500;
    struct Case
    {
        const char* option;
        const char* bucket;
        int passed;
        double spacingMs; // between the replies after the bucket's first frames
    };
    // At 1 Mbit/s a bucket refills one frame in 12 ms. A policer of three frames passes the
    // first three of twelve sent at once and drops the rest; a shaper of two frames sends two
    // at once, then one every 12 ms.
    const Case cases[] = {{"--policer-up", "1000:4500", 3, 0},
                          {"--shaper-up", "1000:3000", FRAMES, 12}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.option << " " << c.bucket);
        LinkSettings settings;
        settings.rateUpKbps = settings.rateDownKbps = 100000;
        settings.delayMs = 1;
        settings.seconds = 60;
        settings.realtime = true;
        settings.conditions = {c.option, c.bucket};
        CEmulatedLink link(settings);
        ASSERT_TRUE(link.Ok()) << link.Error();
        std::string output;
        const std::map<int, double> times = PingTimes(link, FramesAtOnce(FRAMES), &output);
        const std::map<std::string, long long> stats = link.Stop();
        EXPECT_EQ(stats.at("up_bucket1_packets"), c.passed) << output;
        EXPECT_EQ(stats.at("up_bucket1_bytes"), c.passed * FRAME_BYTES);
        EXPECT_EQ(stats.at("up_bucket1_dropped"), FRAMES - c.passed);
        EXPECT_EQ(stats.at("up_bucket2_packets"), 0);
        EXPECT_EQ(stats.at("down_bucket1_packets"), 0) << "the other direction has no bucket";
        EXPECT_EQ(stats.at("up_packets"), c.passed);
        ASSERT_EQ(times.size(), size_t(c.passed)) << output;
        if (c.spacingMs == 0)
            continue;
        // Frame n (from 0) takes its tokens at (n - 1) * 12 ms, the second at once; the
        // kernel's sending of the burst may stretch that by a fraction of a millisecond.
        std::vector<double> rtts;
        for (const auto& entry : times)
            rtts.push_back(entry.second);
        for (size_t n = 2; n < rtts.size(); ++n)
            EXPECT_NEAR(rtts[n] - rtts[1], (n - 1) * c.spacingMs, 1.0) << "frame " << n << "\n"
                                                                       << output;
    }
}

TEST_F(EmulatedLinkTest, CrossTrafficBytesShowWhatIsLeftOfTheLink)
{
    if (!PingAvailable())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    // Constant-rate cross traffic in one direction only, of one size or the mix: its bytes
    // over the run's length are its rate, whatever the size, and the other direction has none.
    struct Case
    {
        const char* direction;
        const char* bytes;
    };
    const Case cases[] = {{"up", "576"}, {"down", "mix"}};
    constexpr double CROSS_KBPS = 400;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.direction << ", " << c.bytes << " bytes");
        const std::string direction = c.direction;
        const std::string other = direction == "up" ? "down" : "up";
        LinkSettings settings;
        settings.seconds = 60;
        (direction == "up" ? settings.crossUpKbps : settings.crossDownKbps) = CROSS_KBPS;
        settings.conditions = {"--cross-kind-" + direction, "constant",
                               "--cross-packet-" + direction, c.bytes};
        CEmulatedLink link(settings);
        ASSERT_TRUE(link.Ok()) << link.Error();
        std::string output;
        EXPECT_EQ(PingTimes(link, {"-c", "10", "-i", "0.2"}, &output).size(), 10u) << output;
        const std::map<std::string, long long> stats = link.Stop();
        ASSERT_GT(stats.at("elapsed_ms"), 1500);
        const double kbps = stats.at(direction + "_cross_bytes") * 8.0 / stats.at("elapsed_ms");
        // One packet more or less of the mix's largest, over a run of 2 s or more.
        EXPECT_NEAR(kbps, CROSS_KBPS, 1500 * 8.0 / stats.at("elapsed_ms") + 1);
        EXPECT_EQ(stats.at(other + "_cross_bytes"), 0);
        EXPECT_EQ(stats.at(direction + "_cross_dropped"), 0);
    }
}

TEST_F(EmulatedLinkTest, AGrantedUpstreamHoldsEachRequestForItsSlot)
{
    if (!PingAvailable())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    // Requests 13 ms apart meet slots every 10 ms at every point of the interval: each waits
    // from 0 to 10 ms for its slot, in a slot of its own; without the grant they stay within
    // a fraction of a millisecond of each other.
    struct Case
    {
        bool granted;
        double smallestSpreadMs;
        double largestSpreadMs;
    };
    const Case cases[] = {{true, 6, 10.5}, {false, 0, 1}};
    constexpr int COUNT = 20;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.granted ? "slots every 10 ms" : "no grant");
        LinkSettings settings;
        settings.rateUpKbps = settings.rateDownKbps = 20000;
        settings.delayMs = 2;
        settings.seconds = 60;
        settings.realtime = true;
        if (c.granted)
            settings.conditions = {"--grant-up", "10:3000:20000"};
        CEmulatedLink link(settings);
        ASSERT_TRUE(link.Ok()) << link.Error();
        std::string output;
        const std::map<int, double> times =
            PingTimes(link, {"-c", std::to_string(COUNT), "-i", "0.013"}, &output);
        const std::map<std::string, long long> stats = link.Stop();
        ASSERT_EQ(times.size(), size_t(COUNT)) << output;
        double shortest = 1e9;
        double longest = 0;
        for (const auto& entry : times)
        {
            shortest = std::min(shortest, entry.second);
            longest = std::max(longest, entry.second);
        }
        EXPECT_GE(longest - shortest, c.smallestSpreadMs) << output;
        EXPECT_LE(longest - shortest, c.largestSpreadMs) << output;
        EXPECT_EQ(stats.at("up_bursts"), c.granted ? COUNT : 0);
    }
}

// The arrival stamps (ping -D, seconds) of ping's reply lines.
std::vector<double> ArrivalStamps(const std::string& output)
{
    std::vector<double> stamps;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("[", 0) == 0 && line.find("icmp_seq=") != std::string::npos)
            stamps.push_back(std::atof(line.c_str() + 1));
    return stamps;
}

TEST_F(EmulatedLinkTest, AnAggregatingLinkDeliversRepliesInBursts)
{
    if (!PingAvailable())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    // Ten requests at once reach the far side 120 us apart at 100 Mbit/s; their replies
    // meet a 50 Mbit/s link that aggregates (240 us a frame, contention gaps up to 3 ms), so
    // they come back in fewer bursts than frames, each burst's replies together and the
    // bursts at least a frame's airtime apart.
    LinkSettings settings;
    settings.rateUpKbps = settings.rateDownKbps = 100000;
    settings.delayMs = 1;
    settings.seconds = 60;
    settings.realtime = true;
    settings.conditions = {"--aggregate-down", "50000:64000:5:3"};
    CEmulatedLink link(settings);
    ASSERT_TRUE(link.Ok()) << link.Error();
    std::string output;
    std::vector<std::string> options = FramesAtOnce(10);
    options.push_back("-D");
    const std::map<int, double> times = PingTimes(link, options, &output);
    const std::map<std::string, long long> stats = link.Stop();
    ASSERT_EQ(times.size(), 10u) << output;
    const std::vector<double> stamps = ArrivalStamps(output);
    ASSERT_EQ(stamps.size(), 10u) << output;
    // Replies of one burst are read within tens of microseconds of each other; bursts lie at
    // least 240 us apart.
    long long groups = 1;
    for (size_t i = 1; i < stamps.size(); ++i)
        groups += stamps[i] - stamps[i - 1] > 120e-6 ? 1 : 0;
    EXPECT_EQ(groups, stats.at("down_bursts")) << output;
    EXPECT_LT(stats.at("down_bursts"), 10) << output;
    EXPECT_EQ(stats.at("down_packets"), 10);
    EXPECT_EQ(stats.at("up_bursts"), 0);
}

// The icmp_seq numbers of ping's reply lines in the order they came, and their times.
std::vector<int> ReplyOrder(const std::string& output)
{
    std::vector<int> order;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t at = line.find("icmp_seq=");
        if (at != std::string::npos && line.find("time=") != std::string::npos)
            order.push_back(std::atoi(line.c_str() + at + 9));
    }
    return order;
}

TEST_F(EmulatedLinkTest, ABusyFarHostDelaysEachReplyOnItsOwn)
{
    if (!PingAvailable())
        GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
    struct Case
    {
        double replyJitterMs;
        bool reordered;
        double smallestSpreadMs; // between the shortest and the longest round trip
        double largestSpreadMs;
    };
    // 40 requests 2 ms apart: replies held up to 12 ms overtake each other, and their round
    // trips spread over most of the 12 ms; a prompt host keeps them in order and close.
    const Case cases[] = {{12, true, 6, 13.5}, {0, false, 0, 1.5}};
    constexpr int COUNT = 40;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "replies held up to " << c.replyJitterMs << " ms");
        LinkSettings settings;
        settings.rateUpKbps = settings.rateDownKbps = 10000;
        settings.delayMs = 5;
        settings.replyJitterMs = c.replyJitterMs;
        settings.seconds = 60;
        settings.realtime = true;
        CEmulatedLink link(settings);
        ASSERT_TRUE(link.Ok()) << link.Error();
        const ProgramResult result =
            RunProgramToEnd(link.OnProberSide({"ping", "-n", "-c", std::to_string(COUNT), "-i",
                                               "0.002", "-W", "2", FAR_ADDRESS}),
                            PING_TIMEOUT_MS);
        const std::vector<int> order = ReplyOrder(result.output);
        const std::map<int, double> times = ParsePingTimes(result.output);
        ASSERT_EQ(times.size(), size_t(COUNT)) << result.output;
        EXPECT_EQ(!std::is_sorted(order.begin(), order.end()), c.reordered) << result.output;
        double shortest = 1e9;
        double longest = 0;
        for (const auto& entry : times)
        {
            shortest = std::min(shortest, entry.second);
            longest = std::max(longest, entry.second);
        }
        // 10 ms of delay and 84 bytes each way at 10 Mbit/s.
        EXPECT_GE(shortest, 10.1) << result.output;
        EXPECT_GE(longest - shortest, c.smallestSpreadMs) << result.output;
        EXPECT_LE(longest - shortest, c.largestSpreadMs) << result.output;
    }
}

// Each reply comes three times; the copies are late answers to a probe already answered, so
// each probe still gets exactly one reply line, numbered in order.
TEST_F(EmulatedLinkTest, Ipv6MeasurementTakesEachReplyOnce)
{
    constexpr int COUNT = 3;
    constexpr int COPIES = 2;
    CEmulatedLink link(DuplicatingLink(COPIES));
    ASSERT_TRUE(link.Ok()) << link.Error();
    const ProgramResult result = RunProgramToEnd(
        link.OnProberSide(ProbeCommand({"runs", FAR_ADDRESS6, std::to_string(COUNT)})),
        MEASURE_TIMEOUT_MS);
    ASSERT_TRUE(result.Succeeded()) << result.output;
    const std::vector<ToolMeasurement> measurements = ParseToolOutput(result.output);
    ASSERT_EQ(1u, measurements.size()) << result.output;
    const std::vector<ToolLine>& lines = measurements[0].lines;
    // The two runs and the result line; the capacity phase is left out, so that every
    // duplicate counted is one of the runs' replies.
    ASSERT_EQ(size_t(2 * (1 + COUNT) + 1), lines.size()) << result.output;
    for (int run = 0; run < 2; ++run)
    {
        const int dataBytes = run == 0 ? 32 : 1032;
        const size_t first = size_t(run * (1 + COUNT));
        EXPECT_EQ(std::string("Pinging ") + FAR_ADDRESS6 + " [" + FAR_ADDRESS6 + "] with " +
                      std::to_string(dataBytes) + " bytes of data:",
                  lines[first].text);
        for (int i = 1; i <= COUNT; ++i)
        {
            ReplyLine reply;
            ASSERT_TRUE(ParseReplyLine(lines[first + size_t(i)].text, &reply))
                << lines[first + size_t(i)].text;
            EXPECT_EQ(i, reply.number);
            EXPECT_EQ(FAR_ADDRESS6, reply.from);
            EXPECT_EQ(dataBytes, reply.bytes);
            EXPECT_EQ(64, reply.ttl);
        }
    }
    const std::map<std::string, long long> stats = link.Stop();
    ASSERT_EQ(1u, stats.count("duplicates"));
    EXPECT_EQ(2 * COUNT * COPIES, stats.at("duplicates"));
}

// A direction that carried no packet gives no evidence either way: no verdict and no
// complaint for it, while the direction that carried the pings is judged as ever.
TEST_F(EmulatedLinkTest, GivesNoVerdictOnADirectionWithoutPackets)
{
    struct Case
    {
        const char* name;
        bool ping;
        int verdict; // of either direction: 1 kept up, -1 none
    };
    const Case cases[] = {{"no packets", false, -1}, {"a few pings", true, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LinkSettings settings;
        settings.rateUpKbps = settings.rateDownKbps = 1000;
        settings.seconds = 60;
        settings.realtime = true;
        CEmulatedLink link(settings);
        ASSERT_TRUE(link.Ok()) << link.Error();
        if (c.ping)
        {
            if (!PingAvailable())
                GTEST_SKIP() << "the system's ping (iputils-ping) is not installed";
            const ProgramResult result =
                RunProgramToEnd(link.OnProberSide({"ping", "-n", "-q", "-c", "3", "-i", "0.2", "-W",
                                                   "2", FAR_ADDRESS}),
                                PING_TIMEOUT_MS);
            ASSERT_TRUE(result.Succeeded()) << result.output;
        }
        std::string output;
        const std::map<std::string, long long> stats = link.Stop(&output);
        for (const char* direction : {"up", "down"})
        {
            const std::string key = std::string(direction) + "_kept_up";
            ASSERT_EQ(stats.count(key), 1u) << output;
            EXPECT_EQ(stats.at(key), c.verdict) << direction << "\n" << output;
        }
        EXPECT_EQ(output.find("could not keep up"), std::string::npos) << output;
    }
}

TEST_F(EmulatedLinkTest, EndsAndLeavesNothingBehindHoweverItIsStopped)
{
    struct Way
    {
        const char* name;
        int signal;              // sent to the emulator; 0: none
        bool throughParentDeath; // started by a parent that dies
    };
    const Way ways[] = {
        {"time limit", 0, false},  {"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, false},
        {"SIGHUP", SIGHUP, false}, {"SIGKILL", SIGKILL, false}, {"its parent dies", 0, true},
    };
    const std::string interfacesBefore = OurInterfaces();
    for (const Way& way : ways)
    {
        SCOPED_TRACE(way.name);
        LinkSettings settings;
        settings.seconds = way.signal == 0 && !way.throughParentDeath ? 1 : 60;
        std::vector<std::string> command = LinkEmulatorCommand(settings);
        if (way.throughParentDeath)
        {
            // A parent that starts the emulator and dies two seconds later.
            command.insert(command.begin(), {"sh", "-c", "\"$@\" & sleep 2", "sh"});
        }
        CChildProcess emulator;
        ASSERT_TRUE(emulator.Start(command));
        std::string ready;
        ASSERT_TRUE(emulator.ReadLine(END_TIMEOUT_MS, &ready));
        const std::map<std::string, std::string> words = ParseWords(ready);
        ASSERT_EQ(words.count("ns_a"), 1u) << ready;
        const std::string nsA = words.at("ns_a");
        const std::string nsB = words.at("ns_b");
        EXPECT_TRUE(NamespaceExists(nsA));
        EXPECT_TRUE(NamespaceExists(nsB));

        ProgramResult result;
        if (way.signal != 0)
            result = emulator.Stop(way.signal, END_TIMEOUT_MS);
        else
            result = emulator.Wait(END_TIMEOUT_MS);
        EXPECT_FALSE(result.timedOut) << "it did not end in time";
        if (way.signal != SIGKILL)
        {
            EXPECT_NE(result.output.find("stopped "), std::string::npos) << result.output;
            EXPECT_EQ(result.exitCode, 0) << result.output;
        }
        EXPECT_TRUE(PollUntil([&] { return !NamespaceExists(nsA) && !NamespaceExists(nsB); },
                              std::chrono::milliseconds(END_TIMEOUT_MS),
                              std::chrono::milliseconds(20)))
            << "the namespaces are still there";
        EXPECT_EQ(OurInterfaces(), interfacesBefore);
    }
}

TEST_F(EmulatedLinkTest, RemovesTheNamespacesOfEmulatorsThatAreGone)
{
    // The pid of a process that has ended, and ours, which has not.
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string stale = "ostrel-emu-" + std::to_string(gone) + "-a";
    const std::string live = "ostrel-emu-" + std::to_string(getpid()) + "-b";
    for (const std::string& name : {stale, live})
        ASSERT_TRUE(RunProgramToEnd({"ip", "netns", "add", name}, 10000).Succeeded()) << name;

    LinkSettings settings;
    settings.seconds = 30;
    CEmulatedLink link(settings);
    EXPECT_TRUE(link.Ok()) << link.Error();
    EXPECT_FALSE(NamespaceExists(stale));
    EXPECT_TRUE(NamespaceExists(live)) << "a live process's namespace was deleted";
    RunProgramToEnd({"ip", "netns", "delete", live}, 10000);
    RunProgramToEnd({"ip", "netns", "delete", stale}, 10000);
}
} // namespace
