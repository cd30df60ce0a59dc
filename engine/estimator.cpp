#include "engine/estimator.h"

namespace
{
// A run that ended early leaves fewer samples than probes; what is missing counts as lost.
std::int32_t* SampleAt(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= g_samples.size())
        return nullptr;
    return &g_samples[static_cast<size_t>(index)];
}

bool IsLost(const std::int32_t* sample)
{
    return sample == nullptr || *sample < 0;
}
} // namespace

void EstimateBandwidth(HWND window, CMeasurementLog& log)
{
    const int count = g_probeCount;
    std::int64_t sumSmall = 0;
    std::int64_t sumLarge = 0;
    int valid = count;

    for (int i = 0; i < count; ++i)
    {
        std::int32_t* small = SampleAt(i);
        std::int32_t* large = SampleAt(i + count);
        if (IsLost(small) || IsLost(large))
        {
            // A lost probe in either run removes the whole pair.
            if (small)
                *small = 0;
            if (large)
                *large = 0;
            --valid;
            continue;
        }
        sumSmall += *small;
        sumLarge += *large;
    }

    // Large probes that were not slower in total than the small ones give no measurement.
    BandwidthFigure bandwidth;
    bandwidth.pairs = valid > 0 ? valid : 0;
    if (valid > 0 && sumLarge > sumSmall)
    {
        bandwidth.measured = true;
        bandwidth.kbps = static_cast<int>(std::int64_t(valid) * 8000 / (sumLarge - sumSmall));
    }
    const MeasurementReport before = log.Snapshot();
    if (bandwidth.measured)
        bandwidth.tickArtefact = IsTickArtefact(before.probes, count, sumLarge - sumSmall);
    log.SetResult(bandwidth, EstimateCapacity(count, before.PreciseSamples()));
    const MeasurementReport report = log.Snapshot();
    // The event SetResult added: the result line.
    PostStatusLine(window, StatusIconOf(report, report.events.back()),
                   StatusText(report, report.events.back()).c_str());
    g_samples.clear();
}
