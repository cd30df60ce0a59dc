#include "tests/support/queue_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
constexpr double BITS_PER_BYTE = 8;
constexpr double MICROS_PER_SECOND = 1e6;
constexpr int CROSS_PACKET_BYTES = 1500;
constexpr double NEVER = std::numeric_limits<double>::infinity();

double SerialiseMicros(int bytes, double bitsPerSecond)
{
    return bytes * BITS_PER_BYTE / bitsPerSecond * MICROS_PER_SECOND;
}
} // namespace

CQueuePath::CQueuePath(const QueuePathConfig& config, std::uint64_t seed)
    : m_config(config), m_random(seed)
{
    if (m_config.queueBytes <= 0)
        m_config.queueBytes = config.linkBitsPerSecond / BITS_PER_BYTE * 0.05;
    if (m_config.returnBitsPerSecond <= 0)
        m_config.returnBitsPerSecond = config.linkBitsPerSecond;
    m_nextCross = config.crossBitsPerSecond > 0 ? NextCrossGap() : NEVER;
    m_crossSwitch = config.crossKind == CrossKind::OnOff
                        ? std::exponential_distribution<double>(1 / config.onOffMicros)(m_random)
                        : NEVER;
}

double CQueuePath::NextCrossGap()
{
    const bool onOff = m_config.crossKind == CrossKind::OnOff;
    const double meanGap =
        SerialiseMicros(CROSS_PACKET_BYTES, m_config.crossBitsPerSecond * (onOff ? 2 : 1));
    if (m_config.crossKind == CrossKind::Constant)
        return meanGap;
    return std::exponential_distribution<double>(1 / meanGap)(m_random);
}

void CQueuePath::CrossUntil(double micros)
{
    while (m_nextCross < micros)
    {
        if (m_nextCross >= m_crossSwitch)
        {
            const double switchedAt = m_crossSwitch;
            m_crossOn = !m_crossOn;
            m_crossSwitch +=
                std::exponential_distribution<double>(1 / m_config.onOffMicros)(m_random);
            m_nextCross = m_crossOn ? switchedAt + NextCrossGap() : m_crossSwitch;
            continue;
        }
        const double backlogBytes = std::max(0.0, m_linkFree - m_nextCross) *
                                    m_config.linkBitsPerSecond / BITS_PER_BYTE / MICROS_PER_SECOND;
        if (backlogBytes + CROSS_PACKET_BYTES <= m_config.queueBytes)
            m_linkFree = std::max(m_linkFree, m_nextCross) +
                         SerialiseMicros(CROSS_PACKET_BYTES, m_config.linkBitsPerSecond);
        m_nextCross += NextCrossGap();
    }
}

std::vector<ModelTrainProbe> CQueuePath::SendTrain(int count, int datagramBytes,
                                                   double rateBitsPerSecond, double gapMicros)
{
    std::vector<ModelTrainProbe> train;
    const double spacing = SerialiseMicros(datagramBytes, rateBitsPerSecond);
    std::uniform_real_distribution<double> jitter(0, m_config.replyJitterMicros);
    m_now += gapMicros;
    for (int i = 0; i < count; ++i, m_now += spacing)
    {
        CrossUntil(m_now);
        ModelTrainProbe probe;
        probe.sendMicros = std::llround(m_now);
        const double backlogBytes = std::max(0.0, m_linkFree - m_now) * m_config.linkBitsPerSecond /
                                    BITS_PER_BYTE / MICROS_PER_SECOND;
        if (backlogBytes + datagramBytes <= m_config.queueBytes)
        {
            m_linkFree = std::max(m_linkFree, m_now) +
                         SerialiseMicros(datagramBytes, m_config.linkBitsPerSecond);
            const double atHost = m_linkFree + m_config.baseRoundTripMicros / 2;
            m_returnFree = std::max(m_returnFree, atHost) +
                           SerialiseMicros(datagramBytes, m_config.returnBitsPerSecond);
            const double reply = m_returnFree + m_config.baseRoundTripMicros / 2 + jitter(m_random);
            probe.roundTripMicros = std::llround(reply - m_now);
        }
        train.push_back(probe);
    }
    m_now -= spacing;
    return train;
}
