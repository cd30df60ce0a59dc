#include "ui/rtt_plot.h"

#include <algorithm>
#include <cmath>

#include <cairo-svg.h>
#include <cerrno>
#include <cstring>

#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/log.h>
#include <wx/renderer.h>
#include <wx/settings.h>

#include "platform/mfc/toolkit.h"
#include "ui/plot_paint.h"
#include "ui/theme.h"

namespace
{
// The contrast each series needs against the plot's face.
constexpr double SERIES_CONTRAST = 3.0;
// Sizes in pixels (of the window's scale): a marker's least half width (it grows with the
// font), the reach of the pointer beyond it, the room around the frame.
constexpr double MARKER_RADIUS = 4;
constexpr int HOVER_REACH = 4;
constexpr int MARGIN = 6;

// colour moved toward ink in steps until it stands out from face by at least SERIES_CONTRAST.
wxColour Readable(wxColour colour, const wxColour& face)
{
    const wxColour ink =
        ContrastRatio(face, *wxBLACK) > ContrastRatio(face, *wxWHITE) ? *wxBLACK : *wxWHITE;
    for (int step = 0; step < 10 && ContrastRatio(colour, face) < SERIES_CONTRAST; ++step)
    {
        colour =
            wxColour((colour.Red() * 4 + ink.Red()) / 5, (colour.Green() * 4 + ink.Green()) / 5,
                     (colour.Blue() * 4 + ink.Blue()) / 5);
    }
    return colour;
}

const char* const PROBE_AXIS_TITLE = "Probe";
// The least half width of a marker, however close the probes stand.
constexpr double LEAST_MARKER_RADIUS = 1;

wxColour OppositeHue(const wxColour& colour)
{
    wxImage::HSVValue hsv =
        wxImage::RGBtoHSV(wxImage::RGBValue(colour.Red(), colour.Green(), colour.Blue()));
    hsv.hue = std::fmod(hsv.hue + 0.5, 1.0);
    // A grey selection colour has no hue to turn: the second series gets one of its own.
    if (hsv.saturation < 0.2)
        hsv = wxImage::HSVValue(0.08, 0.8, 0.9);
    const wxImage::RGBValue rgb = wxImage::HSVtoRGB(hsv);
    return wxColour(rgb.red, rgb.green, rgb.blue);
}

wxColour Mix(const wxColour& a, const wxColour& b, int percentOfA)
{
    auto channel = [&](int x, int y) { return (x * percentOfA + y * (100 - percentOfA)) / 100; };
    return wxColour(channel(a.Red(), b.Red()), channel(a.Green(), b.Green()),
                    channel(a.Blue(), b.Blue()));
}

} // namespace

double NiceAbove(double value)
{
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
    {
        if (step * power >= value)
            return step * power;
    }
    return 10 * power;
}

namespace
{

std::string Thousands(long long value)
{
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), " ");
    return digits;
}

// A series' marker: a disc for small probes, a square for large ones, so that they differ
// without colour too.
void AddMarker(wxGraphicsPath& path, bool small, wxPoint2DDouble at, double radius)
{
    if (small)
        path.AddCircle(at.m_x, at.m_y, radius);
    else
        path.AddRectangle(at.m_x - radius, at.m_y - radius, 2 * radius, 2 * radius);
}

void AddCross(wxGraphicsPath& path, wxPoint2DDouble at, double radius)
{
    path.MoveToPoint(at.m_x - radius, at.m_y - radius);
    path.AddLineToPoint(at.m_x + radius, at.m_y + radius);
    path.MoveToPoint(at.m_x - radius, at.m_y + radius);
    path.AddLineToPoint(at.m_x + radius, at.m_y - radius);
}
} // namespace

std::vector<PlotPoint> PlotPointsOf(const MeasurementReport& report)
{
    std::vector<PlotPoint> points;
    for (const ProbeRecord& probe : report.probes)
    {
        PlotPoint point;
        point.small = probe.small;
        point.index = probe.index;
        point.answered = probe.Answered();
        if (point.answered)
        {
            point.fromTicks = probe.timeSource == TimeSource::None || probe.roundTripMicros < 0;
            point.micros = point.fromTicks ? probe.roundTripMs * 1000.0
                                           : static_cast<double>(probe.roundTripMicros);
        }
        points.push_back(point);
    }
    return points;
}

PlotColours ThemePlotColours(const wxColour& background)
{
    PlotColours colours;
    colours.background = background;
    colours.face = ListBackgroundColour();
    colours.text = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    if (ContrastRatio(colours.text, colours.face) < SERIES_CONTRAST)
        colours.text = InkColour(colours.face);
    colours.frame = Mix(colours.text, colours.face, 45);
    const wxColour selection = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    colours.small = Readable(selection, colours.face);
    colours.large = Readable(OppositeHue(selection), colours.face);
    return colours;
}

double ScaleTopMicros(const std::vector<PlotPoint>& points)
{
    double highest = 0;
    for (const PlotPoint& point : points)
    {
        if (point.answered)
            highest = std::max(highest, point.micros);
    }
    // Room above the highest point, so that it never sits on the edge with the crosses.
    return highest > 0 ? NiceAbove(highest * 1.1) : 1000;
}

std::string AxisText(double micros)
{
    if (micros <= 0)
        return "0";
    return FormatText("%g", micros / 1000);
}

CPlotGeometry::CPlotGeometry(const std::vector<PlotPoint>& points, int probesPerSize, wxSize size,
                             int textHeight, int labelWidth, double markerRadius)
    : m_topMicros(ScaleTopMicros(points))
{
    m_columns = std::max(1, probesPerSize);
    for (const PlotPoint& point : points)
        m_columns = std::max(m_columns, point.index + 1);
    // Above the frame the axis title and the legend, to its left the scale, under it the
    // probe numbers and their title.
    const int left = MARGIN + labelWidth + MARGIN;
    const int top = MARGIN + textHeight + MARGIN;
    const int bottom = MARGIN + textHeight + 2;
    m_area =
        wxRect(left, top, std::max(1, size.x - left - MARGIN), std::max(1, size.y - top - bottom));
    // Neighbours keep a pixel between them.
    const double spacing = static_cast<double>(m_area.width) / m_columns;
    m_markerRadius = std::clamp((spacing - 1.5) / 2, LEAST_MARKER_RADIUS, markerRadius);
    m_crossRadius = markerRadius;
    // A row of crosses for each size, apart by their pen, and a pixel above the round trips.
    m_lossLane = static_cast<int>(std::ceil(2 * (2 * m_crossRadius + 2))) + 1;
    m_lossLane = std::min(m_lossLane, m_area.height / 2);
}

wxPoint2DDouble CPlotGeometry::PointAt(const PlotPoint& point) const
{
    const double x = m_area.x + (point.index + 0.5) * m_area.width / m_columns;
    // The crosses of the two sizes in rows of their own, so that a probe lost in both runs
    // shows twice.
    if (!point.answered)
    {
        const double row = 2 * m_crossRadius + 2;
        return wxPoint2DDouble(x, m_area.y + 1 + m_crossRadius + (point.small ? 0 : row));
    }
    return wxPoint2DDouble(x, YOf(point.micros));
}

double CPlotGeometry::YOf(double micros) const
{
    const double fraction = std::min(1.0, micros / m_topMicros);
    return ValuesTop() + std::max(1, m_area.height - m_lossLane) * (1 - fraction);
}

int CPlotGeometry::HitTest(const std::vector<PlotPoint>& points, wxPoint where, int reach) const
{
    int nearest = -1;
    double best = reach * reach;
    for (size_t i = 0; i < points.size(); ++i)
    {
        const wxPoint2DDouble at = PointAt(points[i]);
        const double dx = at.m_x - where.x;
        const double dy = at.m_y - where.y;
        if (dx * dx + dy * dy <= best)
        {
            best = dx * dx + dy * dy;
            nearest = static_cast<int>(i);
        }
    }
    return nearest;
}

std::string MicrosText(double micros)
{
    return Thousands(std::llround(micros)) + " µs";
}

std::string PointText(const PlotPoint& point)
{
    std::string text =
        FormatText("%s probe %d: ", point.small ? "Small" : "Large", point.index + 1);
    if (!point.answered)
        return text + "no reply";
    text += MicrosText(point.micros);
    if (point.fromTicks)
        text += " (millisecond count)";
    return text;
}

BEGIN_MESSAGE_MAP(CRttPlot, CWnd)
EVT_PAINT(CRttPlot::OnPaintPlot)
EVT_MOTION(CRttPlot::OnMouseOverPlot)
EVT_LEAVE_WINDOW(CRttPlot::OnMouseLeavePlot)
EVT_SET_FOCUS(CRttPlot::OnFocusChange)
EVT_KILL_FOCUS(CRttPlot::OnFocusChange)
END_MESSAGE_MAP()

std::vector<std::string> CRttPlot::LegendTexts() const
{
    return {FormatText("%d bytes", m_smallBytes), FormatText("%d bytes", m_largeBytes), "no reply"};
}

std::string CRttPlot::AxisTitle()
{
    return "Round trip (ms)";
}

void CRttPlot::Update(const MeasurementReport& report)
{
    for (const ProbeRecord& probe : report.probes)
        (probe.small ? m_smallBytes : m_largeBytes) = probe.dataBytes;
    std::vector<PlotPoint> points = PlotPointsOf(report);
    const bool same = points.size() == m_points.size() && m_probesPerSize == report.probesPerSize &&
                      std::equal(points.begin(), points.end(), m_points.begin(),
                                 [](const PlotPoint& a, const PlotPoint& b)
                                 {
                                     return a.small == b.small && a.index == b.index &&
                                            a.answered == b.answered && a.micros == b.micros;
                                 });
    if (same)
        return;
    m_points = std::move(points);
    m_probesPerSize = report.probesPerSize;
    m_hovered = -1;
    if (wxWindow* window = GetWxWindow())
    {
        window->UnsetToolTip();
        window->Refresh(false);
    }
}

double CRttPlot::MarkerRadius() const
{
    return std::max(MARKER_RADIUS, GetWxWindow()->GetCharHeight() / 4.0);
}

CPlotGeometry CRttPlot::GeometryAt(wxSize size) const
{
    wxWindow* window = GetWxWindow();
    const double top = ScaleTopMicros(m_points);
    int labelWidth = 0;
    for (double value : {0.0, top / 2, top})
        labelWidth = std::max(labelWidth, window->GetTextExtent(ToWx(AxisText(value).c_str())).x);
    return CPlotGeometry(m_points, m_probesPerSize, size, window->GetCharHeight(), labelWidth,
                         MarkerRadius());
}

wxBitmap CRttPlot::RenderBitmap(wxSize size) const
{
    return RenderPlotBitmap(size, [this](wxGraphicsContext& gc, wxSize at) { Render(gc, at); });
}

bool CRttPlot::SaveAs(const std::string& path, FileFormat format, std::string* reason) const
{
    const wxSize size = GetWxWindow()->GetClientSize();
    if (format == FileFormat::Png)
    {
        if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
            wxImage::AddHandler(new wxPNGHandler);
        wxLogNull quiet; // the reason is the caller's to show, not a log window's
        if (RenderBitmap(size).ConvertToImage().SaveFile(ToWx(path.c_str()), wxBITMAP_TYPE_PNG))
            return true;
        *reason = std::strerror(errno);
        return false;
    }
    // The same drawing through cairo's SVG surface, which keeps it as lines and text.
    cairo_surface_t* surface = cairo_svg_surface_create(path.c_str(), size.x, size.y);
    cairo_t* cairo = cairo_create(surface);
    {
        std::unique_ptr<wxGraphicsContext> gc(
            wxGraphicsRenderer::GetCairoRenderer()->CreateContextFromNativeContext(cairo));
        if (gc)
            Render(*gc, size);
    }
    cairo_destroy(cairo);
    cairo_surface_finish(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status == CAIRO_STATUS_SUCCESS)
        return true;
    *reason = cairo_status_to_string(status);
    return false;
}

void CRttPlot::OnPaintPlot(wxPaintEvent& /*event*/)
{
    PaintPlot(GetWxWindow(), [this](wxGraphicsContext& gc, wxSize size) { Render(gc, size); });
}

void CRttPlot::OnFocusChange(wxFocusEvent& event)
{
    GetWxWindow()->Refresh(false);
    event.Skip();
}

void CRttPlot::Render(wxGraphicsContext& gc, wxSize size) const
{
    // The dialog's own background: the theme may draw a plain window in another shade.
    const PlotColours colours = ThemePlotColours(GetWxWindow()->GetParent()->GetBackgroundColour());
    const CPlotGeometry geometry = GeometryAt(size);
    const wxRect area = geometry.Area();
    const wxFont font = GetWxWindow()->GetFont();
    gc.SetAntialiasMode(wxANTIALIAS_DEFAULT);

    DrawPlotFrame(gc, size, area, colours.background, colours.face, colours.frame);

    gc.SetFont(font, colours.text);
    DrawLegend(gc, area, colours);
    DrawAxisTitle(gc);
    // Before the first probe: the frame, the legend and what will show in it, but no scale.
    if (m_points.empty())
    {
        const wxString hint = "The round trip of each probe shows here";
        double width = 0;
        double height = 0;
        gc.GetTextExtent(hint, &width, &height);
        gc.SetFont(font, colours.frame);
        gc.DrawText(hint, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return;
    }

    DrawScale(gc, geometry, size, colours);
    for (bool small : {true, false})
        DrawSeries(gc, geometry, small, small ? colours.small : colours.large);
}

void CRttPlot::DrawLegend(wxGraphicsContext& gc, const wxRect& area,
                          const PlotColours& colours) const
{
    // Above the frame, right-aligned: the marker and name of each series, and the cross.
    double x = area.GetRight() + 1;
    const double legendY = MARGIN + GetWxWindow()->GetCharHeight() / 2.0;
    const std::vector<std::string> names = LegendTexts();
    struct Entry
    {
        size_t name;
        int kind; // 0 small, 1 large, 2 no reply
    };
    for (const Entry& entry : {Entry{2, 2}, Entry{1, 1}, Entry{0, 0}})
    {
        const wxString name = ToWx(names[entry.name].c_str());
        double width = 0;
        double height = 0;
        gc.GetTextExtent(name, &width, &height);
        x -= width;
        gc.DrawText(name, x, legendY - height / 2);
        x -= MarkerRadius() + 4;
        wxGraphicsPath mark = gc.CreatePath();
        const wxPoint2DDouble at(x, legendY);
        if (entry.kind == 2)
        {
            AddCross(mark, at, MarkerRadius());
            gc.SetPen(wxPen(colours.text, 2));
            gc.StrokePath(mark);
        }
        else
        {
            AddMarker(mark, entry.kind == 0, at, MarkerRadius());
            gc.SetPen(*wxTRANSPARENT_PEN);
            gc.SetBrush(wxBrush(entry.kind == 0 ? colours.small : colours.large));
            gc.FillPath(mark);
        }
        x -= MarkerRadius() + 12;
    }
}

void CRttPlot::DrawAxisTitle(wxGraphicsContext& gc) const
{
    // Above the scale, left of the legend.
    const double rowY = MARGIN + GetWxWindow()->GetCharHeight() / 2.0;
    double width = 0;
    double height = 0;
    const wxString roundTrip = ToWx(AxisTitle().c_str());
    gc.GetTextExtent(roundTrip, &width, &height);
    gc.DrawText(roundTrip, MARGIN, rowY - height / 2);
}

void CRttPlot::DrawScale(wxGraphicsContext& gc, const CPlotGeometry& geometry, wxSize size,
                         const PlotColours& colours) const
{
    const wxRect area = geometry.Area();
    gc.SetPen(wxPen(Mix(colours.frame, colours.face, 40), 1, wxPENSTYLE_DOT));
    // The lane of the unanswered probes ends where the round trips begin.
    const double laneEdge = geometry.ValuesTop() - 0.5;
    gc.StrokeLine(area.x, laneEdge, area.GetRight() + 1, laneEdge);
    // The scale: lines at half and at the top, labels to their left.
    const double top = geometry.TopMicros();
    for (double value : {0.0, top / 2, top})
    {
        const double y = geometry.YOf(value);
        if (value > 0 && value < top)
            gc.StrokeLine(area.x, std::floor(y) + 0.5, area.GetRight() + 1, std::floor(y) + 0.5);
        const wxString label = ToWx(AxisText(value).c_str());
        double width = 0;
        double height = 0;
        gc.GetTextExtent(label, &width, &height);
        gc.DrawText(label, area.x - MARGIN - width,
                    std::clamp(y - height / 2, 0.0, size.y - height));
    }
    // The probe numbers of the first and last columns, and their title in the middle of the
    // room between them, or after a single one.
    const int columns = geometry.Columns();
    double firstRight = area.x;
    double lastLeft = area.GetRight() + 1;
    for (int index : {0, columns - 1})
    {
        PlotPoint column;
        column.index = index;
        const wxString label = ToWx(FormatText("%d", index + 1).c_str());
        double width = 0;
        double height = 0;
        gc.GetTextExtent(label, &width, &height);
        const double x = geometry.PointAt(column).m_x - width / 2;
        gc.DrawText(label, x, area.GetBottom() + 3);
        if (index == 0)
            firstRight = x + width;
        else
            lastLeft = x;
        if (columns == 1)
            break;
    }
    const wxString title = ToWx(PROBE_AXIS_TITLE);
    double width = 0;
    double height = 0;
    gc.GetTextExtent(title, &width, &height);
    if (lastLeft - firstRight >= width + 2 * MARGIN)
        gc.DrawText(title, (firstRight + lastLeft - width) / 2, area.GetBottom() + 3);
}

void CRttPlot::DrawSeries(wxGraphicsContext& gc, const CPlotGeometry& geometry, bool small,
                          const wxColour& colour) const
{
    // A thin line through the answered probes of the series, then the markers; a probe
    // without a reply breaks the line and shows as a cross on the top edge.
    wxGraphicsPath line = gc.CreatePath();
    bool drawing = false;
    for (const PlotPoint& point : m_points)
    {
        if (point.small != small)
            continue;
        if (!point.answered)
        {
            drawing = false;
            continue;
        }
        const wxPoint2DDouble at = geometry.PointAt(point);
        if (drawing)
            line.AddLineToPoint(at);
        else
            line.MoveToPoint(at);
        drawing = true;
    }
    gc.SetPen(wxPen(colour, 1));
    gc.StrokePath(line);

    wxGraphicsPath markers = gc.CreatePath();
    wxGraphicsPath crosses = gc.CreatePath();
    for (const PlotPoint& point : m_points)
    {
        if (point.small != small)
            continue;
        if (point.answered)
            AddMarker(markers, small, geometry.PointAt(point), geometry.MarkerRadius());
        else
            AddCross(crosses, geometry.PointAt(point), geometry.CrossRadius());
    }
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(colour));
    gc.FillPath(markers);
    gc.SetPen(wxPen(colour, std::max(2.0, geometry.CrossRadius() / 2)));
    gc.StrokePath(crosses);
}

void CRttPlot::OnMouseOverPlot(wxMouseEvent& event)
{
    wxWindow* window = GetWxWindow();
    const CPlotGeometry geometry = GeometryAt(window->GetClientSize());
    const int reach = static_cast<int>(geometry.MarkerRadius()) + HOVER_REACH;
    const int hit = geometry.HitTest(m_points, event.GetPosition(), reach);
    if (hit != m_hovered)
    {
        m_hovered = hit;
        if (hit < 0)
            window->UnsetToolTip();
        else
            window->SetToolTip(ToWx(PointText(m_points[static_cast<size_t>(hit)]).c_str()));
    }
    event.Skip();
}

void CRttPlot::OnMouseLeavePlot(wxMouseEvent& event)
{
    m_hovered = -1;
    GetWxWindow()->UnsetToolTip();
    event.Skip();
}
