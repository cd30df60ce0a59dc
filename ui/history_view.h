// The history window: a host's earlier measurements from the results file, as a plot of their
// path capacity and available bandwidth over time (both in Mbit/s) and as a list, newest
// first. It reads the file's records, never a status line. Modal over the main dialog, which
// is modal itself: a window beside it would get no input. User-interface thread.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/geometry.h>
#include <wx/window.h>

#include "ui/results_store.h"

class wxListCtrl;
class wxPaintEvent;
class wxGraphicsContext;
struct PlotColours;

// One figure as the history plot shows it: where, and of which series.
struct HistoryPoint
{
    bool capacity = true; // the path capacity; false: the available bandwidth
    double megabits = 0;  // per second
    wxPoint2DDouble at;
};

// "9.87 Mbit/s", "812 Mbit/s", "0.812 Mbit/s": a rate in the history's one unit.
std::string MegabitsText(double bitsPerSecond);

// The plot of the history: dates along, Mbit/s up.
class CHistoryPlot : public wxWindow
{
public:
    CHistoryPlot(wxWindow* parent, wxWindowID id);

    // Shows results (oldest first) of host; none: says so in words.
    void SetResults(const std::string& host, const std::vector<StoredResult>& results);

    // The figures drawn at size, in the window's font.
    std::vector<HistoryPoint> PointsAt(wxSize size) const;
    // What the plot says where it has no figure to show; empty where it has.
    std::string EmptyText() const;

private:
    struct Frame
    {
        wxRect area;     // inside the frame
        double topMbps;  // at the top of the scale
        double firstSec; // the first and last result's time, seconds since the epoch
        double lastSec;
    };
    Frame FrameAt(wxSize size) const;
    void Render(wxGraphicsContext& gc, wxSize size) const;
    void DrawScale(wxGraphicsContext& gc, const Frame& frame, const PlotColours& colours) const;
    void DrawDates(wxGraphicsContext& gc, const Frame& frame) const;
    void DrawLegend(wxGraphicsContext& gc, const Frame& frame, const PlotColours& colours) const;
    void DrawSeries(wxGraphicsContext& gc, const std::vector<HistoryPoint>& points, bool capacity,
                    const wxColour& colour) const;
    void OnPaint(wxPaintEvent& event);

    std::string m_host;
    std::vector<StoredResult> m_results;

    wxDECLARE_EVENT_TABLE();
};

class CHistoryWindow : public wxDialog
{
public:
    // A window of parent's, not yet shown.
    explicit CHistoryWindow(wxWindow* parent);

    // Reads host's results from store and shows them.
    void Load(const std::string& host, const CResultsStore& store);
    // Reads the results again, where the window shows host: a measurement of it has ended.
    void Reload(const std::string& host, const CResultsStore& store);

    CHistoryPlot* Plot() const { return m_plot; }
    wxListCtrl* List() const { return m_list; }

private:
    void Fill(const std::vector<StoredResult>& results);

    std::string m_host;
    CHistoryPlot* m_plot;
    wxListCtrl* m_list;
};
