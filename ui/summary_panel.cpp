#include "ui/summary_panel.h"

#include <algorithm>
#include <cstring>

#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/dcbuffer.h>
#include <wx/renderer.h>
#include <wx/settings.h>

#include "engine/capacity_output.h"
#include "engine/measurement_failure.h"
#include "platform/mfc/toolkit.h"

namespace
{
// Limits of the capacity interval's half-width, in percent, for the words of steadiness.
constexpr double STEADY_BELOW_PERCENT = 5;
constexpr double SOMEWHAT_UNSTEADY_TO_PERCENT = 20;
// The headline's size against the dialog's font.
constexpr double HEADLINE_SCALE = 1.6;
// Space around the text and between the headline and its note, in pixels.
constexpr int PADDING = 4;
constexpr int NOTE_GAP = 10;

// Unicode's first strong isolate and pop directional isolate: the host between them is a
// run of its own direction, so that a right-to-left name neither turns the line round nor
// takes the words after it into its run.
const char* const ISOLATE_START = "\u2068";
const char* const ISOLATE_END = "\u2069";

// The toolkit takes a line's direction from its first strong character, looking into the
// isolate for it: a line that starts with the host starts with this mark, which is strong
// left to right and shows nothing.
const char* const LEFT_TO_RIGHT_MARK = "\u200e";

std::string Isolated(const std::string& host)
{
    return ISOLATE_START + host + ISOLATE_END;
}

int Count(const MeasurementReport& report, bool small, bool answeredOnly)
{
    return static_cast<int>(std::count_if(report.probes.begin(), report.probes.end(),
                                          [&](const ProbeRecord& probe) {
                                              return probe.small == small &&
                                                     (!answeredOnly || probe.Answered());
                                          }));
}

std::string ProgressLine(const MeasurementReport& report)
{
    const int planned = report.probesPerSize;
    const std::string host = Isolated(report.host);
    const int small = Count(report, true, false);
    const int large = Count(report, false, false);
    if (report.address.empty() && report.probes.empty())
        return FormatText("Measuring %s: looking up the address", host.c_str());
    // The probe under way, as the title counts them.
    if (small < planned)
        return FormatText("Measuring %s: small probes %d of %d", host.c_str(), small + 1, planned);
    return FormatText("Measuring %s: large probes %d of %d", host.c_str(),
                      std::min(large + 1, planned), planned);
}

// The digits the summary gives the available bandwidth in: it comes from whole milliseconds,
// and no more is known of it.
constexpr int BANDWIDTH_DIGITS = 3;

// The unit every rate of a summary is given in: the capacity's, as the headline shows it, so
// that one window does not mix kbit/s and Mbit/s; else the bandwidth's own.
RateUnit SummaryUnit(const MeasurementReport& report)
{
    const DispersionEstimate& capacity = report.pathCapacity.estimate;
    if (report.pathCapacity.Ran() && capacity.claim == CapacityClaim::Figure)
        return UnitFor(capacity.kbps, SignificantDigits(capacity.kbps, capacity.halfWidthPercent));
    if (report.pathCapacity.Ran() && capacity.claim == CapacityClaim::LowerBound)
        return UnitFor(capacity.lowKbps, BANDWIDTH_DIGITS);
    if (report.pathCapacity.Ran() && capacity.claim == CapacityClaim::Unsteady)
        return UnitFor(capacity.highKbps, BANDWIDTH_DIGITS);
    return UnitFor(report.bandwidth.kbps, BANDWIDTH_DIGITS);
}

std::string BandwidthLine(const BandwidthFigure& bandwidth, RateUnit unit)
{
    if (!bandwidth.measured)
        return "Available bandwidth: cannot measure";
    if (bandwidth.tickArtefact)
        return "Available bandwidth: cannot measure (the sizes differ by less than a "
               "millisecond tick)";
    return "Available bandwidth: " +
           RateNumber(bandwidth.kbps, unit, BANDWIDTH_DIGITS, Rounding::Nearest) + " " +
           UnitName(unit);
}

std::string BandwidthLine(const MeasurementReport& report)
{
    return BandwidthLine(report.bandwidth, SummaryUnit(report));
}

// The tooltip: what the headline and the available bandwidth are, and what the ± says.
std::string SummaryTip(const MeasurementReport& report)
{
    std::string tip =
        "Path capacity: the rate of the path's narrowest link, from how far apart the replies "
        "to probes sent back to back arrive. It is the most a flow gets when nothing else "
        "uses that link.";
    if (report.pathCapacity.Ran() && report.pathCapacity.estimate.claim == CapacityClaim::Figure)
        tip += " The ± is the half-width of the interval the kept probe groups give: the true "
               "rate lies within it.";
    tip += "\nAvailable bandwidth: the figure of the list's result line, from how much longer "
           "the 1032-byte probes took than the 32-byte ones, in whole milliseconds: rough, and "
           "none at all on a path where both take the same millisecond.";
    if (report.LoadRan())
        tip += "\nShaping: the rate a token bucket on the path holds a flow to once its burst "
               "has passed, from the reply rate under load: what a long download gets.";
    return tip;
}

// Why nothing was measured although probes went out; the list's error lines give the numbers.
std::string FailureOf(const MeasurementReport& report)
{
    const bool callsFailed = std::any_of(report.events.begin(), report.events.end(),
                                         [](const ReportEvent& event)
                                         { return event.kind == ReportEvent::SocketError; });
    return callsFailed ? "too few replies to time; some socket calls failed"
                       : "too few replies to time";
}

// line as it fits into width pixels in dc's font: a host in it gives up its middle first, so
// that what the line says of it stays whole; other lines end in an ellipsis.
wxString FitLine(const wxDC& dc, const std::string& line, int width)
{
    const wxString whole = ToWx(line.c_str());
    if (dc.GetTextExtent(whole).x <= width)
        return whole;
    const size_t start = line.find(ISOLATE_START);
    const size_t end = line.find(ISOLATE_END);
    if (start != std::string::npos && end != std::string::npos && start < end)
    {
        const size_t hostAt = start + std::strlen(ISOLATE_START);
        const wxString before = ToWx(line.substr(0, hostAt).c_str());
        const wxString after = ToWx(line.substr(end).c_str());
        const int room = width - dc.GetTextExtent(before + after).x;
        if (room > 0)
        {
            const wxString host = wxControl::Ellipsize(
                ToWx(line.substr(hostAt, end - hostAt).c_str()), dc, wxELLIPSIZE_MIDDLE, room);
            if (dc.GetTextExtent(before + host + after).x <= width)
                return before + host + after;
        }
    }
    return wxControl::Ellipsize(whole, dc, wxELLIPSIZE_END, width);
}

wxFont HeadlineFont(const wxFont& base)
{
    wxFont font = base;
    font.SetFractionalPointSize(base.GetFractionalPointSize() * HEADLINE_SCALE);
    font.SetWeight(wxFONTWEIGHT_BOLD);
    return font;
}

wxColour TextColour(const wxWindow& window)
{
    return window.GetParent()->GetForegroundColour();
}
} // namespace

std::string LoadRateText(const RateInterval& rate)
{
    const double halfWidth = (rate.highBitsPerSecond - rate.lowBitsPerSecond) / 2;
    const double percent = rate.bitsPerSecond > 0 ? 100 * halfWidth / rate.bitsPerSecond : -1;
    return RateOf(rate.bitsPerSecond / 1000, percent);
}

std::string LoadBudgetText(double bytes, double seconds)
{
    return FormatText("%g MB in %g s", bytes / 1e6, seconds);
}

std::string SteadinessWord(const DispersionEstimate& capacity)
{
    switch (capacity.claim)
    {
    case CapacityClaim::LowerBound:
        return "lower bound";
    case CapacityClaim::NoFigure:
        return {};
    case CapacityClaim::Unsteady:
        return "unsteady";
    case CapacityClaim::Figure:
        break;
    }
    if (capacity.halfWidthPercent < STEADY_BELOW_PERCENT)
        return "steady";
    if (capacity.halfWidthPercent <= SOMEWHAT_UNSTEADY_TO_PERCENT)
        return "somewhat unsteady";
    return "unsteady";
}

namespace
{
// "199 kB", "1.2 MB".
std::string BytesText(double bytes)
{
    if (bytes < 1e6)
        return FormatText("%.0f kB", bytes / 1e3);
    return FormatText("%.1f MB", bytes / 1e6);
}

// What a step means for a flow, in a plain sentence.
std::string StepMeaning(const ShapingStep& step)
{
    const std::string burst = "A burst at the line's " + LoadRateText(step.peak) + ", then ";
    switch (step.kind)
    {
    case ShapingKind::Shaper:
        return burst + "a shaper queues the rest";
    case ShapingKind::Policer:
        return burst + "a policer drops the rest";
    case ShapingKind::ReplyRateLimiter:
        return "The host limits its echo replies; the path itself may be faster";
    case ShapingKind::None:
        break;
    }
    return burst + "the rate is held down";
}

const char* StepVerb(ShapingKind kind)
{
    switch (kind)
    {
    case ShapingKind::Shaper:
        return "Shaped to ";
    case ShapingKind::Policer:
        return "Policed to ";
    case ShapingKind::ReplyRateLimiter:
    case ShapingKind::None:
        break;
    }
    return "Held to ";
}

// Echo crosses both directions: what the load saw is the slower one's, and what it could not
// see, in short.
std::string LoadCaveat(const LoadRunResult& load)
{
    const std::vector<ShapingStep>& steps = load.shaping.steps;
    if (steps.size() > 1)
        return "Then held to " + LoadRateText(steps[1].sustained) + " after " +
               BytesText(steps[1].burst.bytes) + " more (the slower direction's)";
    if (load.shaping.needsSizeCheck)
        return "The slower direction's rate, or a host that limits its echo replies";
    if (load.shaping.found)
        return "Echo crosses both ways: this is the slower direction's rate";
    return "A larger bucket, or one above our sending rate, is out of sight";
}

// Why the load saw no step, when it sent.
std::string NoStepReason(const LoadRunResult& load)
{
    switch (load.stop)
    {
    case LoadStop::LossesWithoutShift:
        return "Stopped: requests went unanswered with no drop in rate to explain it";
    case LoadStop::Stopped:
        return "Stopped before the load was done";
    default:
        break;
    }
    return FormatText("The path kept its rate for the %.1f s of the load", load.elapsedMs / 1000.0);
}

// The headline, its note and two lines from what the load phase found.
void DescribeLoad(const MeasurementReport& report, SummaryText* text)
{
    const LoadRunResult& load = report.load;
    if (load.sent == 0)
    {
        text->headline = "No shaping measured";
        text->note = load.failures.empty() ? NOTHING_MEASURED
                                           : RunFailureText(load.failures.front(), report.host);
        return;
    }
    if (load.shaping.found && !load.shaping.steps.empty())
    {
        const ShapingStep& step = load.shaping.steps.front();
        text->headline = StepVerb(step.kind) + LoadRateText(step.sustained);
        text->note = "after " + BytesText(load.bucket.bytes);
        text->lines.push_back(StepMeaning(step));
    }
    else
    {
        text->headline = "No shaping seen";
        text->note = "within " + BytesText(load.sentBytes) + " at " +
                     RateOf(load.sentBitsPerSecond / 1000, 1);
        text->lines.push_back(NoStepReason(load));
    }
    text->lines.push_back(LoadCaveat(load));
}

// What the capacity headline is, in a plain sentence; empty where there is no figure.
std::string CapacityMeaning(CapacityClaim claim)
{
    switch (claim)
    {
    case CapacityClaim::Figure:
        return "The narrowest link's rate: the most a flow gets on an idle path";
    case CapacityClaim::Unsteady:
        return "Replies spread too widely for one figure of the narrowest link";
    case CapacityClaim::LowerBound:
        return "The narrowest link is faster than this host can time";
    case CapacityClaim::NoFigure:
        break;
    }
    return "";
}

// The headline and its note from the capacity phase's figure.
void DescribeCapacity(const MeasurementReport& report, SummaryText* text)
{
    const DispersionEstimate& capacity = report.pathCapacity.estimate;
    const CapacityClaim claim =
        report.pathCapacity.Ran() ? capacity.claim : CapacityClaim::NoFigure;
    switch (claim)
    {
    case CapacityClaim::Figure:
        text->headline = RateOf(capacity.kbps, capacity.halfWidthPercent);
        text->note = "path capacity, " + SteadinessWord(capacity) + " (" +
                     SpreadText(capacity.halfWidthPercent) + ")";
        return;
    case CapacityClaim::Unsteady:
        text->headline = "Unsteady";
        text->note = "path capacity between " + RateRange(capacity.lowKbps, capacity.highKbps);
        return;
    case CapacityClaim::LowerBound:
        text->headline = CapacityFigureText(capacity);
        text->note = "path capacity, " + SteadinessWord(capacity);
        return;
    case CapacityClaim::NoFigure:
        break;
    }
    text->headline = "No path capacity";
    text->note = FailureOf(report);
}
} // namespace

namespace
{
// A measurement that could not probe at all has one cause to name, and no figures; false when
// probes went out.
bool DescribeProbeFailure(const MeasurementReport& report, SummaryText* text)
{
    const ProbeFailure failure = ProbeFailureOf(report);
    if (failure == ProbeFailure::None)
        return false;
    const FailureWords words = WordsOf(failure, report);
    text->headline = words.cause;
    if (!words.remedy.empty())
        text->lines.push_back(words.remedy);
    return true;
}
} // namespace

namespace
{
SummaryText SummaryLinesOf(const MeasurementReport& report)
{
    SummaryText text;
    if (report.probesPerSize == 0)
    {
        text.lines.push_back("Type a host and press Start");
        return text;
    }
    if (report.stopped)
        text.headline = "Stopped";
    if (!report.estimated)
    {
        if (!report.stopped)
            text.lines.push_back(ProgressLine(report));
        return text;
    }
    if (!report.stopped && DescribeProbeFailure(report, &text))
        return text;
    const std::string host = Isolated(report.host);
    // The load phase comes last: once it has sent, what it found leads.
    if (report.LoadRan() && !report.measuringLoad && !report.stopped)
    {
        DescribeLoad(report, &text);
        return text;
    }
    if (report.measuringLoad)
    {
        DescribeCapacity(report, &text);
        text.lines.push_back(
            FormatText("Measuring %s: shaping, up to %s", host.c_str(),
                       LoadBudgetText(report.loadBudgetBytes, report.loadBudgetSeconds).c_str()));
        text.lines.push_back(BandwidthLine(report));
        return text;
    }
    if (report.measuringCapacity)
        text.lines.push_back(FormatText("Measuring %s: path capacity", host.c_str()));
    else if (report.stopped)
        text.note =
            report.loadBudgetBytes > 0 ? "during the shaping load" : "before the path capacity";
    else
    {
        DescribeCapacity(report, &text);
        const std::string meaning =
            CapacityMeaning(report.pathCapacity.Ran() ? report.pathCapacity.estimate.claim
                                                      : CapacityClaim::NoFigure);
        if (!meaning.empty())
            text.lines.push_back(meaning);
    }
    text.lines.push_back(BandwidthLine(report));
    text.lines.push_back(FormatText("%s%s: small %d/%d, large %d/%d answered", LEFT_TO_RIGHT_MARK,
                                    host.c_str(), Count(report, true, true), report.probesPerSize,
                                    Count(report, false, true), report.probesPerSize));
    return text;
}

} // namespace

SummaryText SummaryOf(const MeasurementReport& report)
{
    SummaryText text = SummaryLinesOf(report);
    if (report.estimated)
        text.tip = SummaryTip(report);
    return text;
}

BEGIN_MESSAGE_MAP(CSummaryPanel, CWnd)
EVT_PAINT(CSummaryPanel::OnPaintPanel)
EVT_SET_FOCUS(CSummaryPanel::OnFocusChange)
EVT_KILL_FOCUS(CSummaryPanel::OnFocusChange)
END_MESSAGE_MAP()

void CSummaryPanel::Update(const MeasurementReport& report)
{
    SummaryText text = SummaryOf(report);
    if (text.headline == m_text.headline && text.note == m_text.note &&
        text.lines == m_text.lines && text.tip == m_text.tip)
        return;
    m_text = std::move(text);
    if (wxWindow* window = GetWxWindow())
    {
        // Read by screen readers and by the tests' eyes alike.
        std::string label = m_text.headline.empty() ? "" : m_text.headline + " " + m_text.note;
        for (const std::string& line : m_text.lines)
            label += (label.empty() ? "" : "\n") + line;
        window->SetLabel(ToWx(label.c_str()));
        window->SetToolTip(ToWx(m_text.tip.c_str()));
        window->Refresh(false);
    }
}

wxSize CSummaryPanel::NeededSize() const
{
    wxWindow* window = GetWxWindow();
    wxCHECK_MSG(window, wxSize(), "the panel has no window");
    wxSize needed(0, 2 * PADDING);
    if (!m_text.headline.empty())
    {
        const wxFont headlineFont = HeadlineFont(window->GetFont());
        int width = 0;
        int height = 0;
        window->GetTextExtent(ToWx(m_text.headline.c_str()), &width, &height, nullptr, nullptr,
                              &headlineFont);
        needed.x = width + NOTE_GAP + window->GetTextExtent(ToWx(m_text.note.c_str())).x;
        needed.y += height;
    }
    for (const std::string& line : m_text.lines)
    {
        needed.x = std::max(needed.x, window->GetTextExtent(ToWx(line.c_str())).x);
        needed.y += window->GetCharHeight();
    }
    needed.x += 2 * PADDING;
    return needed;
}

wxString CSummaryPanel::ShownLine(size_t index) const
{
    wxWindow* window = GetWxWindow();
    wxCHECK_MSG(window && index < m_text.lines.size(), wxString(), "no such line");
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    return FitLine(dc, m_text.lines[index], TextWidth());
}

int CSummaryPanel::TextWidth() const
{
    return std::max(0, GetWxWindow()->GetClientSize().x - 2 * PADDING);
}

void CSummaryPanel::OnPaintPanel(wxPaintEvent& /*event*/)
{
    wxWindow* window = GetWxWindow();
    wxAutoBufferedPaintDC dc(window);
    Draw(dc);
    // A Tab stop like the controls around it, which show where the keyboard is.
    if (window->HasFocus())
        wxRendererNative::Get().DrawFocusRect(window, dc, wxRect(window->GetClientSize()));
}

void CSummaryPanel::OnFocusChange(wxFocusEvent& event)
{
    GetWxWindow()->Refresh(false);
    event.Skip();
}

void CSummaryPanel::Draw(wxDC& dc) const
{
    wxWindow* window = GetWxWindow();
    const wxSize size = window->GetClientSize();
    // The dialog's own background: the theme may draw a plain window in another shade.
    dc.SetBackground(wxBrush(window->GetParent()->GetBackgroundColour()));
    dc.Clear();
    dc.SetTextForeground(TextColour(*window));
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);

    // The text sits in the middle of the panel's height; a line too long for the width ends
    // in an ellipsis rather than running under the edge.
    const int width = TextWidth();
    int y = std::max(PADDING, (size.y - NeededSize().y) / 2 + PADDING);
    if (!m_text.headline.empty())
    {
        const wxFont base = window->GetFont();
        dc.SetFont(HeadlineFont(base));
        const wxString headline =
            wxControl::Ellipsize(ToWx(m_text.headline.c_str()), dc, wxELLIPSIZE_END, width);
        wxCoord headlineWidth = 0;
        wxCoord headlineHeight = 0;
        wxCoord headlineDescent = 0;
        dc.GetTextExtent(headline, &headlineWidth, &headlineHeight, &headlineDescent);
        dc.DrawText(headline, PADDING, y);

        // The note stands on the headline's baseline.
        dc.SetFont(base);
        const int noteX = PADDING + headlineWidth + NOTE_GAP;
        const wxString note = wxControl::Ellipsize(ToWx(m_text.note.c_str()), dc, wxELLIPSIZE_END,
                                                   std::max(0, size.x - PADDING - noteX));
        wxCoord noteWidth = 0;
        wxCoord noteHeight = 0;
        wxCoord noteDescent = 0;
        dc.GetTextExtent(note, &noteWidth, &noteHeight, &noteDescent);
        const int baseline = y + headlineHeight - headlineDescent;
        dc.DrawText(note, noteX, baseline - (noteHeight - noteDescent));
        y += headlineHeight;
    }
    dc.SetFont(window->GetFont());
    for (const std::string& line : m_text.lines)
    {
        dc.DrawText(FitLine(dc, line, width), PADDING, y);
        y += window->GetCharHeight();
    }
}
