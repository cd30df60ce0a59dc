#include "ui/plot_paint.h"

#include <cmath>
#include <memory>

#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/renderer.h>
#include <wx/window.h>

void PaintPlot(wxWindow* window, const PlotRenderer& render)
{
    wxPaintDC dc(window);
    {
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
        if (gc)
            render(*gc, window->GetClientSize());
    }
    // A Tab stop like the controls around it, which show where the keyboard is.
    if (window->HasFocus())
        wxRendererNative::Get().DrawFocusRect(window, dc, wxRect(window->GetClientSize()));
}

wxBitmap RenderPlotBitmap(wxSize size, const PlotRenderer& render)
{
    wxBitmap bitmap(size, 24);
    {
        wxMemoryDC dc(bitmap);
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
        render(*gc, size);
    }
    return bitmap;
}

void DrawPlotFrame(wxGraphicsContext& gc, wxSize size, const wxRect& area,
                   const wxColour& background, const wxColour& face, const wxColour& frame)
{
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(background));
    gc.DrawRectangle(0, 0, size.x, size.y);
    gc.SetBrush(wxBrush(face));
    // On the pixel grid: a frame line 1 pixel wide around the face.
    gc.SetPen(wxPen(frame, 1));
    gc.DrawRectangle(area.x - 0.5, area.y - 0.5, area.width + 1, area.height + 1);
}

wxSize TextSize(wxGraphicsContext& gc, const wxString& text)
{
    double width = 0;
    double height = 0;
    gc.GetTextExtent(text, &width, &height);
    return wxSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}
