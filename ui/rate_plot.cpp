#include "ui/rate_plot.h"

#include <algorithm>
#include <cmath>

#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/window.h>

#include "engine/capacity.h"
#include "platform/mfc/toolkit.h"
#include "ui/plot_paint.h"
#include "ui/rtt_plot.h"
#include "ui/summary_panel.h"

namespace
{
// Room around the frame, in pixels.
constexpr int MARGIN = 6;
constexpr double BITS_PER_MBIT = 1e6;
// The opacity of the fill under the rates, of 255: the face and the scale show through it.
constexpr unsigned char FILL_ALPHA = 60;

// A round number at least value, from steps fine enough that the data fill most of the
// scale: 2.4 s of load ends at 2.5, 110 Mbit/s at 120.
double RoundScaleAbove(double value)
{
    if (value <= 0)
        return 1;
    const double decade = std::pow(10.0, std::floor(std::log10(value)));
    const double steps[] = {1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10};
    // A value on a step, give or take the rounding of the decade, is that step.
    return decade * *std::find_if(std::begin(steps), std::end(steps),
                                  [&](double step) { return step * decade >= value * 0.9999; });
}

double HighestRate(const std::vector<ReplyRateSample>& rates,
                   const std::vector<RateInterval>& heldRates)
{
    double highest = 0;
    for (const ReplyRateSample& sample : rates)
        highest = std::max(highest, sample.bitsPerSecond);
    for (const RateInterval& held : heldRates)
        highest = std::max(highest, held.bitsPerSecond);
    return highest;
}

// The top of the rate scale, with room above the highest point so that it never sits on the
// frame.
double ScaleTop(const std::vector<ReplyRateSample>& rates,
                const std::vector<RateInterval>& heldRates)
{
    return RoundScaleAbove(HighestRate(rates, heldRates) * 1.1);
}

wxString Wx(const std::string& text)
{
    return ToWx(text.c_str());
}
} // namespace

CRateGeometry::CRateGeometry(const std::vector<ReplyRateSample>& rates,
                             const std::vector<RateInterval>& heldRates, wxSize size,
                             int textHeight, int labelWidth)
    : m_topBitsPerSecond(ScaleTop(rates, heldRates)),
      m_endSeconds(RoundScaleAbove(rates.empty() ? 1 : rates.back().seconds))
{
    // Above the frame the rate axis's title, to its left the scale, under it the times and
    // their title.
    const int left = MARGIN + labelWidth + MARGIN;
    const int top = MARGIN + textHeight + MARGIN;
    const int bottom = MARGIN + textHeight + 2;
    m_area = wxRect(left, top, std::max(1, size.x - left - 2 * MARGIN),
                    std::max(1, size.y - top - bottom));
}

wxPoint2DDouble CRateGeometry::PointAt(double seconds, double bitsPerSecond) const
{
    const double x = m_area.x + m_area.width * std::clamp(seconds / m_endSeconds, 0.0, 1.0);
    const double y =
        m_area.y + m_area.height * (1 - std::clamp(bitsPerSecond / m_topBitsPerSecond, 0.0, 1.0));
    return wxPoint2DDouble(x, y);
}

int CRateGeometry::Nearest(const std::vector<ReplyRateSample>& rates, double x) const
{
    int nearest = -1;
    double best = 0;
    for (size_t i = 0; i < rates.size(); ++i)
    {
        const double distance = std::abs(PointAt(rates[i].seconds, 0).m_x - x);
        if (nearest < 0 || distance < best)
        {
            best = distance;
            nearest = static_cast<int>(i);
        }
    }
    return nearest;
}

std::string RateAxisText(double bitsPerSecond)
{
    if (bitsPerSecond <= 0)
        return "0";
    return FormatText("%g", bitsPerSecond / BITS_PER_MBIT);
}

std::string RateSampleText(const ReplyRateSample& sample)
{
    return FormatText("%.2f s: %.3g Mbit/s", sample.seconds, sample.bitsPerSecond / BITS_PER_MBIT);
}

BEGIN_MESSAGE_MAP(CRatePlot, CWnd)
EVT_PAINT(CRatePlot::OnPaintPlot)
EVT_MOTION(CRatePlot::OnMouseOverPlot)
EVT_LEAVE_WINDOW(CRatePlot::OnMouseLeavePlot)
END_MESSAGE_MAP()

std::string CRatePlot::RateAxisTitle()
{
    return "Reply rate (Mbit/s)";
}

std::string CRatePlot::TimeAxisTitle()
{
    return "Time (s)";
}

std::string CRatePlot::HeldRateLabel(size_t step) const
{
    return "held to " + LoadRateText(m_heldRates.at(step));
}

void CRatePlot::Update(const MeasurementReport& report)
{
    std::vector<ReplyRateSample> rates;
    std::vector<RateInterval> held;
    // While the load is under way its rates are not in yet: the round trips stay in view.
    if (!report.measuringLoad)
    {
        rates = report.load.replyRates;
        for (const ShapingStep& step : report.load.shaping.steps)
            held.push_back(step.sustained);
    }
    const bool same =
        rates.size() == m_rates.size() && held.size() == m_heldRates.size() &&
        std::equal(held.begin(), held.end(), m_heldRates.begin(),
                   [](const RateInterval& a, const RateInterval& b)
                   { return a.bitsPerSecond == b.bitsPerSecond; }) &&
        std::equal(rates.begin(), rates.end(), m_rates.begin(),
                   [](const ReplyRateSample& a, const ReplyRateSample& b)
                   { return a.seconds == b.seconds && a.bitsPerSecond == b.bitsPerSecond; });
    if (same)
        return;
    m_rates = std::move(rates);
    m_heldRates = std::move(held);
    m_hovered = -1;
    if (wxWindow* window = GetWxWindow())
    {
        // A tip the round-trip plot left, or one of rates no longer shown.
        window->UnsetToolTip();
        window->Refresh(false);
    }
}

CRateGeometry CRatePlot::GeometryAt(wxSize size) const
{
    wxWindow* window = GetWxWindow();
    const double top = ScaleTop(m_rates, m_heldRates);
    int labelWidth = 0;
    for (double value : {0.0, top / 2, top})
        labelWidth = std::max(labelWidth, window->GetTextExtent(Wx(RateAxisText(value))).x);
    return CRateGeometry(m_rates, m_heldRates, size, window->GetCharHeight(), labelWidth);
}

wxBitmap CRatePlot::RenderBitmap(wxSize size) const
{
    return RenderPlotBitmap(size, [this](wxGraphicsContext& gc, wxSize at) { Render(gc, at); });
}

void CRatePlot::OnPaintPlot(wxPaintEvent& event)
{
    if (!Showing())
    {
        event.Skip(); // the round-trip plot's turn
        return;
    }
    PaintPlot(GetWxWindow(), [this](wxGraphicsContext& gc, wxSize size) { Render(gc, size); });
}

void CRatePlot::Render(wxGraphicsContext& gc, wxSize size) const
{
    wxWindow* window = GetWxWindow();
    // The dialog's own background around the frame, the lists' face inside it, as the
    // round-trip plot has them.
    const PlotColours colours = ThemePlotColours(window->GetParent()->GetBackgroundColour());
    const CRateGeometry geometry = GeometryAt(size);
    const wxRect area = geometry.Area();
    gc.SetAntialiasMode(wxANTIALIAS_DEFAULT);

    DrawPlotFrame(gc, size, area, colours.background, colours.face, colours.frame);

    gc.SetFont(window->GetFont(), colours.text);
    const wxString title = Wx(RateAxisTitle());
    gc.DrawText(title, MARGIN, MARGIN + (window->GetCharHeight() - TextSize(gc, title).y) / 2.0);
    DrawScale(gc, geometry, size);
    DrawRates(gc, geometry, colours.small);
    DrawHeldRates(gc, geometry, colours.large);
}

void CRatePlot::DrawScale(wxGraphicsContext& gc, const CRateGeometry& geometry, wxSize size) const
{
    const wxRect area = geometry.Area();
    const double top = geometry.TopBitsPerSecond();
    for (double value : {0.0, top / 2, top})
    {
        const wxString label = Wx(RateAxisText(value));
        const wxSize extent = TextSize(gc, label);
        const double y = geometry.PointAt(0, value).m_y;
        gc.DrawText(label, area.x - MARGIN - extent.x,
                    std::clamp(y - extent.y / 2.0, 0.0, static_cast<double>(size.y - extent.y)));
    }
    // The times at both ends, and the axis's title in the middle of the room between them.
    const double end = geometry.EndSeconds();
    const wxString first = "0";
    const wxString last = ToWx(FormatText("%g", end).c_str());
    const double labelY = area.GetBottom() + 3;
    gc.DrawText(first, area.x - TextSize(gc, first).x / 2.0, labelY);
    const double lastLeft = area.GetRight() + 1 - TextSize(gc, last).x / 2.0;
    gc.DrawText(last, lastLeft, labelY);
    const wxString title = Wx(TimeAxisTitle());
    const wxSize titleSize = TextSize(gc, title);
    const double firstRight = area.x + TextSize(gc, first).x / 2.0;
    if (lastLeft - firstRight >= titleSize.x + 2 * MARGIN)
        gc.DrawText(title, (firstRight + lastLeft - titleSize.x) / 2, labelY);
}

void CRatePlot::DrawRates(wxGraphicsContext& gc, const CRateGeometry& geometry,
                          const wxColour& colour) const
{
    // A line through the stretches, and under it a light fill down to 0, which shows the
    // burst as an area above the held rate.
    wxGraphicsPath line = gc.CreatePath();
    for (size_t i = 0; i < m_rates.size(); ++i)
    {
        const wxPoint2DDouble at = geometry.PointAt(m_rates[i].seconds, m_rates[i].bitsPerSecond);
        if (i == 0)
            line.MoveToPoint(at);
        else
            line.AddLineToPoint(at);
    }
    wxGraphicsPath fill = gc.CreatePath();
    fill.AddPath(line);
    fill.AddLineToPoint(geometry.PointAt(m_rates.back().seconds, 0));
    fill.AddLineToPoint(geometry.PointAt(m_rates.front().seconds, 0));
    fill.CloseSubpath();
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(wxColour(colour.Red(), colour.Green(), colour.Blue(), FILL_ALPHA)));
    gc.FillPath(fill);
    gc.SetPen(wxPen(colour, 2));
    gc.StrokePath(line);
}

void CRatePlot::DrawHeldRates(wxGraphicsContext& gc, const CRateGeometry& geometry,
                              const wxColour& colour) const
{
    // Dashed across the whole time, each labelled at its right end above it.
    const wxRect area = geometry.Area();
    for (size_t step = 0; step < m_heldRates.size(); ++step)
    {
        const double y = std::floor(geometry.PointAt(0, m_heldRates[step].bitsPerSecond).m_y) + 0.5;
        wxPen pen(colour, 2, wxPENSTYLE_SHORT_DASH);
        gc.SetPen(pen);
        gc.StrokeLine(area.x, y, area.GetRight() + 1, y);
        const wxString label = Wx(HeldRateLabel(step));
        const wxSize extent = TextSize(gc, label);
        gc.SetFont(GetWxWindow()->GetFont(), colour);
        gc.DrawText(label, area.GetRight() - MARGIN - extent.x,
                    std::max<double>(area.y, y - 3 - extent.y));
    }
}

void CRatePlot::OnMouseOverPlot(wxMouseEvent& event)
{
    if (!Showing())
    {
        event.Skip();
        return;
    }
    wxWindow* window = GetWxWindow();
    const CRateGeometry geometry = GeometryAt(window->GetClientSize());
    const int hit = geometry.Area().Contains(event.GetPosition())
                        ? geometry.Nearest(m_rates, event.GetPosition().x)
                        : -1;
    if (hit != m_hovered)
    {
        m_hovered = hit;
        if (hit < 0)
            window->UnsetToolTip();
        else
            window->SetToolTip(Wx(RateSampleText(m_rates[static_cast<size_t>(hit)])));
    }
}

void CRatePlot::OnMouseLeavePlot(wxMouseEvent& event)
{
    if (!Showing())
    {
        event.Skip();
        return;
    }
    m_hovered = -1;
    GetWxWindow()->UnsetToolTip();
}
