// What a Wayland compositor needs of the program's windows beyond what the toolkit does.
#pragma once

#include <wx/window.h>

// Takes topLevel off the screen at once, as the first step of closing it. weston hands the
// keyboard to the next window only when the closing animation of a window destroyed while
// shown has ended, and keys pressed until then reach no window: Esc pressed right after an
// About box closed was lost. A window unmapped before it is destroyed has no such animation,
// and the keyboard passes on at once. Does nothing under X11.
void UnmapBeforeClosing(wxWindow* topLevel);
