// Fits the controls of a dialog template to a toolkit whose controls may need more room than
// the template gives them (GTK's buttons and combo boxes are taller than Win32's, its up-down
// control is a horizontal pair of buttons).
//
// Each control gets at least the size it needs while the template's arrangement is kept:
// controls that share a row get the row's common height, a control grows to the right and
// evenly up and down, a control pushed into its right or lower neighbour moves that
// neighbour on, and a row that would run past the dialog's right margin takes the room back
// from a stretchable control of the row (a combo box or a list) down to that control's own
// minimum. Only then does the dialog grow. Pure geometry, in pixels.
#pragma once

#include <vector>

#include "platform/mfc/types.h"

struct LayoutItem
{
    CRect rect;               // as the template places it, converted to pixels
    CSize minimum;            // what the control needs at least; 0 where anything will do
    bool stretchable = false; // may give up width above minimum.cx to make room in its row
    bool encloses = false;    // a frame around the controls the template places inside it
    bool fillsHeight = false; // takes (a share of) the height a resized dialog gains
    // A filler's least height: down to it the filler gives up height when the dialog must be
    // lower than its fitted layout (a screen too low for it). 0: as tall as fitted.
    int leastHeight = 0;
};

struct DialogLayout
{
    std::vector<CRect> rects; // one per item, in the order given
    CSize client;             // the dialog's client area
};

DialogLayout FitDialogLayout(const std::vector<LayoutItem>& items, CSize templateClient);

// The smallest client size of a resizable dialog: the fitted one, less the height its fillers
// can give up down to their least heights (the least of what each column of fillers can give).
CSize SmallestDialogClient(const std::vector<LayoutItem>& items, const DialogLayout& fitted);

// The layout of a resizable dialog at client size client, from its fitted layout: stretchable
// controls take the width gained, controls that fill the height take the height gained
// (fillers stacked above each other share it evenly) or give up the height lost (each in
// proportion to what it can give, down to SmallestDialogClient), controls in the right half
// keep their distance to the right edge and controls below a filling control move with the
// bottom edge of the lowest one above them; the rest keep their places against the top and
// left edges.
DialogLayout ResizeDialogLayout(const std::vector<LayoutItem>& items, const DialogLayout& fitted,
                                CSize client);
