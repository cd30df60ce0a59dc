// Colours that keep the program's own drawings readable on the desktop theme's background,
// light or dark: the indicator's track, the status images and the dialogs' icons.
#pragma once

#include <wx/colour.h>
#include <wx/image.h>

#include "platform/mfc/afxwin.h"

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

// The ink for lines drawn on window's background.
COLORREF InkColourOn(const CWnd& window);

// Recolours the outlines of every image in images, as KeepOutlineReadable does one image.
void KeepImagesReadable(CImageList& images, const wxColour& background);

// Draws the static icons of dialog (made from template templateId) again with outlines in the
// ink for the dialog's background: black, unless the theme is dark.
void KeepDialogIconsReadable(CWnd& dialog, UINT templateId);
