// What the capacity tests share: the group probe's datagram size, the number of pairs the stop
// rule asks for, tables of cases named after their cases, and options without the size sweep.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/capacity_stop.h"

constexpr int FRAME = 1500; // bytes of a group probe's datagram
inline const int PAIRS_TO_STOP = MinGroupsToStop(2);

// A table of cases whose tests are named after the cases.
template <typename Case> class CaseTable : public ::testing::TestWithParam<Case>
{
};
inline constexpr auto CASE_NAME = [](const auto& info) { return std::string(info.param.name); };

// The options of a run that ends with the groups, for tests that do not look at the sweep.
inline CapacityOptions WithoutSweep()
{
    CapacityOptions options;
    options.sweep = false;
    return options;
}
