// The name a parameterized test takes from its case: the case's own name field.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <class Case> std::string CaseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}
