// The emulator's bottleneck model, on made-up times: what a packet's delivery time is made
// of, how packets queue behind each other, what jitter, cross traffic and a full queue do,
// what links in series do to a pair of packets and to one large packet, and how a busy far
// host holds its replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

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
    };
    const Case cases[] = {{1000, 0}, {1000, 250}, {1000, 500}, {10000, 6000}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.crossKbps << " of " << c.rateKbps << " kbit/s");
        DirectionConfig config = Config(c.rateKbps, 0);
        config.crossKbps = c.crossKbps;
        config.crossPacketBytes = 500;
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
        if (c.crossKbps > 0)
        {
            EXPECT_GT(link.Stats().crossPackets, 0u);
        }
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
