// Messages from the probe worker to its window, and the status icon indices of status lines.
#pragma once

#include "platform/window_messages.h"

// wParam: status icon index; lParam: a DupString block with one line of text, owned by the
// receiver once posted.
constexpr UINT WM_PING_STATUS = 0x0500;
// wParam: 0; lParam: 1 if the run got through its probe loop, 0 if it ended before.
constexpr UINT WM_PING_DONE = 0x0501;

// wParam, lParam: 0. The capacity phase after the runs has ended and its lines are posted.
constexpr UINT WM_CAPACITY_DONE = 0x0502;
// wParam, lParam: 0. The load phase after the capacity phase has ended and its lines are posted.
constexpr UINT WM_LOAD_DONE = 0x0503;

enum StatusIcon
{
    ICON_ERROR = 0,
    ICON_PINGING = 1,
    ICON_REPLY = 2,
    ICON_TIMEOUT = 3,
    ICON_SEPARATOR = 4,
    ICON_RESULT = 5,
    // The path capacity line that follows the result line.
    ICON_CAPACITY = 6,
    // A path capacity too unsteady to state as one figure.
    ICON_UNSTEADY = 7,
};
