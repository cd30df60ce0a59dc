// Every engine test starts from the idle measurement state, whatever the test before it left:
// no samples, no count, neither flag set.
#include <gtest/gtest.h>

#include "engine/estimator.h"

namespace
{
class CFreshMeasurementState : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override
    {
        g_samples.clear();
        g_probeCount = 0;
        g_measuring = false;
        g_smallProbes = false;
    }
};

[[maybe_unused]] const bool g_freshStateListened =
    (::testing::UnitTest::GetInstance()->listeners().Append(new CFreshMeasurementState), true);
} // namespace
