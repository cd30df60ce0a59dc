// Names of parameterised test cases: every case table here gives each case a `name`.
#pragma once

#include <string>

#include <gtest/gtest.h>

// The case's name as the test's name, for INSTANTIATE_TEST_SUITE_P.
template <class Case> std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}
