// Many measurements in a row through the engine and the real ICMP socket, in one process:
// memory and file descriptors must not grow with them. They go through an emulated link of
// 1000 kbit/s each way, so that every one ends in an estimate; where no link can be made
// (not root), to the machine's loopback.
//
// Short form in CI (20 measurements, measured from the 5th); OSTREL_EMU_LONG=1
// (bench/endurance.sh) for 200, measured from the 10th.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bench/bench_support.h"
#include "cli/measurement.h"
#include "platform/winsock.h"
#include "tests/emu/emu_fixture.h"
#include "tests/support/probe_output.h"

namespace
{
constexpr long ALLOWED_GROWTH_KB = 1024;
// The reply lines of one measurement with one probe per size.
constexpr int REPLIES_PER_MEASUREMENT = 2;

struct Scale
{
    int measurements;
    int baselineAfter; // memory and descriptors are compared from after this one on
};

Scale CurrentScale()
{
    return LongForm() ? Scale{200, 10} : Scale{20, 5};
}

// Moves the calling thread (and the threads it starts later) into the namespace.
bool EnterNamespace(const std::string& name)
{
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return entered;
}

struct Sample
{
    long residentKb = 0;
    int descriptors = 0;
};

// What the measurements gave, counted over all of them.
struct Tally
{
    int finished = 0;
    int replies = 0;
    int estimates = 0;
};

TEST(Endurance, MeasurementsInARowKeepMemoryAndDescriptors)
{
    const Scale scale = CurrentScale();
    Sample before;
    Sample baseline;
    Sample after;
    Tally tally;
    std::string firstProblem;

    std::unique_ptr<CEmulatedLink> link;
    std::string host = "127.0.0.1";
    std::string where = "the machine's loopback (" + EmulatedLinkSkipReason() + ")";
    if (EmulatedLinkSkipReason().empty())
    {
        LinkSettings settings;
        settings.seconds = scale.measurements * 3 + 60;
        link = std::make_unique<CEmulatedLink>(settings);
        ASSERT_TRUE(link->Ok()) << link->Error();
        host = FAR_ADDRESS;
        where = "an emulated link of 1000 kbit/s each way";
    }
    else
    {
        const SOCKET probe = SystemSocketApi().Socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (probe == INVALID_SOCKET)
            GTEST_SKIP() << "no ICMP socket for this user (WSAError " << ws::WSAGetLastError()
                         << "; see net.ipv4.ping_group_range), and no emulated link: "
                         << EmulatedLinkSkipReason();
        SystemSocketApi().CloseSocket(probe);
    }

    // One thread does every measurement, so that only it and the workers it starts move to
    // the link's namespace.
    std::thread runner(
        [&]
        {
            if (link && !EnterNamespace(link->ProberNamespace()))
            {
                firstProblem = "cannot enter " + link->ProberNamespace();
                return;
            }
            before = {ResidentKilobytes(), OpenDescriptors()};
            MeasurementOptions options;
            options.pauseAfterReplyMs = SHORT_PAUSE_MS;
            for (int i = 1; i <= scale.measurements; ++i)
            {
                const MeasurementResult result = RunMeasurement(host.c_str(), 1, {}, options);
                tally.finished += result.finished ? 1 : 0;
                tally.estimates += MeasuredBandwidth(result) ? 1 : 0;
                int repliesHere = 0;
                for (const StatusLine& line : result.lines)
                    repliesHere += line.text.rfind("Reply[", 0) == 0 ? 1 : 0;
                tally.replies += repliesHere;
                if (firstProblem.empty() && (!result.finished || repliesHere != 2))
                {
                    firstProblem = "measurement " + std::to_string(i) + ":";
                    for (const StatusLine& line : result.lines)
                        firstProblem += "\n  " + line.text;
                }
                if (i == scale.baselineAfter)
                    baseline = {ResidentKilobytes(), OpenDescriptors()};
            }
            after = {ResidentKilobytes(), OpenDescriptors()};
        });
    runner.join();

    EXPECT_EQ(tally.finished, scale.measurements) << firstProblem;
    EXPECT_EQ(tally.replies, REPLIES_PER_MEASUREMENT * scale.measurements) << firstProblem;
    // On loopback both sizes take 0 ms and there is nothing to estimate.
    if (link)
    {
        EXPECT_EQ(tally.estimates, scale.measurements);
    }
    EXPECT_LE(after.residentKb - baseline.residentKb, ALLOWED_GROWTH_KB)
        << "resident memory grew from " << baseline.residentKb << " kB to " << after.residentKb
        << " kB";
    EXPECT_EQ(after.descriptors, baseline.descriptors) << "descriptors leaked";
    EXPECT_EQ(after.descriptors, before.descriptors) << "descriptors leaked";

    std::printf("endurance: %d measurements of 1 probe per size on %s, %d finished, %d of %d "
                "probes answered, %d with an estimate; resident memory %ld kB before, %ld kB "
                "after measurement %d, %ld kB after measurement %d (%+ld kB); open descriptors "
                "%d, %d, %d\n",
                scale.measurements, where.c_str(), tally.finished, tally.replies,
                REPLIES_PER_MEASUREMENT * scale.measurements, tally.estimates, before.residentKb,
                baseline.residentKb, scale.baselineAfter, after.residentKb, scale.measurements,
                after.residentKb - baseline.residentKb, before.descriptors, baseline.descriptors,
                after.descriptors);
}
} // namespace
