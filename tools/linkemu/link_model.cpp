#include "tools/linkemu/link_model.h"

#include <algorithm>
#include <cmath>

namespace
{
// A common Internet mix of cross traffic packet sizes: 7 of 64 bytes, 4 of 576, 1 of 1500.
constexpr int MIX_WEIGHTS[] = {7, 4, 1};
constexpr int MIX_BYTES[] = {64, 576, 1500};

// When a packet that reaches the first of stages at now leaves the last, each taking it when
// the one before let it go (pass says when a stage does); -1 if one of them dropped it.
template <typename Stage, typename Pass>
Nanos InSeries(std::vector<Stage>& stages, Nanos now, Pass pass)
{
    for (Stage& stage : stages)
    {
        now = pass(stage, now);
        if (now < 0)
            return -1;
    }
    return now;
}

// The time bytes take at kbps, at least a nanosecond, so that time always moves on.
Nanos TimeAtRate(double bytes, double kbps)
{
    return std::max<Nanos>(1, static_cast<Nanos>(std::llround(bytes * 8.0 * 1e6 / kbps)));
}
} // namespace

CCrossTraffic::CCrossTraffic(const DirectionConfig& config, Nanos start, std::mt19937_64& random)
    : m_config(config)
{
    if (m_config.crossKbps <= 0 || m_config.crossPacketBytes < 0)
        return;
    if (m_config.crossKind == CrossKind::OnOff)
        m_onEnd = start + DrawPeriod(m_config.crossMeanOn, random);
    m_nextBytes = DrawBytes(random);
    m_nextArrival = ArrivalAfter(start, m_nextBytes, random);
}

void CCrossTraffic::Advance(std::mt19937_64& random)
{
    if (!Active())
        return;
    m_nextBytes = DrawBytes(random);
    m_nextArrival = ArrivalAfter(m_nextArrival, m_nextBytes, random);
}

int CCrossTraffic::DrawBytes(std::mt19937_64& random) const
{
    if (m_config.crossPacketBytes != CROSS_MIX)
        return m_config.crossPacketBytes;
    int weightSum = 0;
    for (int weight : MIX_WEIGHTS)
        weightSum += weight;
    int drawn = std::uniform_int_distribution<int>(0, weightSum - 1)(random);
    size_t size = 0;
    while (drawn >= MIX_WEIGHTS[size])
        drawn -= MIX_WEIGHTS[size++];
    return MIX_BYTES[size];
}

Nanos CCrossTraffic::Gap(int bytes, double kbps, std::mt19937_64& random) const
{
    if (m_config.crossKind != CrossKind::Poisson)
        return TimeAtRate(bytes, kbps);
    const double meanGap = bytes * 8.0 * 1e6 / kbps;
    std::exponential_distribution<double> gap(1.0 / meanGap);
    return std::max<Nanos>(1, static_cast<Nanos>(gap(random)));
}

Nanos CCrossTraffic::ArrivalAfter(Nanos time, int bytes, std::mt19937_64& random)
{
    if (m_config.crossKind != CrossKind::OnOff)
        return time + Gap(bytes, m_config.crossKbps, random);
    const double on = static_cast<double>(m_config.crossMeanOn);
    const double peakKbps =
        m_config.crossKbps * (on + static_cast<double>(m_config.crossMeanOff)) / on;
    const Nanos gap = Gap(bytes, peakKbps, random);
    Nanos arrival = time + gap;
    while (arrival > m_onEnd)
    {
        // The on period is over; the next one begins after an off period, its first packet
        // at a random point of one gap, so that a period of any length carries on average
        // its length over the gap in packets.
        const Nanos onStart = m_onEnd + DrawPeriod(m_config.crossMeanOff, random);
        m_onEnd = onStart + DrawPeriod(m_config.crossMeanOn, random);
        arrival = onStart + std::uniform_int_distribution<Nanos>(0, gap - 1)(random);
    }
    return arrival;
}

Nanos CCrossTraffic::DrawPeriod(Nanos mean, std::mt19937_64& random) const
{
    std::exponential_distribution<double> period(1.0 /
                                                 static_cast<double>(std::max<Nanos>(1, mean)));
    return std::max<Nanos>(1, static_cast<Nanos>(period(random)));
}

CTokenBucket::CTokenBucket(const TokenBucketConfig& config, Nanos start)
    : m_config(config), m_tokens(static_cast<double>(config.bucketBytes)), m_tokensAt(start),
      m_lineFreeAt(start)
{
}

Nanos CTokenBucket::Pass(Nanos now, int bytes)
{
    switch (m_config.kind)
    {
    case BucketKind::Shaper:
        return Count(PassShaped(now, bytes), bytes);
    case BucketKind::Policer:
        return Count(PassPoliced(now, bytes), bytes);
    case BucketKind::None:
        break;
    }
    return now;
}

double CTokenBucket::TokensAt(Nanos time) const
{
    return std::min(static_cast<double>(m_config.bucketBytes),
                    m_tokens +
                        static_cast<double>(time - m_tokensAt) * BytesPerNano(m_config.rateKbps));
}

Nanos CTokenBucket::Count(Nanos departure, int bytes)
{
    if (departure < 0)
    {
        ++m_stats.dropped;
        return departure;
    }
    ++m_stats.packets;
    m_stats.bytes += static_cast<std::uint64_t>(bytes);
    return departure;
}

Nanos CTokenBucket::PassPoliced(Nanos now, int bytes)
{
    const double tokens = TokensAt(now);
    if (tokens < bytes)
        return -1;
    m_tokens = tokens - bytes;
    m_tokensAt = now;
    return now;
}

Nanos CTokenBucket::PassShaped(Nanos now, int bytes)
{
    while (!m_waiting.empty() && m_waiting.front().first <= now)
    {
        m_waitingBytes -= m_waiting.front().second;
        m_waiting.pop_front();
    }
    // A packet larger than the bucket would never find its tokens.
    if (bytes > m_config.bucketBytes)
        return -1;
    // Packets take their tokens in order, and with a peak rate one at a time on the line.
    const Nanos earliest = std::max({now, m_tokensAt, m_lineFreeAt});
    const double tokens = TokensAt(earliest);
    Nanos begin = earliest;
    if (tokens < bytes)
        begin += static_cast<Nanos>(std::ceil((bytes - tokens) / BytesPerNano(m_config.rateKbps)));
    // One that must wait needs room in the queue.
    if (begin > now && m_waitingBytes + bytes > m_config.queueBytes)
        return -1;
    m_tokens = TokensAt(begin) - bytes;
    m_tokensAt = begin;
    const Nanos leave = begin + (m_config.peakKbps > 0 ? TimeAtRate(bytes, m_config.peakKbps) : 0);
    m_lineFreeAt = leave;
    if (begin > now)
    {
        m_waiting.emplace_back(begin, bytes);
        m_waitingBytes += bytes;
    }
    return leave;
}

CBottleneck::CBottleneck(const DirectionConfig& config, Nanos start, std::uint64_t seed)
    : m_config(config), m_busyUntil(start), m_lastDelivery(start), m_random(seed),
      m_cross(config, start, m_random)
{
    for (const TokenBucketConfig& bucket : m_config.buckets)
        m_buckets.emplace_back(bucket, start);
}

Nanos CBottleneck::SerializationTime(int bytes) const
{
    // bytes * 8 bit / (rate * 1000 bit/s), in nanoseconds.
    return static_cast<Nanos>(std::llround(bytes * 8.0 * 1e6 / m_config.rateKbps));
}

void CBottleneck::RunCrossTrafficUntil(Nanos now)
{
    while (m_cross.Active() && m_cross.NextArrival() <= now)
    {
        const Nanos arrival = m_cross.NextArrival();
        const int bytes = m_cross.NextBytes();
        if (m_busyUntil - arrival > m_config.queueLimit)
        {
            ++m_stats.crossDropped;
        }
        else
        {
            m_busyUntil = std::max(arrival, m_busyUntil) + SerializationTime(bytes);
            ++m_stats.crossPackets;
            m_stats.crossBytes += static_cast<std::uint64_t>(bytes);
        }
        m_cross.Advance(m_random);
    }
}

Nanos CBottleneck::PassBuckets(Nanos now, int bytes)
{
    return InSeries(m_buckets, now,
                    [bytes](CTokenBucket& bucket, Nanos time) { return bucket.Pass(time, bytes); });
}

Nanos CBottleneck::Admit(Nanos now, int bytes)
{
    const Nanos ready = PassBuckets(now, bytes);
    if (ready < 0)
        return -1;
    RunCrossTrafficUntil(ready);
    if (m_busyUntil - ready > m_config.queueLimit)
    {
        ++m_stats.dropped;
        return -1;
    }
    const Nanos departure = std::max(ready, m_busyUntil) + SerializationTime(bytes);
    m_busyUntil = departure;
    Nanos jitter = 0;
    if (m_config.jitter > 0)
        jitter = std::uniform_int_distribution<Nanos>(0, m_config.jitter)(m_random);
    const Nanos delivery = std::max(departure + m_config.delay + jitter, m_lastDelivery);
    m_lastDelivery = delivery;
    ++m_stats.packets;
    m_stats.bytes += static_cast<std::uint64_t>(bytes);
    return delivery;
}

CPath::CPath(const std::vector<DirectionConfig>& links, Nanos start, std::uint64_t seed)
{
    for (size_t i = 0; i < links.size(); ++i)
    {
        m_links.emplace_back(links[i], start, seed + 2 * i);
        if (i == 0 || links[i].rateKbps < m_narrowestKbps)
            m_narrowestKbps = links[i].rateKbps;
    }
}

Nanos CPath::Admit(Nanos now, int bytes)
{
    return InSeries(m_links, now,
                    [bytes](CBottleneck& link, Nanos time) { return link.Admit(time, bytes); });
}

void CPath::RunUntil(Nanos now)
{
    for (CBottleneck& link : m_links)
        link.RunUntil(now);
}

DirectionStats CPath::Stats() const
{
    DirectionStats total;
    if (!m_links.empty())
    {
        total.packets = m_links.back().Stats().packets;
        total.bytes = m_links.back().Stats().bytes;
    }
    for (const CBottleneck& link : m_links)
    {
        total.dropped += link.Stats().dropped;
        total.crossPackets += link.Stats().crossPackets;
        total.crossBytes += link.Stats().crossBytes;
        total.crossDropped += link.Stats().crossDropped;
    }
    return total;
}

BucketStats CPath::BucketStatsOf(int bucket) const
{
    BucketStats total;
    for (const CBottleneck& link : m_links)
    {
        total.packets += link.BucketStatsOf(bucket).packets;
        total.bytes += link.BucketStatsOf(bucket).bytes;
        total.dropped += link.BucketStatsOf(bucket).dropped;
    }
    return total;
}

double CPath::NarrowestKbps() const
{
    return m_narrowestKbps;
}

CHostDelay::CHostDelay(Nanos longest, std::uint64_t seed)
    : m_longest(std::max<Nanos>(0, longest)), m_random(seed)
{
}

Nanos CHostDelay::Hold(Nanos now, std::vector<std::uint8_t> packet)
{
    const Nanos release = now + std::uniform_int_distribution<Nanos>(0, m_longest)(m_random);
    m_held.emplace(release, std::move(packet));
    return release;
}

Nanos CHostDelay::NextRelease() const
{
    return m_held.empty() ? -1 : m_held.begin()->first;
}

bool CHostDelay::Release(Nanos now, std::vector<std::uint8_t>* packet)
{
    if (m_held.empty() || m_held.begin()->first > now)
        return false;
    *packet = std::move(m_held.begin()->second);
    m_held.erase(m_held.begin());
    return true;
}

CBatchingLink::CBatchingLink(const BatchConfig& config, Nanos start, std::uint64_t seed)
    : m_config(config), m_start(start), m_random(seed), m_mediumFreeAt(start)
{
    if (m_config.kind == BatchKind::Aggregate)
        m_nextGap = DrawGap();
}

Nanos CBatchingLink::Airtime(std::int64_t bytes) const
{
    return static_cast<Nanos>(
        std::llround(static_cast<double>(bytes) * 8.0 * 1e6 / m_config.rateKbps));
}

Nanos CBatchingLink::DrawGap()
{
    if (m_config.longestGap <= 0)
        return 0;
    return std::uniform_int_distribution<Nanos>(0, m_config.longestGap)(m_random);
}

void CBatchingLink::Admit(Nanos now, int bytes)
{
    if (m_config.kind == BatchKind::Grant)
    {
        m_frames.push_back({now, bytes, GrantDelivery(now, bytes)});
        ++m_scheduled;
        return;
    }
    m_frames.push_back({now, bytes, -1});
}

Nanos CBatchingLink::GrantDelivery(Nanos now, int bytes)
{
    // The first slot that begins at now or later; a slot under way takes nothing more.
    const Nanos interval = m_config.slotInterval;
    const std::int64_t first = (now - m_start + interval - 1) / interval;
    if (first > m_slot)
    {
        m_slot = first;
        m_slotUsed = 0;
        ++m_bursts;
    }
    std::int64_t left = bytes;
    while (left > m_config.burstBytes - m_slotUsed)
    {
        left -= m_config.burstBytes - m_slotUsed;
        ++m_slot;
        m_slotUsed = 0;
        ++m_bursts;
    }
    m_slotUsed += left;
    return m_start + m_slot * interval + Airtime(m_slotUsed);
}

Nanos CBatchingLink::NextBurstStart() const
{
    if (m_scheduled == m_frames.size())
        return -1;
    return std::max(m_mediumFreeAt, m_frames[m_scheduled].arrival) + m_nextGap;
}

void CBatchingLink::BeginBurstsUntil(Nanos now)
{
    for (Nanos begin = NextBurstStart(); begin >= 0 && begin <= now; begin = NextBurstStart())
        BeginBurst(begin);
}

void CBatchingLink::BeginBurst(Nanos begin)
{
    // The frames waiting when the link wins the medium, as many as a burst holds; at least one.
    std::int64_t bytes = 0;
    size_t end = m_scheduled;
    while (end < m_frames.size() && m_frames[end].arrival <= begin)
    {
        const std::int64_t more = bytes + m_frames[end].bytes;
        if (end > m_scheduled && (more > m_config.burstBytes || Airtime(more) > m_config.burstTime))
            break;
        bytes = more;
        ++end;
    }
    const Nanos finish = begin + Airtime(bytes);
    for (size_t i = m_scheduled; i < end; ++i)
        m_frames[i].delivery = finish;
    m_scheduled = end;
    m_mediumFreeAt = finish;
    m_nextGap = DrawGap();
    ++m_bursts;
}

Nanos CBatchingLink::NextEvent() const
{
    if (m_frames.empty())
        return -1;
    return m_scheduled > 0 ? m_frames.front().delivery : NextBurstStart();
}

bool CBatchingLink::Release(Nanos now, Nanos* arrival)
{
    if (m_config.kind == BatchKind::Aggregate)
        BeginBurstsUntil(now);
    if (m_scheduled == 0 || m_frames.front().delivery > now)
        return false;
    *arrival = m_frames.front().delivery;
    m_frames.pop_front();
    --m_scheduled;
    return true;
}
