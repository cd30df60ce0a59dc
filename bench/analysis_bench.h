// The analysis benchmark's tables: the shaping analysis and the available-bandwidth search
// against the tests' path models, many seeds per condition.
#pragma once

void PrintShapingTable(int seeds);
void PrintAvailableTable(int seeds);
