// What the dialog's plots share in drawing: each draws all of its window through a graphics
// context, which stays sharp at any scale, on the screen with the focus frame of a Tab stop,
// or into a bitmap that shows what the window would at that size.
#pragma once

#include <functional>

#include <wx/gdicmn.h>

class wxBitmap;
class wxColour;
class wxGraphicsContext;
class wxString;
class wxWindow;

// Draws the whole of a plot of size pixels.
using PlotRenderer = std::function<void(wxGraphicsContext& gc, wxSize size)>;

// Paints window with render, in a paint event's handler.
void PaintPlot(wxWindow* window, const PlotRenderer& render);
wxBitmap RenderPlotBitmap(wxSize size, const PlotRenderer& render);
// The size text takes in gc's font, whole pixels rounded up.
wxSize TextSize(wxGraphicsContext& gc, const wxString& text);
// The plot's ground: background all over size, and inside area the face in a frame.
void DrawPlotFrame(wxGraphicsContext& gc, wxSize size, const wxRect& area,
                   const wxColour& background, const wxColour& face, const wxColour& frame);
