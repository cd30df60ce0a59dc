// The capacity mode: echo requests sent back to back in groups (pairs, or short bulks where a
// pair's spacing is too small to time), one group in flight at a time. A group leaves the
// bottleneck spaced by its rate; the spacing of the replies' kernel receive stamps gives the
// capacity. Cross traffic that slips into a group stretches it, a queue after the bottleneck
// squeezes it; both delay some packet of the group, so the groups with the smallest delay sum
// are the clean ones and only they count. A sweep of single probes of several sizes (minimum
// round trip against size) checks the figure by another route.
//
// The parts, one header each: the arithmetic (capacity_statistics.h), when to stop
// (capacity_stop.h), the run itself (capacity_run.h) and what it shows (capacity_output.h).
// No wx in any of them.
#pragma once

#include "engine/capacity_output.h"
#include "engine/capacity_run.h"
#include "engine/capacity_statistics.h"
#include "engine/capacity_stop.h"
