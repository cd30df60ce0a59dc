#include "ui/history_view.h"

#include "ui/plot_paint.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <strings.h>

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/graphics.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>

#include "engine/capacity.h"
#include "platform/mfc/toolkit.h"
#include "ui/rtt_plot.h"

namespace
{
constexpr double BITS_PER_MEGABIT = 1e6;
constexpr double KBPS_PER_MBPS = 1000;
// Pixels: the room around the frame, a marker's half width, the gap between legend entries.
constexpr int MARGIN = 6;
constexpr double MARKER_RADIUS = 4;
constexpr int LEGEND_GAP = 12;
const char* const UNIT_TITLE = "Mbit/s";
const char* const CAPACITY_NAME = "Path capacity";
const char* const BANDWIDTH_NAME = "Available bandwidth";

enum Column
{
    COLUMN_STARTED,
    COLUMN_CAPACITY,
    COLUMN_BANDWIDTH,
    COLUMN_REPLIES,
    COLUMN_OUTCOME,
};

double SecondsOf(const StoredResult& result)
{
    return std::chrono::duration<double>(result.startedAt.time_since_epoch()).count();
}

// The local time of a result, as format has it.
std::string LocalTime(const StoredResult& result, const char* format)
{
    const time_t seconds = std::chrono::system_clock::to_time_t(result.startedAt);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    return std::strftime(text, sizeof text, format, &local) > 0 ? text : "";
}

std::string CapacityCell(const StoredResult& result)
{
    if (result.capacityClaim == "figure")
        return MegabitsText(result.capacityBitsPerSecond);
    if (result.capacityClaim == "unsteady")
        return "unsteady: " + MegabitsText(result.capacityLowBitsPerSecond) + " to " +
               MegabitsText(result.capacityHighBitsPerSecond);
    if (result.capacityClaim == "lower_bound")
        return "above " + MegabitsText(result.capacityBitsPerSecond);
    return "none";
}

std::string BandwidthCell(const StoredResult& result)
{
    return result.bandwidthKbps ? MegabitsText(*result.bandwidthKbps * KBPS_PER_MBPS) : "none";
}

std::string OutcomeCell(const StoredResult& result)
{
    if (!result.finished)
        return "stopped";
    return result.address.empty() ? "host not found" : "finished";
}

void AddMarker(wxGraphicsPath& path, bool capacity, wxPoint2DDouble at, double radius)
{
    // Discs and squares, as the round-trip plot marks its two series: they differ without
    // colour too.
    if (capacity)
        path.AddCircle(at.m_x, at.m_y, radius);
    else
        path.AddRectangle(at.m_x - radius, at.m_y - radius, 2 * radius, 2 * radius);
}

} // namespace

std::string MegabitsText(double bitsPerSecond)
{
    const double mbps = bitsPerSecond / BITS_PER_MEGABIT;
    const char* format = mbps >= 100  ? "%.0f Mbit/s"
                         : mbps >= 10 ? "%.1f Mbit/s"
                         : mbps >= 1  ? "%.2f Mbit/s"
                                      : "%.3f Mbit/s";
    return FormatText(format, mbps);
}

wxBEGIN_EVENT_TABLE(CHistoryPlot, wxWindow) EVT_PAINT(CHistoryPlot::OnPaint) wxEND_EVENT_TABLE()

    CHistoryPlot::CHistoryPlot(wxWindow* parent, wxWindowID id)
    : wxWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE)
{
    SetMinSize(wxSize(GetCharWidth() * 48, GetCharHeight() * 12));
}

void CHistoryPlot::SetResults(const std::string& host, const std::vector<StoredResult>& results)
{
    m_host = host;
    m_results = results;
    Refresh(false);
}

std::string CHistoryPlot::EmptyText() const
{
    if (m_host.empty())
        return "Type a host to see its earlier measurements";
    const bool anyFigure = std::any_of(m_results.begin(), m_results.end(),
                                       [](const StoredResult& result) {
                                           return result.CapacityMeasured() || result.bandwidthKbps;
                                       });
    if (m_results.empty())
        return "No earlier measurements of " + m_host + ": each one made here is kept";
    return anyFigure ? "" : "No figures among the measurements of " + m_host;
}

CHistoryPlot::Frame CHistoryPlot::FrameAt(wxSize size) const
{
    Frame frame{};
    double highest = 0;
    for (const StoredResult& result : m_results)
    {
        if (result.CapacityMeasured())
            highest = std::max(highest, result.capacityBitsPerSecond / BITS_PER_MEGABIT);
        if (result.bandwidthKbps)
            highest = std::max(highest, *result.bandwidthKbps / KBPS_PER_MBPS);
    }
    frame.topMbps = highest > 0 ? NiceAbove(highest * 1.1) : 1;
    frame.firstSec = m_results.empty() ? 0 : SecondsOf(m_results.front());
    frame.lastSec = m_results.empty() ? 0 : SecondsOf(m_results.back());
    // Room for the scale's widest label on the left, the unit and legend above, the dates
    // below.
    const int textHeight = GetCharHeight();
    const int labelWidth = GetTextExtent(ToWx(FormatText("%g", frame.topMbps).c_str())).x;
    const int left = MARGIN + labelWidth + MARGIN;
    const int top = MARGIN + textHeight + MARGIN;
    const int bottom = MARGIN + textHeight + 2;
    frame.area =
        wxRect(left, top, std::max(1, size.x - left - MARGIN), std::max(1, size.y - top - bottom));
    return frame;
}

std::vector<HistoryPoint> CHistoryPlot::PointsAt(wxSize size) const
{
    const Frame frame = FrameAt(size);
    const wxRect& area = frame.area;
    // The results spread over the width, a marker's room inside each end; a single one, or
    // all at one time, in the middle.
    const double inset = 2 * MARKER_RADIUS;
    const double span = frame.lastSec - frame.firstSec;
    auto xOf = [&](const StoredResult& result)
    {
        if (span <= 0)
            return area.x + area.width / 2.0;
        return area.x + inset +
               (SecondsOf(result) - frame.firstSec) / span * (area.width - 2 * inset);
    };
    auto yOf = [&](double mbps)
    { return area.y + area.height * (1 - std::min(1.0, mbps / frame.topMbps)); };
    std::vector<HistoryPoint> points;
    for (const StoredResult& result : m_results)
    {
        if (result.CapacityMeasured())
        {
            const double mbps = result.capacityBitsPerSecond / BITS_PER_MEGABIT;
            points.push_back({true, mbps, wxPoint2DDouble(xOf(result), yOf(mbps))});
        }
        if (result.bandwidthKbps)
        {
            const double mbps = *result.bandwidthKbps / KBPS_PER_MBPS;
            points.push_back({false, mbps, wxPoint2DDouble(xOf(result), yOf(mbps))});
        }
    }
    return points;
}

void CHistoryPlot::OnPaint(wxPaintEvent& /*event*/)
{
    wxPaintDC dc(this);
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (gc)
        Render(*gc, GetClientSize());
}

void CHistoryPlot::Render(wxGraphicsContext& gc, wxSize size) const
{
    const PlotColours colours = ThemePlotColours(GetParent()->GetBackgroundColour());
    const Frame frame = FrameAt(size);
    const wxRect& area = frame.area;
    gc.SetAntialiasMode(wxANTIALIAS_DEFAULT);
    DrawPlotFrame(gc, size, area, colours.background, colours.face, colours.frame);
    gc.SetFont(GetFont(), colours.text);
    DrawLegend(gc, frame, colours);

    const std::string empty = EmptyText();
    if (!empty.empty())
    {
        const wxString text = wxString::FromUTF8(empty);
        const wxSize extent = TextSize(gc, text);
        gc.SetFont(GetFont(), colours.frame);
        gc.DrawText(text, area.x + (area.width - extent.x) / 2.0,
                    area.y + (area.height - extent.y) / 2.0);
        return;
    }
    DrawScale(gc, frame, colours);
    DrawDates(gc, frame);
    const std::vector<HistoryPoint> points = PointsAt(size);
    DrawSeries(gc, points, true, colours.small);
    DrawSeries(gc, points, false, colours.large);
}

void CHistoryPlot::DrawScale(wxGraphicsContext& gc, const Frame& frame,
                             const PlotColours& colours) const
{
    const wxRect& area = frame.area;
    gc.SetPen(wxPen(colours.frame, 1, wxPENSTYLE_DOT));
    for (double value : {0.0, frame.topMbps / 2, frame.topMbps})
    {
        const double y = area.y + area.height * (1 - value / frame.topMbps);
        if (value > 0 && value < frame.topMbps)
            gc.StrokeLine(area.x, std::floor(y) + 0.5, area.GetRight() + 1, std::floor(y) + 0.5);
        const wxString label = ToWx(FormatText("%g", value).c_str());
        const wxSize extent = TextSize(gc, label);
        gc.DrawText(label, area.x - MARGIN - extent.x,
                    std::clamp(y - extent.y / 2.0, 0.0, GetClientSize().y - extent.y * 1.0));
    }
}

void CHistoryPlot::DrawDates(wxGraphicsContext& gc, const Frame& frame) const
{
    // The first and the last result's dates under the ends of the frame: the dates between
    // follow the list.
    const wxRect& area = frame.area;
    const double y = area.GetBottom() + 3;
    const wxString first = wxString::FromUTF8(LocalTime(m_results.front(), "%Y-%m-%d %H:%M"));
    if (m_results.size() == 1 || frame.lastSec <= frame.firstSec)
    {
        gc.DrawText(first, area.x + (area.width - TextSize(gc, first).x) / 2.0, y);
        return;
    }
    const wxString last = wxString::FromUTF8(LocalTime(m_results.back(), "%Y-%m-%d %H:%M"));
    gc.DrawText(first, area.x, y);
    const double lastX = area.GetRight() + 1 - TextSize(gc, last).x;
    if (lastX > area.x + TextSize(gc, first).x + MARGIN)
        gc.DrawText(last, lastX, y);
}

void CHistoryPlot::DrawLegend(wxGraphicsContext& gc, const Frame& frame,
                              const PlotColours& colours) const
{
    // The unit above the scale; the two series above the frame's right end.
    const double rowY = MARGIN + GetCharHeight() / 2.0;
    const wxString unit = UNIT_TITLE;
    gc.DrawText(unit, MARGIN, rowY - TextSize(gc, unit).y / 2.0);
    double x = frame.area.GetRight() + 1;
    for (bool capacity : {false, true})
    {
        const wxString name = capacity ? CAPACITY_NAME : BANDWIDTH_NAME;
        const wxSize extent = TextSize(gc, name);
        x -= extent.x;
        gc.DrawText(name, x, rowY - extent.y / 2.0);
        x -= MARKER_RADIUS + 4;
        wxGraphicsPath mark = gc.CreatePath();
        AddMarker(mark, capacity, wxPoint2DDouble(x, rowY), MARKER_RADIUS);
        gc.SetPen(*wxTRANSPARENT_PEN);
        gc.SetBrush(wxBrush(capacity ? colours.small : colours.large));
        gc.FillPath(mark);
        x -= MARKER_RADIUS + LEGEND_GAP;
    }
}

void CHistoryPlot::DrawSeries(wxGraphicsContext& gc, const std::vector<HistoryPoint>& points,
                              bool capacity, const wxColour& colour) const
{
    wxGraphicsPath line = gc.CreatePath();
    wxGraphicsPath markers = gc.CreatePath();
    bool first = true;
    for (const HistoryPoint& point : points)
    {
        if (point.capacity != capacity)
            continue;
        if (first)
            line.MoveToPoint(point.at);
        else
            line.AddLineToPoint(point.at);
        first = false;
        AddMarker(markers, capacity, point.at, MARKER_RADIUS);
    }
    gc.SetPen(wxPen(colour, 1));
    gc.StrokePath(line);
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(colour));
    gc.FillPath(markers);
}

CHistoryWindow::CHistoryWindow(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "History", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    m_plot = new CHistoryPlot(this, wxID_ANY);
    m_list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_THEME);
    const int charWidth = GetCharWidth();
    m_list->InsertColumn(COLUMN_STARTED, "Started", wxLIST_FORMAT_LEFT, charWidth * 18);
    m_list->InsertColumn(COLUMN_CAPACITY, CAPACITY_NAME, wxLIST_FORMAT_RIGHT, charWidth * 22);
    m_list->InsertColumn(COLUMN_BANDWIDTH, BANDWIDTH_NAME, wxLIST_FORMAT_RIGHT, charWidth * 20);
    m_list->InsertColumn(COLUMN_REPLIES, "Replies", wxLIST_FORMAT_RIGHT, charWidth * 10);
    m_list->InsertColumn(COLUMN_OUTCOME, "Outcome", wxLIST_FORMAT_LEFT, charWidth * 14);
    m_list->SetMinSize(wxSize(-1, GetCharHeight() * 8));

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_plot, 3, wxEXPAND | wxALL, MARGIN);
    sizer->Add(m_list, 2, wxEXPAND | wxLEFT | wxRIGHT, MARGIN * 2);
    auto* close = new wxButton(this, wxID_CANCEL, "&Close");
    sizer->Add(close, 0, wxALIGN_RIGHT | wxALL, MARGIN * 2);
    SetSizerAndFit(sizer);
    SetEscapeId(wxID_CANCEL);
}

void CHistoryWindow::Load(const std::string& host, const CResultsStore& store)
{
    m_host = host;
    SetTitle(wxString::FromUTF8(host.empty() ? std::string("History") : "History of " + host));
    Fill(host.empty() ? std::vector<StoredResult>() : store.Results(host));
}

void CHistoryWindow::Reload(const std::string& host, const CResultsStore& store)
{
    if (!m_host.empty() && strcasecmp(host.c_str(), m_host.c_str()) == 0)
        Fill(store.Results(m_host));
}

void CHistoryWindow::Fill(const std::vector<StoredResult>& results)
{
    m_plot->SetResults(m_host, results);
    m_list->DeleteAllItems();
    // Newest first: the one a user looks for after a measurement is at the top.
    long row = 0;
    for (auto result = results.rbegin(); result != results.rend(); ++result, ++row)
    {
        m_list->InsertItem(row, wxString::FromUTF8(LocalTime(*result, "%Y-%m-%d %H:%M:%S")));
        m_list->SetItem(row, COLUMN_CAPACITY, wxString::FromUTF8(CapacityCell(*result)));
        m_list->SetItem(row, COLUMN_BANDWIDTH, wxString::FromUTF8(BandwidthCell(*result)));
        m_list->SetItem(row, COLUMN_REPLIES,
                        wxString::Format("%d of %d", result->answered, result->sent));
        m_list->SetItem(row, COLUMN_OUTCOME, wxString::FromUTF8(OutcomeCell(*result)));
    }
}
