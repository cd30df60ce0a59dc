// The name a parameterized test takes from its case: the case's own name field.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

template <class Case> std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

// gtest prints a case (in the test list and beside a failure) as its name field once the
// namespace that holds the case's type takes this in: `using case_printing::operator<<;`.
namespace case_printing
{
template <class Case> auto operator<<(std::ostream& out, const Case& c) -> decltype(out << c.name)
{
    return out << c.name;
}
} // namespace case_printing
