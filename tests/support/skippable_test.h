// Base of the tests that need something this machine may lack (root, namespaces, an emulated
// link): they skip, saying why, instead of failing.
#pragma once

#include <string>

#include <gtest/gtest.h>

// SkipReason() says why the tests cannot run here, or "" when they can.
template <const std::string& (*SkipReason)()> class SkippableTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!SkipReason().empty())
            GTEST_SKIP() << SkipReason();
    }
};
