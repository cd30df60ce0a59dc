#include "bench/capacity_claims.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr double BITS_PER_KBIT = 1000;

// The ends of kbps ± percent.
void SetInterval(double percent, Statement* said)
{
    said->lowKbps = said->kbps * (1 - percent / 100);
    said->highKbps = said->kbps * (1 + percent / 100);
}

Claim ClaimNamed(const std::string& name)
{
    if (name == "figure")
        return Claim::Figure;
    if (name == "unsteady")
        return Claim::Unsteady;
    if (name == "lower_bound")
        return Claim::Above;
    return Claim::NoFigure;
}
} // namespace

double JsonNumberOr(const JsonValue& object, const char* name, double otherwise)
{
    return object.kind == JsonValue::Object && object.Has(name) &&
                   object[name].kind == JsonValue::Number
               ? object[name].number
               : otherwise;
}

Statement StatementOf(const JsonValue& capacity)
{
    Statement said;
    if (capacity.kind != JsonValue::Object)
        return said;
    said.kbps = JsonNumberOr(capacity, "bits_per_second", 0) / BITS_PER_KBIT;
    said.claim = said.kbps > 0 ? Claim::Figure : Claim::NoFigure;
    const double percent = JsonNumberOr(capacity, "interval_percent", -1);
    if (percent >= 0)
        SetInterval(percent, &said);
    if (capacity.Has("claim") && capacity["claim"].kind == JsonValue::String)
    {
        said.claim = ClaimNamed(capacity["claim"].text);
        said.lowKbps = JsonNumberOr(capacity, "low_bits_per_second", said.lowKbps * BITS_PER_KBIT) /
                       BITS_PER_KBIT;
        said.highKbps =
            JsonNumberOr(capacity, "high_bits_per_second", said.highKbps * BITS_PER_KBIT) /
            BITS_PER_KBIT;
    }
    if (said.claim != Claim::Figure)
        said.kbps = 0;
    return said;
}

Statement StatementOf(const ToolMeasurement& measurement)
{
    Statement said;
    const CapacityEstimate& sizes = measurement.sizes;
    switch (sizes.kind)
    {
    case CapacityEstimate::Measured:
        said.claim = Claim::Figure;
        said.kbps = sizes.kbps;
        if (sizes.spreadPercent >= 0)
            SetInterval(sizes.spreadPercent, &said);
        break;
    case CapacityEstimate::LowerBound:
        said.claim = Claim::Above;
        said.lowKbps = sizes.kbps;
        break;
    case CapacityEstimate::NothingMeasured:
        break;
    }
    return said;
}

bool Covers(const Statement& said, double truthKbps)
{
    switch (said.claim)
    {
    case Claim::Figure:
    case Claim::Unsteady:
        return said.highKbps > 0 && said.lowKbps <= truthKbps && truthKbps <= said.highKbps;
    case Claim::Above:
        return truthKbps > said.lowKbps;
    case Claim::NoFigure:
        break;
    }
    return false;
}

bool WithinShare(const Statement& said, double truthKbps, double share)
{
    return said.claim == Claim::Figure && std::fabs(said.kbps / truthKbps - 1) <= share;
}
