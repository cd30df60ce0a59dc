// The reply rate over the load phase: how fast the replies came back, second by second, in
// Mbit/s, with the rate a token bucket held the path to as a dashed line across it, so that
// the step from the burst down to that rate shows. It draws in the round-trip plot's window,
// in its place, while the report holds a load phase's rates, and leaves the window to the
// round-trip plot otherwise. Everything it shows comes from the measurement report.
#pragma once

#include <string>
#include <vector>

#include <wx/gdicmn.h>
#include <wx/geometry.h>

#include "engine/measurement_report.h"
#include "platform/mfc/afxwin.h"

class wxBitmap;
class wxGraphicsContext;
class wxMouseEvent;
class wxPaintEvent;

// Where the rate plot puts its parts in a window of size pixels whose text is textHeight tall.
class CRateGeometry
{
public:
    CRateGeometry(const std::vector<ReplyRateSample>& rates,
                  const std::vector<RateInterval>& heldRates, wxSize size, int textHeight,
                  int labelWidth);

    // Inside the frame: the rates from 0 at the bottom to TopBitsPerSecond at the top, and
    // from 0 s at the left to EndSeconds at the right.
    wxRect Area() const { return m_area; }
    // Round numbers above the highest rate (the held ones too) and the last stretch.
    double TopBitsPerSecond() const { return m_topBitsPerSecond; }
    double EndSeconds() const { return m_endSeconds; }
    wxPoint2DDouble PointAt(double seconds, double bitsPerSecond) const;
    // The sample nearest to x, or -1 with none.
    int Nearest(const std::vector<ReplyRateSample>& rates, double x) const;

private:
    wxRect m_area;
    double m_topBitsPerSecond = 1e6;
    double m_endSeconds = 1;
};

// The scale's label of a rate in the Mbit/s its title names: "0", "0.5", "20".
std::string RateAxisText(double bitsPerSecond);
// "1.25 s: 2.01 Mbit/s": the tooltip's words for a sample.
std::string RateSampleText(const ReplyRateSample& sample);

class CRatePlot : public CWnd
{
public:
    // Shows the load phase's reply rates of report, once it has ended. User-interface thread.
    void Update(const MeasurementReport& report);

    // Whether there are rates to show: the plot then takes the round-trip plot's place.
    bool Showing() const { return !m_rates.empty(); }
    const std::vector<ReplyRateSample>& Points() const { return m_rates; }
    // The rates the bucket held the path to, one per step found: the dashed lines.
    const std::vector<RateInterval>& HeldRates() const { return m_heldRates; }
    // The axes' titles, with their units.
    static std::string RateAxisTitle();
    static std::string TimeAxisTitle();
    // The dashed line's label: "held to 2.00 Mbit/s".
    std::string HeldRateLabel(size_t step) const;
    CRateGeometry GeometryAt(wxSize size) const;
    // The plot drawn into a bitmap of size pixels, as the window shows it at that size.
    wxBitmap RenderBitmap(wxSize size) const;

private:
    void Render(wxGraphicsContext& gc, wxSize size) const;
    void DrawScale(wxGraphicsContext& gc, const CRateGeometry& geometry, wxSize size) const;
    void DrawRates(wxGraphicsContext& gc, const CRateGeometry& geometry,
                   const wxColour& colour) const;
    void DrawHeldRates(wxGraphicsContext& gc, const CRateGeometry& geometry,
                       const wxColour& colour) const;
    void OnPaintPlot(wxPaintEvent& event);
    void OnMouseOverPlot(wxMouseEvent& event);
    void OnMouseLeavePlot(wxMouseEvent& event);

    std::vector<ReplyRateSample> m_rates;
    std::vector<RateInterval> m_heldRates;
    int m_hovered = -1;

    DECLARE_MESSAGE_MAP()
};
