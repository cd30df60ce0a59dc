// Colours that keep the program's own drawings readable on the desktop theme's background,
// light or dark. Internal to the window layer.
#pragma once

#include <wx/colour.h>
#include <wx/image.h>

// The contrast ratio of two colours, from 1 (the same) to 21 (black on white), as the
// accessibility guidelines define it.
double ContrastRatio(const wxColour& a, const wxColour& b);

// The theme's background of dialogs and of lists.
wxColour DialogBackgroundColour();
wxColour ListBackgroundColour();

// Lines and outlines on background: black on a light background, as Win32 draws them; the
// theme's text colour on a dark one, where black would vanish.
wxColour InkColour(const wxColour& background);

// The outline pixels of image (opaque pixels next to a transparent one or to the edge) that
// stand out from background by less than 3:1 take the ink colour for that background.
void KeepOutlineReadable(wxImage& image, const wxColour& background);
