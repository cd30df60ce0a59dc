#include "engine/capacity_result.h"

#include <algorithm>
#include <numeric>

int CapacityRunResult::Answered() const
{
    return static_cast<int>(std::count_if(probes.begin(), probes.end(),
                                          [](const ModeProbe& probe) { return probe.answered; }));
}

int CapacityRunResult::Duplicates() const
{
    return std::accumulate(probes.begin(), probes.end(), 0,
                           [](int sum, const ModeProbe& probe) { return sum + probe.duplicates; });
}
