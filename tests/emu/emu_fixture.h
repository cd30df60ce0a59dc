// What the tests through the emulated link share: the skip when it cannot be made here,
// and a look at what is left behind.
#pragma once

#include <memory>
#include <string>

#include "tests/support/skippable_test.h"
#include "tools/linkemu/emulated_link.h"

using EmulatedLinkTest = SkippableTest<EmulatedLinkSkipReason>;

// An emulated link, with the calling thread in its prober's namespace while it lives: a dialog
// made meanwhile starts its worker there, and so probes from the prober's side.
class CProberSideOfLink : private CNonCopyable
{
public:
    explicit CProberSideOfLink(const LinkSettings& settings);

    // Whether the link is up and the thread inside it; if not, why.
    bool Ok() const { return m_inside && m_inside->Entered(); }
    std::string Error() const;

private:
    CEmulatedLink m_link;
    std::unique_ptr<CEnteredNamespace> m_inside; // once the link is up; left before it stops
};

// The interfaces of this process's namespace, one "name" per line, sorted.
std::string OurInterfaces();

// True when the long forms of the checks are asked for (OSTREL_EMU_LONG=1), as the
// benchmark scripts do; CI runs the short forms.
bool LongForm();
