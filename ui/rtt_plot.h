// The round-trip plot under the status list: each probe's round trip on a scale in
// milliseconds, small and large probes as two series in colours taken from the desktop theme,
// named by their sizes, probes without a reply as crosses in a lane at the top, a row for each
// size. Hovering a point shows its value. It grows with the window and draws through a
// graphics context, so it stays sharp at any scale. Everything it shows comes from the
// measurement report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/gdicmn.h>
#include <wx/geometry.h>

#include "engine/PING.h"
#include "engine/measurement_report.h"
#include "platform/mfc/afxwin.h"

class wxBitmap;
class wxFocusEvent;
class wxGraphicsContext;
class wxMouseEvent;
class wxPaintEvent;

// One probe as the plot shows it.
struct PlotPoint
{
    bool small = true;
    int index = 0; // 0-based within its run
    bool answered = false;
    double micros = 0;      // the round trip, when answered
    bool fromTicks = false; // no microsecond time: the millisecond count times 1000
};

// The probes of report in sending order.
std::vector<PlotPoint> PlotPointsOf(const MeasurementReport& report);

// The plot's colours around it on background (the dialog's): inside its frame the lists'
// face, the two series from the theme's selection colour and its opposite hue, each at least
// 3:1 against the face, and the frame and text.
struct PlotColours
{
    wxColour background; // around the plot, the dialog's
    wxColour face;       // inside the frame, the lists'
    wxColour frame;
    wxColour text;
    wxColour small;
    wxColour large;
};
PlotColours ThemePlotColours(const wxColour& background);

// The round number above value: 1, 2 or 5 times a power of ten, for the top of a scale.
double NiceAbove(double value);

// The round trip at the top of the scale for points: 1, 2 or 5 times a power of ten, above
// every answered point (1000 µs when there is none).
double ScaleTopMicros(const std::vector<PlotPoint>& points);
// The scale's label of value, in the milliseconds its title names whatever the scale's top:
// "0", "0.5", "20". One unit keeps the scale readable while a measurement raises its top.
std::string AxisText(double micros);

// Where the plot puts its parts in a window of size pixels whose text is textHeight tall.
class CPlotGeometry
{
public:
    // markerRadius: a marker's half width where the probes leave room for it.
    CPlotGeometry(const std::vector<PlotPoint>& points, int probesPerSize, wxSize size,
                  int textHeight, int labelWidth, double markerRadius);

    // Inside the frame: at its top a lane with a row of crosses for the unanswered probes of
    // each size, under it the round trips.
    wxRect Area() const { return m_area; }
    // Where the round trips start, under the lane of the unanswered probes.
    int ValuesTop() const { return m_area.y + m_lossLane; }
    // A marker's half width: as asked, or less where the probes stand closer, so that
    // neighbours never touch.
    double MarkerRadius() const { return m_markerRadius; }
    // A cross's half width: as asked, whatever the spacing; crosses of neighbouring losses may
    // touch, as a run of losses.
    double CrossRadius() const { return m_crossRadius; }
    // The round trip at the top of the scale, a round number above every value.
    double TopMicros() const { return m_topMicros; }
    // Probes side by side: one column per probe of a run, the two sizes in the same column.
    int Columns() const { return m_columns; }
    wxPoint2DDouble PointAt(const PlotPoint& point) const;
    // Where a round trip of micros lies on the scale.
    double YOf(double micros) const;
    // The point nearest to where (within reach pixels), or -1.
    int HitTest(const std::vector<PlotPoint>& points, wxPoint where, int reach) const;

private:
    wxRect m_area;
    double m_topMicros = 1000;
    int m_columns = 1;
    double m_markerRadius = 1;
    double m_crossRadius = 1;
    int m_lossLane = 0;
};

// "412 µs", "25 034 µs": the tooltip's words for a round trip.
std::string MicrosText(double micros);
// "Small probe 3: 412 µs", "Large probe 2: no reply".
std::string PointText(const PlotPoint& point);

class CRttPlot : public CWnd
{
public:
    // Shows the probes of report. User-interface thread.
    void Update(const MeasurementReport& report);

    const std::vector<PlotPoint>& Points() const { return m_points; }
    // The legend's names of the two series and of the cross: the sizes the report's probes
    // carry ("32 bytes", "1032 bytes"), "no reply".
    std::vector<std::string> LegendTexts() const;
    // The title of the round-trip axis, with its unit.
    static std::string AxisTitle();
    // Where the plot is drawn at size, in the window's font.
    CPlotGeometry GeometryAt(wxSize size) const;
    // The plot drawn into a bitmap of size pixels, as the window shows it at that size.
    wxBitmap RenderBitmap(wxSize size) const;

    enum class FileFormat
    {
        Png,
        Svg,
    };
    // Writes the plot as the window shows it, at its size, to path: an image or a drawing
    // whose lines and text stay sharp at any size. False, with the reason, if it could not.
    bool SaveAs(const std::string& path, FileFormat format, std::string* reason) const;

private:
    // Half the width of a marker where there is room: a quarter of a line of text, at least
    // 4 pixels.
    double MarkerRadius() const;
    void Render(wxGraphicsContext& gc, wxSize size) const;
    void DrawLegend(wxGraphicsContext& gc, const wxRect& area, const PlotColours& colours) const;
    void DrawAxisTitle(wxGraphicsContext& gc) const;
    void DrawScale(wxGraphicsContext& gc, const CPlotGeometry& geometry, wxSize size,
                   const PlotColours& colours) const;
    void DrawSeries(wxGraphicsContext& gc, const CPlotGeometry& geometry, bool small,
                    const wxColour& colour) const;
    void OnPaintPlot(wxPaintEvent& event);
    void OnMouseOverPlot(wxMouseEvent& event);
    void OnMouseLeavePlot(wxMouseEvent& event);
    // The focus frame comes and goes with the keyboard focus.
    void OnFocusChange(wxFocusEvent& event);

    std::vector<PlotPoint> m_points;
    int m_probesPerSize = 0;
    // The data bytes of each size, as the report's probes carry them.
    int m_smallBytes = SMALL_DATA_BYTES;
    int m_largeBytes = LARGE_DATA_BYTES;
    int m_hovered = -1;

    DECLARE_MESSAGE_MAP()
};
