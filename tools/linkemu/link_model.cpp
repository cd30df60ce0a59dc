#include "tools/linkemu/link_model.h"

#include <algorithm>
#include <cmath>

CBottleneck::CBottleneck(const DirectionConfig& config, Nanos start, std::uint64_t seed)
    : m_config(config), m_busyUntil(start), m_lastDelivery(start), m_random(seed)
{
    if (m_config.crossKbps > 0 && m_config.crossPacketBytes > 0)
        m_nextCross = start + NextCrossGap();
}

Nanos CBottleneck::SerializationTime(int bytes) const
{
    // bytes * 8 bit / (rate * 1000 bit/s), in nanoseconds.
    return static_cast<Nanos>(std::llround(bytes * 8.0 * 1e6 / m_config.rateKbps));
}

Nanos CBottleneck::NextCrossGap()
{
    const double meanGap = m_config.crossPacketBytes * 8.0 * 1e6 / m_config.crossKbps;
    std::exponential_distribution<double> gap(1.0 / meanGap);
    // At least one nanosecond, so that time always moves on.
    return std::max<Nanos>(1, static_cast<Nanos>(gap(m_random)));
}

void CBottleneck::RunCrossTrafficUntil(Nanos now)
{
    if (m_nextCross < 0)
        return;
    while (m_nextCross <= now)
    {
        const Nanos arrival = m_nextCross;
        if (m_busyUntil - arrival > m_config.queueLimit)
        {
            ++m_stats.crossDropped;
        }
        else
        {
            m_busyUntil =
                std::max(arrival, m_busyUntil) + SerializationTime(m_config.crossPacketBytes);
            ++m_stats.crossPackets;
        }
        m_nextCross = arrival + NextCrossGap();
    }
}

Nanos CBottleneck::Admit(Nanos now, int bytes)
{
    RunCrossTrafficUntil(now);
    if (m_busyUntil - now > m_config.queueLimit)
    {
        ++m_stats.dropped;
        return -1;
    }
    const Nanos departure = std::max(now, m_busyUntil) + SerializationTime(bytes);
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
    Nanos arrival = now;
    for (CBottleneck& link : m_links)
    {
        arrival = link.Admit(arrival, bytes);
        if (arrival < 0)
            return -1;
    }
    return arrival;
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
        total.crossDropped += link.Stats().crossDropped;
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
