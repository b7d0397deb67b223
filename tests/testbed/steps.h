// SPDX-License-Identifier: MIT
// A test's set-up in steps, and the one place that says how it stops: a
// step that skipped the test or failed fatally ends the set-up there.
// GoogleTest ends only the function an assertion is in; every later step
// would otherwise run on a half-made bed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>

namespace zelk::test
{

// Runs each step in turn until one skips the test or fails fatally.
// Returns whether every step ran to its end.
inline bool run_steps(std::initializer_list<std::function<void()>> steps)
{
    for (const std::function<void()>& step : steps) {
        step();
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
            return false;
    }
    return true;
}

} // namespace zelk::test
