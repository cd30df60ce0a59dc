// The result summary above the status list: after a measurement the path capacity in large
// type with a word for how steady it was, the available bandwidth and the replies of each
// size; before the first one what to do; during one what is under way; the one cause where no
// probe could go out, and "Stopped" where the user ended it. After a load phase it leads with
// what the path holds a flow to once a burst has passed, and what that means. Everything it
// shows comes from the measurement report.
#pragma once

#include <string>
#include <vector>

#include "engine/measurement_report.h"
#include "platform/mfc/afxwin.h"

class wxDC;
class wxFocusEvent;
class wxPaintEvent;
class wxSize;
class wxString;

// What the summary says, in the order it is drawn.
struct SummaryText
{
    std::string headline; // large type; may be empty
    std::string note;     // beside the headline, in the dialog's font
    std::vector<std::string> lines;
    // What the figures are and how they were had, in plain words: the panel's tooltip.
    std::string tip;
};

// "steady" below ±5 %, "somewhat unsteady" to ±20 %, "unsteady" above, "lower bound" for a
// capacity known only to lie above its figure, "steadiness unknown" without a second answer
// of a size to compare with; empty when nothing was measured.
std::string SteadinessWord(const DispersionEstimate& capacity);

// A rate the load phase found, in the digits its interval calls for: "2.00 Mbit/s".
std::string LoadRateText(const RateInterval& rate);
// What a load phase may send: "30 MB in 10 s".
std::string LoadBudgetText(double bytes, double seconds);

// The summary of report: before any measurement (no probes asked for), during one (no
// estimate yet), after it, or after Stop.
SummaryText SummaryOf(const MeasurementReport& report);

class CSummaryPanel : public CWnd
{
public:
    // Shows report; the panel repaints when what it says changes. User-interface thread.
    void Update(const MeasurementReport& report);
    const SummaryText& Text() const { return m_text; }
    // The size the text needs in the window's fonts (a line cut short with an ellipsis needs
    // no more than its first letters).
    wxSize NeededSize() const;
    // Line index of Text().lines as the panel draws it at its width now.
    wxString ShownLine(size_t index) const;

private:
    void OnPaintPanel(wxPaintEvent& event);
    // The focus frame comes and goes with the keyboard focus.
    void OnFocusChange(wxFocusEvent& event);
    void Draw(wxDC& dc) const;
    // The width the lines have, inside the panel's padding.
    int TextWidth() const;

    SummaryText m_text;

    DECLARE_MESSAGE_MAP()
};
