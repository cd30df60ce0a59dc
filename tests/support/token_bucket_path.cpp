#include "tests/support/token_bucket_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
constexpr double BITS_PER_BYTE = 8;
constexpr double MICROS_PER_SECOND = 1e6;
constexpr int CROSS_PACKET_BYTES = 1500;
constexpr double NEVER = std::numeric_limits<double>::infinity();
// Kernel stamps: a couple of microseconds either way.
constexpr double STAMP_NOISE_MICROS = 2;

double SerialiseMicros(int bytes, double bitsPerSecond)
{
    return bytes * BITS_PER_BYTE / bitsPerSecond * MICROS_PER_SECOND;
}

double BytesIn(double micros, double bitsPerSecond)
{
    return micros / MICROS_PER_SECOND * bitsPerSecond / BITS_PER_BYTE;
}
} // namespace

CTokenBucketPath::CTokenBucketPath(const TokenBucketPathConfig& config, std::uint64_t seed)
    : m_config(config), m_random(seed), m_truth(config.buckets.size())
{
    for (const TokenBucket& bucket : config.buckets)
        m_tokens.push_back(bucket.bucketBytes);
    if (m_config.lineQueueBytes <= 0)
        m_config.lineQueueBytes = BytesIn(50000, config.lineBitsPerSecond);
    if (m_config.shaperQueueBytes <= 0 && !config.buckets.empty())
    {
        double lowest = config.buckets.front().rateBitsPerSecond;
        for (const TokenBucket& bucket : config.buckets)
            lowest = std::min(lowest, bucket.rateBitsPerSecond);
        m_config.shaperQueueBytes = std::max(3.0 * config.datagramBytes, BytesIn(100000, lowest));
    }
    m_nextCross = config.crossBitsPerSecond > 0 ? NextCrossGap() : NEVER;
    if (config.onOffMicros > 0)
        m_crossSwitch = std::exponential_distribution<double>(1 / config.onOffMicros)(m_random);
    else
        m_crossSwitch = NEVER;
    m_replyTokens = std::max(1.0, config.replyLimitPerSecond / 10);
}

TokenBucketPathConfig LinePacedPath(double lineBitsPerSecond, std::vector<TokenBucket> buckets,
                                    bool policer)
{
    TokenBucketPathConfig config;
    config.lineBitsPerSecond = lineBitsPerSecond;
    config.buckets = std::move(buckets);
    config.policer = policer;
    config.sendGapMicros = config.datagramBytes * 8 / config.lineBitsPerSecond * 1e6;
    return config;
}

double CTokenBucketPath::NextCrossGap()
{
    const double rate = m_config.crossBitsPerSecond * (m_config.onOffMicros > 0 ? 2 : 1);
    const double meanGap = SerialiseMicros(CROSS_PACKET_BYTES, rate);
    return std::exponential_distribution<double>(1 / meanGap)(m_random);
}

void CTokenBucketPath::ServeCrossUntil(double micros)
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
        double leave = 0;
        if (CrossLine(m_nextCross, CROSS_PACKET_BYTES, &leave))
            CrossBuckets(leave, CROSS_PACKET_BYTES, &leave);
        m_nextCross += NextCrossGap();
    }
}

bool CTokenBucketPath::CrossLine(double arrival, int bytes, double* leave)
{
    const double waiting = std::max(0.0, m_lineFree - arrival);
    if (BytesIn(waiting, m_config.lineBitsPerSecond) + bytes > m_config.lineQueueBytes)
        return false;
    m_lineFree = std::max(arrival, m_lineFree) + SerialiseMicros(bytes, m_config.lineBitsPerSecond);
    *leave = m_lineFree;
    return true;
}

bool CTokenBucketPath::CrossBuckets(double arrival, int bytes, double* leave)
{
    if (m_config.buckets.empty())
    {
        *leave = arrival;
        return true;
    }
    return m_config.policer ? Police(arrival, bytes, leave) : Shape(arrival, bytes, leave);
}

void CTokenBucketPath::Refill(double micros)
{
    if (micros <= m_tokensAt)
        return;
    for (size_t i = 0; i < m_tokens.size(); ++i)
        m_tokens[i] = std::min(
            m_config.buckets[i].bucketBytes,
            m_tokens[i] + BytesIn(micros - m_tokensAt, m_config.buckets[i].rateBitsPerSecond));
    m_tokensAt = micros;
}

void CTokenBucketPath::MarkDry(size_t bucket, double micros)
{
    if (m_truth[bucket].ranDry)
        return;
    m_truth[bucket].ranDry = true;
    m_truth[bucket].dryMicros = micros;
    m_truth[bucket].oursPassedBytes = OursPassedBefore(micros);
}

bool CTokenBucketPath::Police(double arrival, int bytes, double* leave)
{
    Refill(arrival);
    bool conforms = true;
    for (size_t i = 0; i < m_tokens.size(); ++i)
        if (m_tokens[i] < bytes)
        {
            conforms = false;
            MarkDry(i, arrival);
        }
    if (!conforms)
        return false;
    for (double& tokens : m_tokens)
        tokens -= bytes;
    *leave = arrival;
    return true;
}

bool CTokenBucketPath::Shape(double arrival, int bytes, double* leave)
{
    double backlog = 0;
    for (const auto& queued : m_queued)
        backlog += queued.first > arrival ? queued.second : 0;
    m_queued.erase(std::remove_if(m_queued.begin(), m_queued.end(),
                                  [arrival](const auto& queued)
                                  { return queued.first <= arrival; }),
                   m_queued.end());
    if (backlog + bytes > m_config.shaperQueueBytes)
        return false;
    const double start = std::max(arrival, m_shaperFree);
    Refill(start);
    double wait = 0;
    for (size_t i = 0; i < m_tokens.size(); ++i)
        if (m_tokens[i] < bytes)
        {
            MarkDry(i, start);
            const double missing = bytes - m_tokens[i];
            wait = std::max(wait, missing * BITS_PER_BYTE / m_config.buckets[i].rateBitsPerSecond *
                                      MICROS_PER_SECOND);
        }
    *leave = start + wait;
    Refill(*leave);
    for (double& tokens : m_tokens)
        tokens -= bytes;
    // The shaper's own output runs at the line's rate.
    m_shaperFree = *leave + SerialiseMicros(bytes, m_config.lineBitsPerSecond);
    m_queued.emplace_back(*leave, bytes);
    return true;
}

bool CTokenBucketPath::ReplyAllowed(double micros)
{
    const double limit = m_config.replyLimitPerSecond;
    if (limit <= 0)
        return true;
    const double bucket = std::max(1.0, limit / 10);
    m_replyTokens =
        std::min(bucket, m_replyTokens + limit * (micros - m_replyTokensAt) / MICROS_PER_SECOND);
    m_replyTokensAt = micros;
    if (m_replyTokens < 1)
        return false;
    m_replyTokens -= 1;
    return true;
}

ModelEcho CTokenBucketPath::SendNext()
{
    return SendNext(m_config.datagramBytes, m_config.sendGapMicros);
}

ModelEcho CTokenBucketPath::SendNext(int datagramBytes, double gapMicros)
{
    const double send = m_nextSend;
    m_nextSend += gapMicros;
    ServeCrossUntil(send);
    ModelEcho echo;
    echo.sendMicros = std::llround(send);
    echo.datagramBytes = datagramBytes;
    double leave = 0;
    if (!CrossLine(send, datagramBytes, &leave) || !CrossBuckets(leave, datagramBytes, &leave))
        return echo;
    const double before = m_passes.empty() ? 0 : m_passes.back().second;
    m_passes.emplace_back(leave, before + datagramBytes);
    const double atHost = leave + m_config.baseRoundTripMicros / 2;
    if (!ReplyAllowed(atHost))
        return echo;
    std::uniform_real_distribution<double> jitter(0, m_config.replyJitterMicros);
    std::uniform_real_distribution<double> noise(-STAMP_NOISE_MICROS, STAMP_NOISE_MICROS);
    echo.answered = true;
    echo.replyMicros = std::llround(atHost + m_config.baseRoundTripMicros / 2 + jitter(m_random) +
                                    noise(m_random));
    return echo;
}

ModelEcho CTokenBucketPath::SendAt(double micros, int datagramBytes)
{
    m_nextSend = std::max(m_nextSend, micros);
    return SendNext(datagramBytes, 0);
}

double CTokenBucketPath::OursPassedBefore(double micros) const
{
    const auto after = std::lower_bound(m_passes.begin(), m_passes.end(), micros,
                                        [](const std::pair<double, double>& pass, double at)
                                        { return pass.first < at; });
    return after == m_passes.begin() ? 0 : std::prev(after)->second;
}

double CTokenBucketPath::OursPassedRate(double fromMicros, double toMicros) const
{
    const double bytes = OursPassedBefore(toMicros) - OursPassedBefore(fromMicros);
    return bytes * BITS_PER_BYTE / (toMicros - fromMicros) * MICROS_PER_SECOND;
}
