// The emulator's bottleneck model, on made-up times: what a packet's delivery time is made
// of, how packets queue behind each other, what jitter, cross traffic of each kind and a full
// queue do, what links in series do to a pair of packets and to one large packet, how a busy
// far host holds its replies, what token buckets (shapers, policers, stacked) let through
// and when, and how links that batch (aggregated bursts, granted slots) space packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "tools/linkemu/kept_up.h"
#include "tools/linkemu/link_model.h"

namespace
{
constexpr Nanos MS = NANOS_PER_MS;
constexpr Nanos START = 1000 * MS;

DirectionConfig Config(double rateKbps, Nanos delay)
{
    DirectionConfig config;
    config.rateKbps = rateKbps;
    config.delay = delay;
    return config;
}

TEST(LinkModel, SerializationTimeIsBitsOverRate)
{
    struct Case
    {
        double rateKbps;
        int bytes;
        Nanos expected;
    };
    const Case cases[] = {
        {1000, 1000, 8 * MS},  // 8000 bit at 1 Mbit/s
        {128, 1065, 66562500}, // Ostrel's large probe at 128 kbit/s: 66.5625 ms
        {10000, 65, 52000},    // its small probe at 10 Mbit/s: 52 us
        {8000, 1000, 1 * MS},  {2000, 1, 4000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rateKbps << " kbit/s, " << c.bytes << " bytes");
        CBottleneck link(Config(c.rateKbps, 0), START, 1);
        EXPECT_EQ(link.SerializationTime(c.bytes), c.expected);
    }
}

TEST(LinkModel, DeliveryIsArrivalPlusQueueingSerializationAndDelay)
{
    CBottleneck link(Config(1000, 5 * MS), START, 1);
    // Alone on the link: 8 ms to send 1000 bytes, 5 ms to travel.
    EXPECT_EQ(link.Admit(START, 1000), START + 13 * MS);
    // Arrives while the first is still being sent: waits until 8 ms, then takes 1 ms.
    EXPECT_EQ(link.Admit(START + 2 * MS, 125), START + 14 * MS);
    // Arrives after the link went idle: no waiting.
    EXPECT_EQ(link.Admit(START + 20 * MS, 125), START + 26 * MS);

    const DirectionStats& stats = link.Stats();
    EXPECT_EQ(stats.packets, 3u);
    EXPECT_EQ(stats.bytes, 1250u);
    EXPECT_EQ(stats.dropped, 0u);
}

TEST(LinkModel, DifferenceOfTwoSizesIsTheirExtraBytesOverTheRate)
{
    // What the estimator relies on: an idle link delays a packet 1000 bytes larger by
    // 8000 bit / rate, whatever the propagation delay.
    for (double rate : {128.0, 1000.0, 10000.0})
    {
        CBottleneck link(Config(rate, 7 * MS), START, 1);
        const Nanos small = link.Admit(START, 65) - START;
        const Nanos large = link.Admit(START + 5000 * MS, 1065) - (START + 5000 * MS);
        EXPECT_NEAR(static_cast<double>(large - small), 8000.0 / rate * 1e9 / 1000, 1.0)
            << rate << " kbit/s";
    }
}

TEST(LinkModel, JitterStaysInItsRangeAndNeverReorders)
{
    DirectionConfig config = Config(10000, 5 * MS);
    config.jitter = 3 * MS;
    struct Case
    {
        const char* name;
        Nanos spacing;
        Nanos smallestSpread; // how far apart the least and most delayed must lie
    };
    // Packets 10 ms apart are free to take any delay of the range; packets 0.1 ms apart
    // would overtake each other if order were not kept.
    const Case cases[] = {{"sparse", 10 * MS, 2900000}, {"dense", MS / 10, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CBottleneck link(config, START, 42);
        Nanos previous = 0;
        Nanos smallest = INT64_MAX;
        Nanos largest = 0;
        for (int i = 0; i < 2000; ++i)
        {
            const Nanos arrival = START + i * c.spacing;
            const Nanos delivery = link.Admit(arrival, 100);
            ASSERT_GE(delivery, previous) << "packet " << i << " overtook its predecessor";
            previous = delivery;
            const Nanos extra = delivery - (arrival + link.SerializationTime(100) + 5 * MS);
            smallest = std::min(smallest, extra);
            largest = std::max(largest, extra);
        }
        EXPECT_GE(smallest, 0);
        // Keeping the order may hold a packet back behind its predecessor's draw, which
        // itself lies within the range.
        EXPECT_LE(largest, 3 * MS);
        EXPECT_GE(largest - smallest, c.smallestSpread);
    }
}

TEST(LinkModel, CrossTrafficTakesItsShareOfTheRate)
{
    struct Case
    {
        double rateKbps;
        double crossKbps;
        CrossKind kind;
        int crossBytes;
    };
    const Case cases[] = {
        {1000, 0, CrossKind::Poisson, 500},           {1000, 250, CrossKind::Poisson, 500},
        {1000, 500, CrossKind::Poisson, 500},         {10000, 6000, CrossKind::Poisson, 500},
        {10000, 3000, CrossKind::Constant, 64},       {10000, 5000, CrossKind::Constant, 1500},
        {10000, 3000, CrossKind::OnOff, 576},         {10000, 5000, CrossKind::Poisson, CROSS_MIX},
        {100000, 50000, CrossKind::OnOff, CROSS_MIX},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.crossKbps << " of " << c.rateKbps << " kbit/s, kind "
                     << static_cast<int>(c.kind) << ", " << c.crossBytes << " bytes");
        DirectionConfig config = Config(c.rateKbps, 0);
        config.crossKbps = c.crossKbps;
        config.crossPacketBytes = c.crossBytes;
        config.crossKind = c.kind;
        config.crossMeanOn = 40 * MS;
        config.crossMeanOff = 60 * MS;
        CBottleneck link(config, START, 7);
        // Keep the queue full of real packets for 200 s: they get what the cross traffic
        // leaves of the rate.
        const int bytes = 1000;
        const Nanos span = 200 * NANOS_PER_SECOND;
        Nanos now = START;
        long long sent = 0;
        while (now < START + span)
        {
            const Nanos delivery = link.Admit(now, bytes);
            ASSERT_GE(delivery, 0);
            now = delivery; // the next one arrives as this one leaves
            sent += bytes;
        }
        const double realKbps = sent * 8.0 / (now - START) * 1e6;
        EXPECT_NEAR(realKbps, c.rateKbps - c.crossKbps, 0.03 * c.rateKbps);
        // The link was never idle: what the cross traffic's counted bytes leave of the rate is
        // what the real packets got, the figure a benchmark reads from the stats line.
        const double crossKbps = link.Stats().crossBytes * 8.0 / (now - START) * 1e6;
        EXPECT_NEAR(realKbps, c.rateKbps - crossKbps, 0.005 * c.rateKbps);
        EXPECT_EQ(link.Stats().crossPackets > 0, c.crossKbps > 0);
    }
}

// The arrivals of 200 s of cross traffic of each kind: its mean rate, how evenly it comes
// (the spread of the gaps, the share of silent 5 ms spans) and its packet sizes.
TEST(LinkModel, CrossTrafficArrivesAsItsKindSays)
{
    struct Case
    {
        const char* name;
        CrossKind kind;
        int bytes;
        double rateTolerance; // share of the mean rate
        double gapSpread;     // standard deviation over mean of the gaps
        double silentShare;   // of the 5 ms spans without a packet
    };
    // At 2 Mbit/s a 1500-byte packet comes every 6 ms on average, a 64-byte one every 256 us;
    // on/off with 30 ms on and 70 ms off sends at 6.67 Mbit/s, silent 70 % of the time.
    const Case cases[] = {
        {"Poisson, 1500", CrossKind::Poisson, 1500, 0.02, 1.0, std::exp(-5.0 / 6)},
        {"constant, 1500", CrossKind::Constant, 1500, 0.001, 0.0, 1.0 / 6},
        {"constant, 64", CrossKind::Constant, 64, 0.001, 0.0, 0.0},
        // A silent 5 ms span lies wholly in an off period (mean 70 ms, and the part of a gap
        // before the next on period's first packet, 0.7 ms): E[(off + 0.7 - 5)+] / 100 ms.
        {"on/off, 576", CrossKind::OnOff, 576, 0.05, -1, 0.7 * std::exp(-4.3 / 70)},
        {"Poisson, mix", CrossKind::Poisson, CROSS_MIX, 0.02, -1, -1},
        {"on/off, mix", CrossKind::OnOff, CROSS_MIX, 0.05, -1, -1},
    };
    constexpr double KBPS = 2000;
    constexpr Nanos SPAN = 200 * NANOS_PER_SECOND;
    constexpr Nanos BIN = 5 * MS;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DirectionConfig config = Config(10000, 0);
        config.crossKbps = KBPS;
        config.crossKind = c.kind;
        config.crossPacketBytes = c.bytes;
        config.crossMeanOn = 30 * MS;
        config.crossMeanOff = 70 * MS;
        std::mt19937_64 random(11);
        CCrossTraffic cross(config, START, random);
        ASSERT_TRUE(cross.Active());
        std::vector<bool> busyBins(SPAN / BIN);
        std::map<int, long long> sizes;
        long long bytes = 0;
        long long packets = 0;
        double gapSum = 0;
        double gapSquares = 0;
        Nanos previous = START;
        for (; cross.NextArrival() < START + SPAN; cross.Advance(random))
        {
            const Nanos gap = cross.NextArrival() - previous;
            ASSERT_GT(gap, 0);
            previous = cross.NextArrival();
            gapSum += static_cast<double>(gap);
            gapSquares += static_cast<double>(gap) * static_cast<double>(gap);
            busyBins[static_cast<size_t>((previous - START) / BIN)] = true;
            ++sizes[cross.NextBytes()];
            bytes += cross.NextBytes();
            ++packets;
        }
        EXPECT_NEAR(bytes * 8.0 / SPAN * 1e6, KBPS, c.rateTolerance * KBPS);
        const double meanGap = gapSum / static_cast<double>(packets);
        const double spread =
            std::sqrt(gapSquares / static_cast<double>(packets) - meanGap * meanGap);
        if (c.gapSpread >= 0)
        {
            EXPECT_NEAR(spread / meanGap, c.gapSpread, 0.05);
        }
        if (c.silentShare >= 0)
        {
            const double silent =
                static_cast<double>(std::count(busyBins.begin(), busyBins.end(), false)) /
                static_cast<double>(busyBins.size());
            EXPECT_NEAR(silent, c.silentShare, 0.04);
        }
        if (c.bytes != CROSS_MIX)
        {
            EXPECT_EQ(sizes.size(), 1u);
            EXPECT_EQ(sizes.begin()->first, c.bytes);
            continue;
        }
        // 7 : 4 : 1 of 64, 576 and 1500 bytes.
        ASSERT_EQ(sizes.size(), 3u);
        EXPECT_NEAR(static_cast<double>(sizes[64]) / static_cast<double>(packets), 7.0 / 12, 0.01);
        EXPECT_NEAR(static_cast<double>(sizes[576]) / static_cast<double>(packets), 4.0 / 12, 0.01);
        EXPECT_NEAR(static_cast<double>(sizes[1500]) / static_cast<double>(packets), 1.0 / 12,
                    0.01);
    }
}

TEST(LinkModel, CrossTrafficDelaysAProbeOnlyByWhatIsQueuedAhead)
{
    DirectionConfig config = Config(1000, 0);
    config.crossKbps = 500;
    config.crossPacketBytes = 1500;
    CBottleneck link(config, START, 3);
    CBottleneck idle(Config(1000, 0), START, 3);
    // Probes far apart: each waits at most for the cross packets queued ahead of it, and on
    // average for about as long as the queueing theory of a half-loaded link says.
    double totalWait = 0;
    const int probes = 4000;
    for (int i = 0; i < probes; ++i)
    {
        const Nanos arrival = START + i * 1000 * MS;
        const Nanos wait =
            (link.Admit(arrival, 65) - arrival) - (idle.Admit(arrival, 65) - arrival);
        ASSERT_GE(wait, 0);
        totalWait += static_cast<double>(wait);
    }
    // M/D/1 at load 0.5 with 12 ms per cross packet: mean wait 0.5 * 12 / (2 * 0.5) = 6 ms.
    EXPECT_NEAR(totalWait / probes / MS, 6.0, 1.0);
}

TEST(LinkModel, AFullQueueDropsWhatWouldWaitTooLong)
{
    DirectionConfig config = Config(100, 0); // 80 ms per 1000 bytes
    config.queueLimit = 200 * MS;
    CBottleneck link(config, START, 1);
    int delivered = 0;
    for (int i = 0; i < 10; ++i)
        delivered += link.Admit(START, 1000) >= 0 ? 1 : 0;
    // Waits of 0, 80 and 160 ms are allowed; 240 ms is not, and nothing after it either.
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(link.Stats().dropped, 7u);
    // Once the queue has drained, packets pass again.
    EXPECT_GE(link.Admit(START + 400 * MS, 1000), 0);
}

// Paths of links in series, rates in kbit/s in the order a packet crosses them, each with a
// delay of its own.
struct PathCase
{
    const char* name;
    std::vector<double> ratesKbps;
    double narrowestKbps;
};

const PathCase PATH_CASES[] = {
    {"one link of 100 Mbit/s", {100000}, 100000},
    {"10 behind 100 and 100", {100000, 100000, 10000}, 10000},
    {"10 ahead of 100 and 100", {10000, 100000, 100000}, 10000},
    {"10 and 10", {10000, 10000}, 10000},
    {"2 behind 10 and 100", {100000, 10000, 2000}, 2000},
    {"100 behind 2", {2000, 100000}, 2000},
};

CPath PathOf(const PathCase& c)
{
    std::vector<DirectionConfig> links;
    for (size_t i = 0; i < c.ratesKbps.size(); ++i)
        links.push_back(Config(c.ratesKbps[i], static_cast<Nanos>(i + 1) * MS));
    return CPath(links, START, 1);
}

Nanos SumOfDelays(const PathCase& c)
{
    Nanos sum = 0;
    for (size_t i = 0; i < c.ratesKbps.size(); ++i)
        sum += static_cast<Nanos>(i + 1) * MS;
    return sum;
}

TEST(LinkModel, APairLeavesAPathSpacedByItsSlowestLink)
{
    // Two full frames sent back to back: however the links are ordered, the slowest one
    // spaces them by its time for one frame, and faster links after it keep that spacing.
    const int frame = 1500;
    for (const PathCase& c : PATH_CASES)
    {
        SCOPED_TRACE(c.name);
        CPath path = PathOf(c);
        EXPECT_EQ(path.NarrowestKbps(), c.narrowestKbps);
        const Nanos first = path.Admit(START, frame);
        const Nanos second = path.Admit(START, frame);
        ASSERT_GE(first, 0);
        const Nanos spacing = std::llround(frame * 8.0 * 1e6 / c.narrowestKbps);
        EXPECT_EQ(second - first, spacing);
    }
}

TEST(LinkModel, APacketIsDelayedByEveryLinkOfAPath)
{
    // Stored and forwarded: a packet alone on the path takes each link's time for all of its
    // bytes, so 1000 more bytes cost the sum of 8000 bit over each rate, not over the slowest
    // rate alone; and the delays add up.
    for (const PathCase& c : PATH_CASES)
    {
        SCOPED_TRACE(c.name);
        CPath path = PathOf(c);
        double serialization = 0;
        for (double rate : c.ratesKbps)
            serialization += 1065 * 8.0 * 1e6 / rate;
        const Nanos arrival = START + 10 * NANOS_PER_SECOND;
        const Nanos large = path.Admit(arrival, 1065) - arrival;
        EXPECT_NEAR(static_cast<double>(large - SumOfDelays(c)), serialization,
                    static_cast<double>(c.ratesKbps.size()));
        double extra = 0;
        for (double rate : c.ratesKbps)
            extra += 8000.0 * 1e6 / rate;
        const Nanos later = arrival + 10 * NANOS_PER_SECOND;
        const Nanos small = path.Admit(later, 65) - later;
        EXPECT_NEAR(static_cast<double>(large - small), extra,
                    static_cast<double>(c.ratesKbps.size()) * 2);
        EXPECT_EQ(path.Stats().packets, 2u);
    }
}

TEST(LinkModel, AFullQueueAnywhereOnAPathDropsThePacket)
{
    // A fast first link hands a burst on at once; the slow second link's queue overflows.
    DirectionConfig slow = Config(100, 0); // 80 ms per 1000 bytes
    slow.queueLimit = 200 * MS;
    CPath path({Config(100000, 0), slow}, START, 1);
    int delivered = 0;
    for (int i = 0; i < 10; ++i)
        delivered += path.Admit(START, 1000) >= 0 ? 1 : 0;
    EXPECT_EQ(delivered, 3);
    EXPECT_EQ(path.Stats().dropped, 7u);
    EXPECT_EQ(path.Stats().packets, 3u);
}

TEST(LinkModel, ABusyHostHoldsEachReplyOnItsOwnAndMayReorderThem)
{
    struct Case
    {
        const char* name;
        Nanos longest;
        bool reorders;
        Nanos smallestSpread; // how far apart the shortest and longest hold must lie
    };
    // 500 replies 10 us apart: with holds up to 12 ms, later ones overtake earlier ones.
    const Case cases[] = {{"busy host", 12 * MS, true, 11 * MS}, {"prompt host", 0, false, 0}};
    constexpr int REPLIES = 500;
    constexpr Nanos SPACING = MS / 100;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CHostDelay host(c.longest, 42);
        std::vector<Nanos> releases;
        for (int i = 0; i < REPLIES; ++i)
        {
            const Nanos ready = START + i * SPACING;
            const Nanos release = host.Hold(
                ready, {static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256)});
            EXPECT_GE(release, ready);
            EXPECT_LE(release, ready + c.longest);
            releases.push_back(release);
        }
        const auto range = std::minmax_element(releases.begin(), releases.end());
        EXPECT_EQ(host.NextRelease(), *range.first);
        std::vector<std::uint8_t> packet;
        EXPECT_FALSE(host.Release(*range.first - 1, &packet)) << "released before its time";

        // Released as time passes: each packet once, none before its time, in time order.
        Nanos previous = 0;
        int last = -1;
        bool overtook = false;
        Nanos smallest = INT64_MAX;
        Nanos largest = 0;
        for (Nanos now = START; host.Held() > 0; now += SPACING)
        {
            while (host.Release(now, &packet))
            {
                ASSERT_EQ(packet.size(), 2u);
                const int index = packet[0] + 256 * packet[1];
                const Nanos release = releases[static_cast<size_t>(index)];
                EXPECT_LE(release, now);
                EXPECT_GE(release, previous);
                previous = release;
                overtook = overtook || index < last;
                last = index;
                const Nanos held = release - (START + index * SPACING);
                smallest = std::min(smallest, held);
                largest = std::max(largest, held);
            }
        }
        EXPECT_EQ(host.NextRelease(), -1);
        EXPECT_EQ(overtook, c.reorders);
        EXPECT_GE(largest - smallest, c.smallestSpread);
    }
}
} // namespace

// Token buckets, in bytes and kbit/s; frames of 1500 bytes.
constexpr int FRAME = 1500;

TokenBucketConfig Bucket(BucketKind kind, double rateKbps, std::int64_t bucketBytes,
                         std::int64_t queueBytes = DEFAULT_SHAPER_QUEUE_BYTES, double peakKbps = 0)
{
    TokenBucketConfig config;
    config.kind = kind;
    config.rateKbps = rateKbps;
    config.bucketBytes = bucketBytes;
    config.queueBytes = queueBytes;
    config.peakKbps = peakKbps;
    return config;
}

// The time bytes take at kbps, in nanoseconds, unrounded.
double TimeFor(double bytes, double kbps)
{
    return bytes * 8.0 * 1e6 / kbps;
}

TEST(LinkModel, AShaperLetsItsBucketThroughThenSpacesFramesByItsRate)
{
    // 40 frames at once into a full bucket. Frame n takes its tokens once (n + 1) frames fit
    // into the bucket plus what the rate has added since; with a peak rate not before the n
    // frames ahead of it have left at that rate; it leaves a frame's time at the peak rate
    // after it took them.
    struct Case
    {
        const char* name;
        double rateKbps;
        std::int64_t bucketBytes;
        double peakKbps;
    };
    const Case cases[] = {
        {"1 Mbit/s, 6 kB", 1000, 6000, 0},
        {"10 Mbit/s, 64 kB, line 100 Mbit/s", 10000, 64000, 100000},
        {"1 Mbit/s, one frame, line 10 Mbit/s", 1000, FRAME, 10000},
        {"50 Mbit/s, 30 kB, line 60 Mbit/s", 50000, 30000, 60000},
    };
    constexpr int FRAMES = 40;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTokenBucket bucket(
            Bucket(BucketKind::Shaper, c.rateKbps, c.bucketBytes, 1000000, c.peakKbps), START);
        for (int n = 0; n < FRAMES; ++n)
        {
            const double tokensThere = std::max(
                0.0, TimeFor(static_cast<double>((n + 1) * FRAME - c.bucketBytes), c.rateKbps));
            const double lineFree = c.peakKbps > 0 ? n * TimeFor(FRAME, c.peakKbps) : 0;
            const double onLine = c.peakKbps > 0 ? TimeFor(FRAME, c.peakKbps) : 0;
            const double expected =
                static_cast<double>(START) + std::max(tokensThere, lineFree) + onLine;
            // Whole nanoseconds: at most one more per frame ahead.
            EXPECT_NEAR(static_cast<double>(bucket.Pass(START, FRAME)), expected, n + 2.0)
                << "frame " << n;
        }
        EXPECT_EQ(bucket.Stats().packets, static_cast<std::uint64_t>(FRAMES));
        EXPECT_EQ(bucket.Stats().bytes, static_cast<std::uint64_t>(FRAMES * FRAME));
        EXPECT_EQ(bucket.Stats().dropped, 0u);
    }
}

TEST(LinkModel, ABurstAtOnceFillsTheBucketThenAShapersQueue)
{
    // 300 frames at once: a policer passes what the bucket holds and drops the rest; a shaper
    // sends as much at once, holds what its queue takes and drops the rest. A frame larger
    // than the bucket never passes.
    struct Case
    {
        BucketKind kind;
        std::int64_t bucketBytes;
        std::int64_t queueBytes;
        int frameBytes;
    };
    const Case cases[] = {
        {BucketKind::Shaper, 3000, 4500, FRAME}, {BucketKind::Shaper, 64000, 262144, FRAME},
        {BucketKind::Shaper, FRAME, 0, FRAME},   {BucketKind::Policer, 64000, 0, FRAME},
        {BucketKind::Policer, 100000, 0, 64},    {BucketKind::Shaper, 1000, 262144, FRAME},
        {BucketKind::Policer, 1000, 0, FRAME},
    };
    constexpr int FRAMES = 300;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.kind == BucketKind::Shaper ? "shaper" : "policer")
                                        << ", bucket " << c.bucketBytes << ", queue "
                                        << c.queueBytes << ", frames of " << c.frameBytes);
        CTokenBucket bucket(Bucket(c.kind, 1000, c.bucketBytes, c.queueBytes), START);
        int atOnce = 0;
        int later = 0;
        for (int n = 0; n < FRAMES; ++n)
        {
            const Nanos leave = bucket.Pass(START, c.frameBytes);
            atOnce += leave == START ? 1 : 0;
            later += leave > START ? 1 : 0;
        }
        const int bucketFrames = static_cast<int>(c.bucketBytes / c.frameBytes);
        const int queueFrames = c.kind == BucketKind::Shaper && bucketFrames > 0
                                    ? static_cast<int>(c.queueBytes / c.frameBytes)
                                    : 0;
        EXPECT_EQ(atOnce, std::min(FRAMES, bucketFrames));
        EXPECT_EQ(later, std::min(FRAMES - atOnce, queueFrames));
        EXPECT_EQ(bucket.Stats().packets, static_cast<std::uint64_t>(atOnce + later));
        EXPECT_EQ(bucket.Stats().dropped, static_cast<std::uint64_t>(FRAMES - atOnce - later));
    }
}

TEST(LinkModel, ABucketCarriesItsSizePlusItsRateOverTime)
{
    // Frames offered at twice the rate for 10 s. By any time t what has left is at most the
    // bucket plus t times the rate (the output conforms), and by the end no less than that
    // less two frames (no tokens are wasted while frames come); a shaper's queue bounds how
    // long a frame waits.
    struct Case
    {
        BucketKind kind;
        double rateKbps;
        std::int64_t bucketBytes;
        std::int64_t queueBytes;
    };
    const Case cases[] = {
        {BucketKind::Shaper, 10000, 1000000, 262144},
        {BucketKind::Shaper, 2000, 100000, 15000},
        {BucketKind::Policer, 10000, 1000000, 0},
        {BucketKind::Policer, 2000, FRAME, 0},
    };
    constexpr Nanos SPAN = 10 * NANOS_PER_SECOND;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.kind == BucketKind::Shaper ? "shaper " : "policer ")
                                        << c.rateKbps << " kbit/s, bucket " << c.bucketBytes);
        CTokenBucket bucket(Bucket(c.kind, c.rateKbps, c.bucketBytes, c.queueBytes), START);
        const Nanos spacing = std::llround(TimeFor(FRAME, 2 * c.rateKbps));
        const double longestWait = TimeFor(static_cast<double>(c.queueBytes + FRAME), c.rateKbps);
        double left = 0; // bytes that left by the end
        int offered = 0;
        Nanos previous = START;
        for (Nanos now = START; now < START + SPAN; now += spacing, ++offered)
        {
            const Nanos leave = bucket.Pass(now, FRAME);
            if (leave < 0)
                continue;
            ASSERT_GE(leave, previous);
            previous = leave;
            EXPECT_LE(static_cast<double>(leave - now), longestWait);
            if (leave > START + SPAN)
                continue;
            left += FRAME;
            EXPECT_LE(left, static_cast<double>(c.bucketBytes) +
                                static_cast<double>(leave - START) * c.rateKbps / 8e6 + 1e-6);
        }
        const double bound =
            static_cast<double>(c.bucketBytes) + static_cast<double>(SPAN) * c.rateKbps / 8e6;
        EXPECT_GE(left, bound - 2 * FRAME);
        EXPECT_GT(bucket.Stats().dropped, 0u);
        EXPECT_EQ(bucket.Stats().packets + bucket.Stats().dropped,
                  static_cast<std::uint64_t>(offered));
    }
}

TEST(LinkModel, StackedBucketsGiveTheLineThenTheBoostThenTheSustainedRate)
{
    // Cable's speed boost on a 100 Mbit/s line: a first shaper of 50 Mbit/s with 1 MB, a
    // second of 10 Mbit/s with 10 MB behind it, frames offered back to back at the line rate
    // for 8 s. What has arrived by t is the least of the line's t * 100 Mbit/s, the first
    // bucket's 1 MB + t * 50 Mbit/s and the second's 10 MB + t * 10 Mbit/s: the line's rate
    // up to 0.16 s, 50 Mbit/s up to 1.8 s, then 10 Mbit/s.
    DirectionConfig config = Config(100000, 0);
    config.buckets[0] = Bucket(BucketKind::Shaper, 50000, 1000000);
    config.buckets[1] = Bucket(BucketKind::Shaper, 10000, 10000000);
    CBottleneck link(config, START, 1);
    constexpr Nanos SPAN = 8 * NANOS_PER_SECOND;
    const Nanos spacing = link.SerializationTime(FRAME);
    std::vector<Nanos> deliveries;
    int offered = 0;
    for (Nanos now = START; now < START + SPAN; now += spacing, ++offered)
    {
        const Nanos delivery = link.Admit(now, FRAME);
        if (delivery >= 0)
            deliveries.push_back(delivery);
    }
    for (double seconds : {0.1, 0.16, 1.0, 1.8, 4.0, 7.9})
    {
        SCOPED_TRACE(testing::Message() << seconds << " s");
        const Nanos by = START + static_cast<Nanos>(seconds * NANOS_PER_SECOND);
        const double arrived =
            static_cast<double>(std::upper_bound(deliveries.begin(), deliveries.end(), by) -
                                deliveries.begin()) *
            FRAME;
        const double expected =
            std::min({seconds * 100e6 / 8, 1e6 + seconds * 50e6 / 8, 10e6 + seconds * 10e6 / 8});
        EXPECT_NEAR(arrived, expected, 3 * FRAME);
    }
    // Each bucket hands on what it passes; the line takes what the second passes.
    const BucketStats first = link.BucketStatsOf(0);
    const BucketStats second = link.BucketStatsOf(1);
    EXPECT_EQ(first.packets + first.dropped, static_cast<std::uint64_t>(offered));
    EXPECT_EQ(second.packets + second.dropped, first.packets);
    EXPECT_EQ(link.Stats().packets, second.packets);
    EXPECT_EQ(link.Stats().bytes, second.bytes);
    EXPECT_GT(first.dropped, 0u);
    EXPECT_GT(second.dropped, 0u);
}

// Links that batch.
BatchConfig Aggregating(double rateKbps, int burstBytes, Nanos burstTime, Nanos longestGap)
{
    BatchConfig config;
    config.kind = BatchKind::Aggregate;
    config.rateKbps = rateKbps;
    config.burstBytes = burstBytes;
    config.burstTime = burstTime;
    config.longestGap = longestGap;
    return config;
}

BatchConfig Granted(double rateKbps, int slotBytes, Nanos slotInterval)
{
    BatchConfig config;
    config.kind = BatchKind::Grant;
    config.rateKbps = rateKbps;
    config.burstBytes = slotBytes;
    config.slotInterval = slotInterval;
    return config;
}

struct Arrival
{
    Nanos time;
    int bytes;
};

// Hands frames to link at their times and takes each out as soon as the link says it has
// arrived, with a clock that jumps from one event to the next as the emulator's loop does:
// when each frame arrived at the far end, in order.
std::vector<Nanos> Deliveries(CBatchingLink& link, const std::vector<Arrival>& frames)
{
    std::vector<Nanos> deliveries;
    size_t next = 0;
    // Each round admits a frame, begins a burst or releases a frame.
    for (size_t round = 0;
         round < 4 * frames.size() + 4 && (next < frames.size() || link.Held() > 0); ++round)
    {
        Nanos now = next < frames.size() ? frames[next].time : INT64_MAX;
        const Nanos event = link.NextEvent();
        if (event >= 0 && event < now)
            now = event;
        for (; next < frames.size() && frames[next].time <= now; ++next)
            link.Admit(frames[next].time, frames[next].bytes);
        Nanos delivery = 0;
        while (link.Release(now, &delivery))
        {
            EXPECT_LE(delivery, now);
            deliveries.push_back(delivery);
        }
    }
    EXPECT_EQ(deliveries.size(), frames.size());
    return deliveries;
}

std::vector<Arrival> AtOnce(int count, Nanos time = START)
{
    return std::vector<Arrival>(static_cast<size_t>(count), Arrival{time, FRAME});
}

TEST(LinkModel, AnAggregatingLinkDeliversEachBurstWhole)
{
    // 40 frames waiting at once, no contention gap: a burst takes as many as its bytes and its
    // airtime allow, sends them back to back at the link's rate, and the far end takes them all
    // at the burst's end. A pair in one burst arrives together; the frames on either side of a
    // burst's edge are a burst's airtime apart; over a burst the rate is the link's.
    struct Case
    {
        double rateKbps;
        int burstBytes;
        Nanos burstTime;
    };
    const Case cases[] = {
        {100000, 16000, 10 * MS}, // bytes decide: 10 frames
        {100000, 64000, MS / 2},  // airtime decides: 6250 bytes, 4 frames
        {54000, 1000, 10 * MS},   // a frame larger than a burst goes alone
        {300000, 65535, 5 * MS},  // room for 43 frames: all 40 in one
    };
    constexpr int FRAMES = 40;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rateKbps << " kbit/s, " << c.burstBytes << " bytes, "
                                        << c.burstTime << " ns");
        CBatchingLink link(Aggregating(c.rateKbps, c.burstBytes, c.burstTime, 0), START, 1);
        const int byBytes = c.burstBytes / FRAME;
        const int byTime =
            static_cast<int>(static_cast<double>(c.burstTime) / TimeFor(FRAME, c.rateKbps));
        const int perBurst = std::max(1, std::min(byBytes, byTime));
        const std::vector<Nanos> deliveries = Deliveries(link, AtOnce(FRAMES));
        ASSERT_EQ(deliveries.size(), size_t(FRAMES));
        const double burstAirtime = TimeFor(perBurst * FRAME, c.rateKbps);
        for (int n = 0; n < FRAMES; ++n)
        {
            // Every burst but the last is full.
            const int burst = n / perBurst;
            const int inBurst = std::min(perBurst, FRAMES - burst * perBurst);
            const double expected = static_cast<double>(START) + burst * burstAirtime +
                                    TimeFor(inBurst * FRAME, c.rateKbps);
            EXPECT_NEAR(static_cast<double>(deliveries[size_t(n)]), expected, burst + 1.0)
                << "frame " << n;
        }
        EXPECT_EQ(link.Bursts(), static_cast<std::uint64_t>((FRAMES + perBurst - 1) / perBurst));
    }
}

TEST(LinkModel, AnAggregatingLinkSendsWhatCameDuringABurstInTheNext)
{
    // 100 Mbit/s: a frame takes 120 us. One at 0 is alone in its burst (it ends at 120 us);
    // two that come at 50 and 100 us wait for the next burst and arrive together at 360 us.
    CBatchingLink link(Aggregating(100000, 65535, 5 * MS, 0), START, 1);
    const std::vector<Nanos> deliveries =
        Deliveries(link, {{START, FRAME}, {START + 50000, FRAME}, {START + 100000, FRAME}});
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0], START + 120000);
    EXPECT_EQ(deliveries[1], START + 360000);
    EXPECT_EQ(deliveries[2], START + 360000);
}

TEST(LinkModel, ContentionGapsStandBetweenBurstsAndTakeTheirShareOfTheRate)
{
    // A queue that never empties, 16 kB bursts at 100 Mbit/s (1.2 ms), contention gaps evenly
    // from 0 to 2 ms before each: every gap within its range, a mean of 1 ms, and a long-run
    // rate of 16 kB less a frame over 1.2 ms plus 1 ms.
    constexpr Nanos LONGEST_GAP = 2 * MS;
    CBatchingLink link(Aggregating(100000, 16000, 10 * MS, LONGEST_GAP), START, 5);
    constexpr int FRAMES = 20000;
    const std::vector<Nanos> deliveries = Deliveries(link, AtOnce(FRAMES));
    ASSERT_EQ(deliveries.size(), size_t(FRAMES));
    const Nanos airtime = std::llround(TimeFor(10 * FRAME, 100000));
    double gapSum = 0;
    Nanos shortest = INT64_MAX;
    Nanos longest = 0;
    for (size_t burst = 0; burst + 1 < FRAMES / 10; ++burst)
    {
        const Nanos end = deliveries[burst * 10];
        EXPECT_EQ(deliveries[burst * 10 + 9], end) << "burst " << burst;
        const Nanos gap = deliveries[(burst + 1) * 10] - airtime - end;
        shortest = std::min(shortest, gap);
        longest = std::max(longest, gap);
        gapSum += static_cast<double>(gap);
    }
    EXPECT_GE(shortest, 0);
    EXPECT_LE(longest, LONGEST_GAP);
    EXPECT_NEAR(gapSum / (FRAMES / 10 - 1) / MS, 1.0, 0.05);
    const double kbps = FRAMES * FRAME * 8.0 / static_cast<double>(deliveries.back() - START) * 1e6;
    const double expectedKbps = 15000 * 8.0 / (2.2 * MS) * 1e6; // 54.5 Mbit/s
    EXPECT_NEAR(kbps, expectedKbps, 0.03 * expectedKbps);
}

TEST(LinkModel, AGrantedUpstreamSendsOnlyInItsSlots)
{
    // Slots every 2 ms from the link's start, at 20 Mbit/s within a slot (a frame takes
    // 600 us). Frames pour into the slots in order from the first slot that begins at or after
    // their arrival, a frame that does not fit continuing in the next; each arrives when its
    // last byte has been sent. So a train of frames gets the slot's bytes per 2 ms, and a
    // back-to-back pair is spaced by its frame's time when both fit into one slot and by most
    // of a slot interval when the second must wait for the next.
    constexpr double KBPS = 20000;
    constexpr Nanos INTERVAL = 2 * MS;
    struct Case
    {
        int slotBytes;
        Nanos arrival; // after the link's start
        int frames;
    };
    const Case cases[] = {
        {3000, MS / 2, 2},   {2000, MS / 2, 2}, {1000, MS / 2, 2}, {3000, 0, 2},
        {3000, INTERVAL, 2}, {4500, 1, 3},      {3000, 0, 1000},   {1600, 3 * MS, 400},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.arrival
                                        << " ns, slots of " << c.slotBytes << " bytes");
        CBatchingLink link(Granted(KBPS, c.slotBytes, INTERVAL), START, 1);
        const std::vector<Nanos> deliveries = Deliveries(link, AtOnce(c.frames, START + c.arrival));
        ASSERT_EQ(deliveries.size(), size_t(c.frames));
        const std::int64_t firstSlot = (c.arrival + INTERVAL - 1) / INTERVAL;
        for (int n = 0; n < c.frames; ++n)
        {
            const std::int64_t through = static_cast<std::int64_t>(n + 1) * FRAME;
            const std::int64_t slotsBefore = (through - 1) / c.slotBytes;
            const std::int64_t inLastSlot = through - slotsBefore * c.slotBytes;
            const double expected =
                static_cast<double>(START + (firstSlot + slotsBefore) * INTERVAL) +
                TimeFor(static_cast<double>(inLastSlot), KBPS);
            EXPECT_NEAR(static_cast<double>(deliveries[size_t(n)]), expected, 1.0) << "frame " << n;
        }
        if (c.frames >= 400)
        {
            const double kbps =
                static_cast<double>(c.frames) * FRAME * 8.0 /
                static_cast<double>(deliveries.back() - START - firstSlot * INTERVAL) * 1e6;
            EXPECT_NEAR(kbps, c.slotBytes * 8.0 / static_cast<double>(INTERVAL) * 1e6, 0.01 * KBPS);
        }
    }
}

TEST(LinkModel, LatenessJudgesOnlyADirectionThatCarriedPackets)
{
    // At 10 Mbit/s a full frame takes 1200 us: kept up while the mean stays within 60 us and
    // 99 % within 300 us.
    struct Case
    {
        const char* name;
        std::vector<std::int64_t> lateMicros;
        long long meanMicros;
        long long p99Micros;
        int verdict;
    };
    const Case cases[] = {
        {"no packets", {}, 0, 0, NO_VERDICT},
        {"on time", std::vector<std::int64_t>(100, 10), 10, 10, 1},
        {"one stall in a hundred",
         []
         {
             std::vector<std::int64_t> late(100, 5);
             late[50] = 5000;
             return late;
         }(),
         54, 5, 1},
        {"late on average", std::vector<std::int64_t>(100, 70), 70, 70, 0},
        {"late tail",
         []
         {
             std::vector<std::int64_t> late(100, 1);
             for (size_t i = 0; i < 5; ++i)
                 late[i] = 400;
             return late;
         }(),
         20, 400, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLateness lateness;
        for (std::int64_t micros : c.lateMicros)
            lateness.Note(micros * 1000);
        EXPECT_EQ(lateness.Count(), c.lateMicros.size());
        EXPECT_EQ(lateness.MeanMicros(), c.meanMicros);
        EXPECT_EQ(lateness.PercentileMicros(0.99), c.p99Micros);
        EXPECT_EQ(lateness.KeptUpVerdict(10000), c.verdict);
    }
}
