// What every JSON document shares (engine/report_json).
#include <gtest/gtest.h>

#include <cmath>

#include "engine/report_json.h"

namespace
{
// JSON has no word for a figure that is not finite: such a figure is written as null.
TEST(ReportJson, NonFiniteFiguresBecomeNull)
{
    const Json figure = CapacityFigure(std::nan(""), HUGE_VAL, "packet_pairs");
    EXPECT_TRUE(figure["bits_per_second"].is_null());
    EXPECT_TRUE(figure["interval_percent"].is_null());
    EXPECT_EQ(JsonText(CapacityFigure(1.5, 2, "packet_pairs")),
              R"({"bits_per_second":1500.0,"interval_percent":2.0,"method":"packet_pairs"})");
}
} // namespace
