// What a stated capacity claims, read from the capacity mode's JSON or from the size difference
// of a 5-probe measurement, and whether it holds the true rate: the capacity
// benchmark's interval coverage. A fault here would make its coverage figures wrong.
#pragma once

#include "bench/bench_support.h"
#include "tests/support/json_reader.h"

enum class Claim
{
    NoFigure,
    Figure,   // kbps, within lowKbps to highKbps (both 0 when it states no interval)
    Unsteady, // between lowKbps and highKbps
    Above,    // above lowKbps
};

// In kbit/s.
struct Statement
{
    Claim claim = Claim::NoFigure;
    double kbps = 0; // 0 for any claim but a figure
    double lowKbps = 0;
    double highKbps = 0;
};

// The number object[name] holds, or otherwise where it holds none.
double JsonNumberOr(const JsonValue& object, const char* name, double otherwise);

// The claim of the JSON's capacity member. Where it names its claim ("figure", "unsteady",
// "above"; anything else is no figure) and its ends (low_bits_per_second,
// high_bits_per_second), they are taken as written; else the interval is bits_per_second ±
// interval_percent, and a figure without a percentage states no interval. null: no figure.
Statement StatementOf(const JsonValue& capacity);
// The claim of a measurement's size difference: a figure with its interval (none where its
// spread is unknown), "above N" or none.
Statement StatementOf(const ToolMeasurement& measurement);

// Whether the claim holds truthKbps: a figure's or an unsteady range's interval by its ends,
// a lower bound when the truth lies above it; no figure never.
bool Covers(const Statement& said, double truthKbps);
// Whether the claim is a figure within share (0.05: 5 %) of truthKbps.
bool WithinShare(const Statement& said, double truthKbps, double share);
