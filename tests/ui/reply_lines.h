// The status list tests' common start: a main dialog of the test's own, shown modally, whose
// list already holds a number of reply lines.
#pragma once

#include <functional>

#include "tests/ui/ui_harness.h"

using ListScenario = std::function<void(CProbeDlgView& dlg, wxListCtrl* list)>;

// Runs a new main dialog with RunModal; inside its modal loop posts reply lines 1 to lineCount
// (PostLines), then runs scenario with the dialog and its status list.
inline void RunWithReplyLines(int lineCount, const ListScenario& scenario)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 PostLines(dlg, 1, lineCount);
                 scenario(dlg, dlg.List());
             });
}
