#include "engine/estimator.h"

#include "engine/PING.h"
#include "engine/ping_thread.h"

std::vector<std::int32_t> g_samples;
std::vector<PreciseSample> g_preciseSamples;
int g_probeCount = 0;
bool g_measuring = false;
bool g_smallProbes = false;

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

void StartMeasurement(CPingThread& worker, int count, const CString& host, HWND window)
{
    g_samples.clear();
    g_preciseSamples.clear();
    g_probeCount = count;
    g_smallProbes = true;
    g_measuring = true;
    worker.Request(count, host, window);
    worker.Request(count, host, window);
}

bool TakeRunCompletion()
{
    // g_measuring is set between the start and the first completion: a clear flag means the
    // measurement's second run has ended.
    const bool second = !g_measuring;
    g_measuring = false;
    return second;
}

void EstimateBandwidth(HWND window)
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
    CString line;
    StatusIcon icon = ICON_ERROR;
    if (valid <= 0 || sumLarge <= sumSmall)
    {
        line = "Cannot measure available bandwidth";
    }
    else
    {
        const std::int64_t bandwidth = std::int64_t(valid) * 8000 / (sumLarge - sumSmall);
        line.Format("Available bandwidth is: %d kbit/s", static_cast<int>(bandwidth));
        icon = ICON_RESULT;
    }
    PostStatusLine(window, icon, line);
    PostCapacityLine(window);
    g_samples.clear();
    g_preciseSamples.clear();
}
