// When the link emulator kept up with a link: its packets left late against its model by no
// more than these shares of a full frame's time at the link's rate, on average and for 99 %
// of them. Beyond, the spacing of back-to-back packets carries the emulator's error more than
// the link's. The emulator reports it per direction; the benchmarks read it from its figures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

constexpr double KEPT_UP_MEAN_SHARE = 0.05;
constexpr double KEPT_UP_P99_SHARE = 0.25;
constexpr int FULL_FRAME_BYTES = 1500;

// The time a full frame takes at kbps, in microseconds.
inline double FullFrameMicros(double kbps)
{
    return FULL_FRAME_BYTES * 8 * 1000.0 / kbps;
}

// Whether packets that left meanMicros late on average, and 99 % of them within p99Micros,
// kept the pace of a link of kbps.
inline bool KeptUpWith(double kbps, double meanMicros, double p99Micros)
{
    const double frameMicros = FullFrameMicros(kbps);
    return meanMicros <= KEPT_UP_MEAN_SHARE * frameMicros &&
           p99Micros <= KEPT_UP_P99_SHARE * frameMicros;
}

// The verdict on a direction that carried no packets: nothing shows whether it kept up.
constexpr int NO_VERDICT = -1;

// How late the emulator handed a direction's packets to the kernel against its model.
class CLateness
{
public:
    void Note(std::int64_t lateNanos)
    {
        const std::int64_t late = std::max<std::int64_t>(0, lateNanos);
        m_sum += late;
        m_max = std::max(m_max, late);
        ++m_count;
        ++m_perMicro[static_cast<size_t>(std::min<std::int64_t>(BUCKETS - 1, late / 1000))];
    }

    std::uint64_t Count() const { return m_count; }
    long long MeanMicros() const
    {
        return m_count == 0
                   ? 0
                   : static_cast<long long>(m_sum / static_cast<std::int64_t>(m_count) / 1000);
    }
    long long MaxMicros() const { return static_cast<long long>(m_max / 1000); }

    // The lateness in whole microseconds that share of the packets did not exceed; 0 without
    // packets (none was late).
    long long PercentileMicros(double share) const
    {
        const double wanted = share * static_cast<double>(m_count);
        std::uint64_t seen = 0;
        for (size_t micros = 0; m_count > 0 && micros < m_perMicro.size(); ++micros)
        {
            seen += m_perMicro[micros];
            if (seen > 0 && static_cast<double>(seen) >= wanted)
                return static_cast<long long>(micros);
        }
        return m_count == 0 ? 0 : BUCKETS - 1;
    }

    // 1 if the packets kept the pace of a link of kbps, 0 if not, NO_VERDICT without packets.
    int KeptUpVerdict(double kbps) const
    {
        if (m_count == 0)
            return NO_VERDICT;
        return KeptUpWith(kbps, static_cast<double>(m_sum) / static_cast<double>(m_count) / 1000,
                          static_cast<double>(PercentileMicros(0.99)))
                   ? 1
                   : 0;
    }

private:
    // Counted per microsecond up to this, for the percentiles.
    static constexpr int BUCKETS = 10000;

    std::int64_t m_sum = 0;
    std::int64_t m_max = 0;
    std::uint64_t m_count = 0;
    std::vector<std::uint64_t> m_perMicro = std::vector<std::uint64_t>(BUCKETS);
};
