// What the tests through the emulated link share: the skip when it cannot be made here,
// and a look at what is left behind.
#pragma once

#include <string>

#include "tests/support/skippable_test.h"
#include "tools/linkemu/emulated_link.h"

using EmulatedLinkTest = SkippableTest<EmulatedLinkSkipReason>;

// The interfaces of this process's namespace, one "name" per line, sorted.
std::string OurInterfaces();

// True when the long forms of the checks are asked for (OSTREL_EMU_LONG=1), as the
// benchmark scripts do; CI runs the short forms.
bool LongForm();
