// The result summary above the status list and the round-trip plot under it: what they say
// before, during and after a scripted measurement, the plot's points, colours and timeout
// marks read back from its pixels, its tooltips under the real pointer, and both fitting the
// theme and the font. The figures are checked against the status lines the list shows (an
// oracle of its own: the lines come through the posted messages, the summary from the report).
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/tooltip.h>
#include <wx/uiaction.h>

#include <dlfcn.h>

#include "engine/capacity.h"
#include "tests/support/scripted_network.h"
#include "tests/support/wait.h"
#include "tests/ui/ui_harness.h"
#include "ui/theme.h"

namespace
{
// The path of this program, as the summary's remedy names it.
std::string ProgramPath()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The summary's lines as they read: without the marks that set the direction of the host in
// them, which show nothing.
std::vector<std::string> VisibleLines(const SummaryText& text)
{
    std::vector<std::string> lines;
    for (std::string line : text.lines)
    {
        for (const char* mark : {"\u200e", "\u2068", "\u2069"})
        {
            for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark))
                line.erase(at, std::strlen(mark));
        }
        lines.push_back(line);
    }
    return lines;
}

// The text of the last list line that starts with prefix; empty if there is none.
std::string LastLineStarting(CProbeDlgView& dlg, const std::string& prefix)
{
    std::string found;
    for (const ListLine& line : ReadLines(dlg.List()))
    {
        if (line.text.rfind(prefix, 0) == 0)
            found = line.text;
    }
    return found;
}

// The word for a capacity line's interval, by the thresholds the summary promises.
std::string ExpectedWord(const std::string& capacityLine)
{
    std::smatch match;
    if (capacityLine.find("Path capacity: above ") == 0)
        return "lower bound";
    if (!std::regex_search(capacityLine, match, std::regex("\\(±([0-9.]+) %\\)")))
        return "steadiness unknown";
    const double percent = std::stod(match[1]);
    if (percent < 5)
        return "steady";
    return percent <= 20 ? "somewhat unsteady" : "unsteady";
}

wxColour Pixel(const wxImage& image, double x, double y)
{
    const int px = static_cast<int>(std::floor(x));
    const int py = static_cast<int>(std::floor(y));
    return wxColour(image.GetRed(px, py), image.GetGreen(px, py), image.GetBlue(px, py));
}

int Distance(const wxColour& a, const wxColour& b)
{
    return std::abs(a.Red() - b.Red()) + std::abs(a.Green() - b.Green()) +
           std::abs(a.Blue() - b.Blue());
}

// Five small and five large probes: the round trips (µs) of each, 0 for no reply.
struct ScriptedRun
{
    std::vector<std::int64_t> small;
    std::vector<std::int64_t> large;
};

void Script(CScriptedNetwork& net, const ScriptedRun& run)
{
    for (const auto* series : {&run.small, &run.large})
    {
        for (std::int64_t micros : *series)
            net.steps.push_back(micros > 0 ? AnswerMicros(micros) : NoAnswer());
    }
}

// Opens the dialog over a scripted network that answers as run says (with microsecond stamps
// unless told not), measures target.test with as many probes a size as the run has, and hands
// the dialog to check.
void MeasureScripted(const ScriptedRun& run, const std::function<void(CProbeDlgView&)>& check,
                     bool stamps = true)
{
    CScriptedNetwork net;
    net.stamps = stamps;
    Script(net, run);
    CProbeDlgView dlg(net.Environment());
    RunModal(dlg,
             [&]
             {
                 MeasureToTheLastLine(dlg, "target.test", std::to_string(run.small.size()).c_str());
                 check(dlg);
             });
}
} // namespace

TEST(ResultSummary, BeforeTheFirstMeasurementItSaysWhatToDo)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 const SummaryText& text = dlg.Summary().Text();
                 EXPECT_TRUE(text.headline.empty());
                 EXPECT_EQ(text.lines, std::vector<std::string>{"Type a host and press Start"});
                 EXPECT_EQ(dlg.SummaryWindow()->GetLabel(), "Type a host and press Start");
                 EXPECT_TRUE(dlg.Plot().Points().empty());
             });
}

TEST(ResultSummary, WhileMeasuringItSaysWhichProbeIsUnderWay)
{
    // Each wait holds until the test lets it go, so the summary can be read between probes.
    CScriptedNetwork net;
    std::atomic<int> waits{0};
    std::atomic<int> released{0};
    net.onSelect = [&]
    {
        const int wait = ++waits;
        PollUntil([&] { return released >= wait; }, std::chrono::seconds(20));
    };
    CProbeDlgView dlg(net.Environment());
    RunModal(dlg,
             [&]
             {
                 ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
                 dlg.StartMeasuring("target.test", "3");
                 struct Step
                 {
                     int waitsLetGo;
                     const char* expected;
                 };
                 for (const Step& step : {Step{0, "Measuring target.test: small probes 1 of 3"},
                                          Step{2, "Measuring target.test: small probes 3 of 3"},
                                          Step{3, "Measuring target.test: large probes 1 of 3"},
                                          Step{5, "Measuring target.test: large probes 3 of 3"}})
                 {
                     released = step.waitsLetGo;
                     EXPECT_TRUE(WaitFor(
                         [&] {
                             return VisibleLines(dlg.Summary().Text()) ==
                                    std::vector<std::string>{step.expected};
                         }))
                         << "expected \"" << step.expected << "\", shows \""
                         << (dlg.Summary().Text().lines.empty() ? ""
                                                                : dlg.Summary().Text().lines[0])
                         << "\"";
                     EXPECT_TRUE(dlg.Summary().Text().headline.empty());
                 }
                 released = 1000;
                 EXPECT_TRUE(WaitFor([&] { return !dlg.Animating(); }));
             });
}

TEST(ResultSummary, AfterAMeasurementItShowsTheReportsFigures)
{
    struct Case
    {
        const char* name;
        double pathKbps; // a scripted path of this rate both ways; 0: no replies
        bool jitter;     // replies held up to 3 ms each, in order
        int lostProbe;   // the probe sent n-th (from 0) gets no reply; -1: none
        bool resolves;
        const char* headline;  // "" when the list's capacity line is the oracle
        const char* noteStart; // how the note begins
        const char* replies;
        int bandwidth; // 1 measured, 0 not, -1 as the list's result line says
    };
    const Case cases[] = {
        // The millisecond times do not differ, so the specified figure cannot be had.
        {"steady, one large probe lost", 100000, false, 8, true, "100 Mbit/s",
         "path capacity, steady", "target.test: small 5/5, large 4/5 answered", 0},
        {"jittery", 10000, true, -1, true, "", "path capacity",
         "target.test: small 5/5, large 5/5 answered", -1},
        {"no replies", 0, false, -1, true, "No path capacity", "too few replies to time",
         "target.test: small 0/5, large 0/5 answered", 0},
        // A send that fails among others that go out: words, not the error's number.
        {"a failed send", 0, false, -1, true, "No path capacity",
         "too few replies to time; some socket calls failed",
         "target.test: small 0/5, large 0/5 answered", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CScriptedNetwork net;
        net.resolves = c.resolves;
        if (std::strcmp(c.name, "a failed send") == 0)
            net.sendErrors = {WSAEHOSTUNREACH};
        std::unique_ptr<ScriptedPath> path;
        if (c.pathKbps > 0)
        {
            path = std::make_unique<ScriptedPath>(net, c.pathKbps, c.pathKbps);
            if (c.jitter)
                path->jitter = [](size_t probe)
                { return static_cast<std::int64_t>(probe * 7919 % 3000); };
            path->lose = [&c](size_t probe, DWORD)
            { return static_cast<int>(probe) == c.lostProbe; };
        }
        CProbeDlgView dlg(net.Environment());
        RunModal(
            dlg,
            [&]
            {
                MeasureToTheLastLine(dlg, "target.test", "5");
                const SummaryText& text = dlg.Summary().Text();
                const std::string capacityLine = LastLineStarting(dlg, CAPACITY_LINE_PREFIX);
                if (*c.headline != '\0')
                {
                    EXPECT_EQ(text.headline, c.headline);
                }
                else
                {
                    // The figure as the list's capacity line has it.
                    EXPECT_FALSE(text.headline.empty());
                    EXPECT_NE(capacityLine.find(text.headline), std::string::npos) << capacityLine;
                }
                EXPECT_EQ(text.note.rfind(c.noteStart, 0), 0u) << text.note;
                if (capacityLine.find("(±") != std::string::npos)
                {
                    EXPECT_EQ(text.note.rfind(
                                  std::string("path capacity, ") + ExpectedWord(capacityLine), 0),
                              0u)
                        << text.note << " for " << capacityLine;
                }
                // Where there is a figure, a plain sentence under the headline says what it is.
                const bool figure = text.headline != "No path capacity";
                ASSERT_EQ(text.lines.size(), figure ? 3u : 2u);
                if (figure)
                {
                    EXPECT_NE(text.lines[0].find("narrowest link"), std::string::npos)
                        << text.lines[0];
                }
                const std::vector<std::string> figures(text.lines.end() - 2, text.lines.end());
                const std::string bandwidthLine = LastLineStarting(dlg, "Available bandwidth is: ");
                if (c.bandwidth >= 0)
                {
                    EXPECT_EQ(!bandwidthLine.empty(), c.bandwidth == 1) << bandwidthLine;
                }
                if (!bandwidthLine.empty())
                {
                    // The list's kbit/s in the headline's unit: one unit in the summary.
                    const int kbps = std::stoi(
                        bandwidthLine.substr(std::string("Available bandwidth is: ").size()));
                    const bool mbps = text.headline.find("Mbit/s") != std::string::npos;
                    const std::string expected =
                        mbps ? RateNumber(kbps, RateUnit::Mbps, 3, Rounding::Nearest) + " Mbit/s"
                             : FormatText("%d kbit/s", kbps);
                    EXPECT_EQ(figures[0], "Available bandwidth: " + expected);
                }
                else
                {
                    EXPECT_EQ(figures[0], "Available bandwidth: cannot measure");
                }
                EXPECT_EQ(VisibleLines(text).back(), c.replies);
            });
    }
}

// A measurement that could not probe its host says why once, in words, and claims no figures
// and no replies: the headline names the cause, a line what helps where one thing does, and
// no socket error number shows anywhere in the summary.
// The summary gives every rate in one unit, the headline's, and its tooltip says what each
// figure is; the ± is explained where there is one.
TEST(ResultSummary, OneUnitForEveryRateAndATipThatSaysWhatTheyAre)
{
    struct Case
    {
        const char* name;
        CapacityClaim claim;
        double capacityKbps;
        int bandwidthKbps;
        const char* bandwidthLine;
        bool plusMinusExplained;
    };
    const Case cases[] = {
        {"capacity in Mbit/s", CapacityClaim::Figure, 1000, 493,
         "Available bandwidth: 0.493 Mbit/s", true},
        {"capacity in kbit/s", CapacityClaim::Figure, 600, 493, "Available bandwidth: 493 kbit/s",
         true},
        {"a lower bound", CapacityClaim::LowerBound, 1580000, 8000,
         "Available bandwidth: 8.00 Mbit/s", false},
        {"no capacity", CapacityClaim::NoFigure, 0, 8000, "Available bandwidth: 8.00 Mbit/s",
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeasurementReport report;
        report.host = "target.test";
        report.probesPerSize = 5;
        report.estimated = true;
        report.bandwidth.measured = true;
        report.bandwidth.kbps = c.bandwidthKbps;
        if (c.claim != CapacityClaim::NoFigure)
        {
            report.pathCapacity.probes.resize(10);
            report.pathCapacity.estimate.claim = c.claim;
            report.pathCapacity.estimate.kbps = c.capacityKbps;
            report.pathCapacity.estimate.lowKbps = c.capacityKbps;
            report.pathCapacity.estimate.halfWidthPercent = 0.1;
        }
        const SummaryText text = SummaryOf(report);
        ASSERT_GE(text.lines.size(), 2u);
        // After the sentence that says what the headline is, where there is one.
        EXPECT_EQ(text.lines[text.lines.size() - 2], c.bandwidthLine);
        EXPECT_NE(text.tip.find("narrowest link"), std::string::npos) << text.tip;
        EXPECT_NE(text.tip.find("1032-byte probes"), std::string::npos) << text.tip;
        EXPECT_EQ(text.tip.find("The ±") != std::string::npos, c.plusMinusExplained) << text.tip;
    }
}

TEST(ResultSummary, AMeasurementThatCouldNotProbeNamesItsOneCause)
{
    struct Case
    {
        const char* name;
        bool resolves;
        long socketError;
        long sendError; // every send fails with it; 0: none
        std::string headline;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"name not found", false, 0, 0, "Name not found", {}},
        {"no permission",
         true,
         WSAEACCES,
         0,
         "No permission to send ICMP",
         {"run `sudo setcap cap_net_raw+p " + ProgramPath() + "`"}},
        {"no socket of the kind", true, WSAEAFNOSUPPORT, 0, "No ICMP socket could be opened", {}},
        {"no route", true, 0, WSAENETUNREACH, "No route to 198.18.0.2", {}},
        {"a route to an unreachable host", true, 0, WSAEHOSTUNREACH, "No route to 198.18.0.2", {}},
        {"sends refused", true, 0, WSAEACCES, "No probe could be sent to 198.18.0.2", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CScriptedNetwork net;
        net.resolves = c.resolves;
        net.socketError = c.socketError;
        if (c.sendError != 0)
            net.sendErrors = std::deque<long>(10, c.sendError);
        CProbeDlgView dlg(net.Environment());
        RunModal(dlg,
                 [&]
                 {
                     MeasureToTheLastLine(dlg, "target.test", "5");
                     const SummaryText& text = dlg.Summary().Text();
                     EXPECT_EQ(c.headline, text.headline);
                     EXPECT_EQ("", text.note);
                     EXPECT_EQ(c.lines, text.lines);
                     const std::string label(dlg.SummaryWindow()->GetLabel().utf8_str());
                     EXPECT_EQ(std::string::npos, label.find("WSAError")) << label;
                     EXPECT_EQ(std::string::npos, label.find("answered")) << label;
                     EXPECT_EQ(std::string::npos, label.find("100")) << label;
                 });
    }
}

namespace
{
struct PangoRect
{
    int x;
    int y;
    int width;
    int height;
};
} // namespace

extern "C"
{
    // The toolkit's own text layout, declared here rather than pulling in its headers: where
    // it puts each character of a line, as the panel's text is drawn.
    void* gtk_widget_create_pango_layout(void* widget, const char* text);
    void g_object_unref(void* object);
}

namespace
{
// The left edge, in pixels, at which window's text layout draws the character that starts at
// byte offset of text. Pango comes with GTK; the tests do not link it themselves.
int DrawnLeftEdge(wxWindow* window, const std::string& text, size_t offset)
{
    using IndexToPos = void (*)(void* layout, int index, PangoRect* position);
    static const auto indexToPos =
        reinterpret_cast<IndexToPos>(dlsym(RTLD_DEFAULT, "pango_layout_index_to_pos"));
    if (indexToPos == nullptr)
    {
        ADD_FAILURE() << "no pango_layout_index_to_pos in the process";
        return 0;
    }
    void* layout = gtk_widget_create_pango_layout(window->GetHandle(), text.c_str());
    PangoRect position{};
    indexToPos(layout, static_cast<int>(offset), &position);
    g_object_unref(layout);
    // Pango units; a right-to-left character's rectangle has a negative width.
    return std::min(position.x, position.x + position.width) / 1024;
}

std::string Repeated(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

// A measurement of host that got no reply, estimated.
MeasurementReport UnansweredReport(const std::string& host)
{
    MeasurementReport report;
    report.host = host;
    report.probesPerSize = 5;
    report.estimated = true;
    return report;
}
} // namespace

// The line of the replies reads the same whatever the host: a right-to-left name stays where
// the host goes, before the counts, and a name too long for the panel is shortened, never the
// counts.
TEST(ResultSummary, TheRepliesLineKeepsItsCountsWholeAndInOrderWhateverTheHost)
{
    struct Case
    {
        const char* name;
        std::string host;
    };
    const Case cases[] = {
        {"right to left",
         "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d-\xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d.invalid"},
        {"240 characters", std::string(228, 'a') + ".example.org"},
        {"right to left and long", Repeated("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d-", 40) + "invalid"},
    };
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 const std::string counts = ": small 0/5, large 0/5 answered";
                 for (const Case& c : cases)
                 {
                     SCOPED_TRACE(c.name);
                     dlg.Summary().Update(UnansweredReport(c.host));
                     const SummaryText& text = dlg.Summary().Text();
                     ASSERT_EQ(text.lines.size(), 2u);
                     const std::string line = text.lines[1];
                     const size_t host = line.find(c.host);
                     const size_t small = line.find(counts);
                     ASSERT_NE(host, std::string::npos) << line;
                     ASSERT_NE(small, std::string::npos) << line;
                     wxWindow* panel = dlg.SummaryWindow();
                     // Where the host's characters lie; to the right of all of them the counts.
                     int hostRight = 0;
                     for (size_t at = host; at < host + c.host.size(); ++at)
                     {
                         if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80)
                             hostRight = std::max(hostRight, DrawnLeftEdge(panel, line, at));
                     }
                     EXPECT_LT(hostRight, DrawnLeftEdge(panel, line, small + 2))
                         << "part of the host is drawn right of the counts";

                     const std::string shown(dlg.Summary().ShownLine(1).utf8_str());
                     EXPECT_GE(shown.size(), counts.size());
                     EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), counts.size())),
                               counts)
                         << shown;
                     EXPECT_LE(panel->GetTextExtent(wxString::FromUTF8(shown)).x,
                               panel->GetClientSize().x)
                         << shown;
                 }
             });
}

TEST(ResultSummary, TheWordFollowsTheInterval)
{
    struct Case
    {
        CapacityClaim claim;
        double spread;
        const char* word;
    };
    const Case cases[] = {
        {CapacityClaim::Figure, 0.1, "steady"},
        {CapacityClaim::Figure, 4.9, "steady"},
        {CapacityClaim::Figure, 5, "somewhat unsteady"},
        {CapacityClaim::Figure, 20, "somewhat unsteady"},
        {CapacityClaim::Figure, 20.1, "unsteady"},
        {CapacityClaim::Unsteady, 40, "unsteady"},
        {CapacityClaim::LowerBound, 3, "lower bound"},
        {CapacityClaim::NoFigure, 3, ""},
    };
    for (const Case& c : cases)
    {
        DispersionEstimate capacity;
        capacity.claim = c.claim;
        capacity.kbps = 9870;
        capacity.halfWidthPercent = c.spread;
        EXPECT_EQ(SteadinessWord(capacity), c.word) << c.spread;
    }
}

TEST(RoundTripPlot, ThePointsOfARunWithATimeoutAreDrawnInTheirSeriesColours)
{
    // Small probe 3 and large probe 2 go unanswered.
    const ScriptedRun run{{1000, 1400, 0, 1200, 1000}, {2200, 0, 2600, 2400, 2300}};
    MeasureScripted(
        run,
        [&](CProbeDlgView& dlg)
        {
            const std::vector<PlotPoint>& points = dlg.Plot().Points();
            ASSERT_EQ(points.size(), 10u);
            for (size_t i = 0; i < points.size(); ++i)
            {
                const bool small = i < 5;
                const std::int64_t micros = (small ? run.small : run.large)[i % 5];
                SCOPED_TRACE("probe " + std::to_string(i));
                EXPECT_EQ(points[i].small, small);
                EXPECT_EQ(points[i].index, static_cast<int>(i % 5));
                EXPECT_EQ(points[i].answered, micros > 0);
                if (micros > 0)
                {
                    EXPECT_EQ(points[i].micros, static_cast<double>(micros));
                    EXPECT_FALSE(points[i].fromTicks);
                }
            }

            const wxSize size(420, 220);
            const wxImage image = dlg.Plot().RenderBitmap(size).ConvertToImage();
            const CPlotGeometry geometry = dlg.Plot().GeometryAt(size);
            const PlotColours colours = ThemePlotColours(dlg.Window()->GetBackgroundColour());
            ASSERT_GT(Distance(colours.small, colours.large), 60) << "the two series look alike";
            for (size_t i = 0; i < points.size(); ++i)
            {
                SCOPED_TRACE("probe " + std::to_string(i));
                const wxPoint2DDouble at = geometry.PointAt(points[i]);
                const wxColour expected = points[i].small ? colours.small : colours.large;
                EXPECT_LT(Distance(Pixel(image, at.m_x, at.m_y), expected), 40);
                if (!points[i].answered)
                {
                    // A cross in the lane above the round trips: its arms reach out
                    // diagonally, while the lane's edge runs straight.
                    EXPECT_GT(at.m_y, geometry.Area().y);
                    EXPECT_LT(at.m_y, geometry.ValuesTop());
                    EXPECT_LT(Distance(Pixel(image, at.m_x + 2.5, at.m_y + 2.5), expected), 120);
                    EXPECT_LT(Distance(Pixel(image, at.m_x - 2.5, at.m_y + 2.5), expected), 120);
                }
            }
            // Between the points the plot's face shows.
            const wxRect area = geometry.Area();
            EXPECT_EQ(Pixel(image, area.GetRight() - 1, area.GetBottom() - 1), colours.face);
        });
}

// 99 probes of each size, with a loss of both sizes at the same probe: every marker stands
// apart from its neighbours, the two losses do not hide each other, the legend names the
// sizes, and the round-trip axis says its unit once, in milliseconds, however high the scale.
TEST(RoundTripPlot, NinetyNineProbesOfEachSizeStayReadable)
{
    ScriptedRun run;
    for (int i = 0; i < 99; ++i)
    {
        run.small.push_back(400 + i * 37 % 300);
        run.large.push_back(1200 + i * 53 % 400);
    }
    run.small[20] = run.large[20] = 0;
    MeasureScripted(
        run,
        [&](CProbeDlgView& dlg)
        {
            const std::vector<PlotPoint>& points = dlg.Plot().Points();
            ASSERT_EQ(points.size(), 198u);
            EXPECT_EQ(dlg.Plot().LegendTexts(),
                      (std::vector<std::string>{"32 bytes", "1032 bytes", "no reply"}));

            const wxSize size(460, 200);
            const CPlotGeometry geometry = dlg.Plot().GeometryAt(size);
            const double spacing = static_cast<double>(geometry.Area().width) / 99;
            EXPECT_LT(2 * geometry.MarkerRadius() + 1, spacing)
                << "neighbouring markers touch: " << geometry.MarkerRadius() << " px wide by half, "
                << spacing << " px apart";

            const wxImage image = dlg.Plot().RenderBitmap(size).ConvertToImage();
            const PlotColours colours = ThemePlotColours(dlg.Window()->GetBackgroundColour());
            const wxPoint2DDouble smallLoss = geometry.PointAt(points[20]);
            const wxPoint2DDouble largeLoss = geometry.PointAt(points[99 + 20]);
            EXPECT_GE(std::hypot(smallLoss.m_x - largeLoss.m_x, smallLoss.m_y - largeLoss.m_y),
                      2 * geometry.CrossRadius())
                << "the two losses of probe 21 lie on each other";
            EXPECT_LT(Distance(Pixel(image, smallLoss.m_x, smallLoss.m_y), colours.small), 40);
            EXPECT_LT(Distance(Pixel(image, largeLoss.m_x, largeLoss.m_y), colours.large), 40);

            EXPECT_EQ(dlg.Plot().AxisTitle(), "Round trip (ms)");
            for (double top : {1000.0, 5000.0, 20000.0, 2e6})
            {
                for (double value : {0.0, top / 2, top})
                {
                    const std::string label = AxisText(value);
                    EXPECT_TRUE(std::regex_match(label, std::regex("[0-9.]+")))
                        << label << " on a scale to " << top << " µs";
                    EXPECT_DOUBLE_EQ(std::stod(label), value / 1000);
                }
            }
        });
}

TEST(RoundTripPlot, WithoutMicrosecondTimesItPlotsTheMillisecondCount)
{
    MeasureScripted(
        {{3000}, {7000}},
        [&](CProbeDlgView& dlg)
        {
            const std::vector<PlotPoint>& points = dlg.Plot().Points();
            ASSERT_EQ(points.size(), 2u);
            const MeasurementReport report = dlg.Report();
            for (size_t i = 0; i < 2; ++i)
            {
                EXPECT_TRUE(points[i].fromTicks);
                EXPECT_EQ(points[i].micros, report.probes[i].roundTripMs * 1000.0);
                EXPECT_GT(points[i].micros, 0);
            }
            EXPECT_NE(PointText(points[0]).find("(millisecond count)"), std::string::npos);
        },
        false);
}

TEST(RoundTripPlot, HoveringAPointShowsItsValue)
{
    MeasureScripted(
        {{1000, 1400, 0}, {2200, 2500, 2300}},
        [&](CProbeDlgView& dlg)
        {
            wxWindow* plot = dlg.PlotWindow();
            const CPlotGeometry geometry = dlg.Plot().GeometryAt(plot->GetClientSize());
            struct Case
            {
                size_t point;
                const char* tip;
            };
            wxUIActionSimulator pointer;
            for (const Case& c :
                 {Case{1, "Small probe 2: 1 400 µs"}, Case{2, "Small probe 3: no reply"},
                  Case{4, "Large probe 2: 2 500 µs"}})
            {
                const wxPoint2DDouble at = geometry.PointAt(dlg.Plot().Points()[c.point]);
                pointer.MouseMove(plot->ClientToScreen(
                    wxPoint(static_cast<int>(at.m_x) + 1, static_cast<int>(at.m_y) + 1)));
                EXPECT_TRUE(
                    WaitFor([&] { return plot->GetToolTipText() == wxString::FromUTF8(c.tip); }))
                    << "shows \"" << plot->GetToolTipText() << "\" for " << c.tip;
            }
            // Away from every point, no tip.
            const wxRect area = geometry.Area();
            pointer.MouseMove(plot->ClientToScreen(wxPoint(area.x + 2, area.GetBottom() - 2)));
            EXPECT_TRUE(WaitFor([&] { return plot->GetToolTipText().empty(); }));
        });
}

// Run once per theme (see CMakeLists.txt): the series stand out from the plot's face, and the
// summary's text from the dialog, on the screen.
TEST(Theme, SummaryAndPlotAreReadable)
{
    MeasureScripted(
        {{1000, 1400, 0}, {2200, 2500, 2300}},
        [&](CProbeDlgView& dlg)
        {
            const PlotColours colours = ThemePlotColours(dlg.Window()->GetBackgroundColour());
            EXPECT_GE(ContrastRatio(colours.small, colours.face), 3.0);
            EXPECT_GE(ContrastRatio(colours.large, colours.face), 3.0);
            EXPECT_GE(ContrastRatio(colours.text, colours.face), 3.0);

            // The headline's pixels on the screen: the strongest contrast in the
            // summary's upper half against its corner.
            wxWindow* summary = dlg.SummaryWindow();
            const wxRect rect = summary->GetRect();
            double best = 1;
            ASSERT_TRUE(WaitFor(
                [&]
                {
                    const wxImage shot = CaptureClient(dlg.Window());
                    if (!shot.IsOk())
                        return false;
                    const wxColour corner = Pixel(shot, rect.x + 1, rect.y + 1);
                    best = 1;
                    for (int y = rect.y; y < rect.y + rect.height / 2; ++y)
                        for (int x = rect.x; x < rect.x + rect.width / 2; ++x)
                            best = std::max(best, ContrastRatio(Pixel(shot, x, y), corner));
                    return best >= 4.5;
                }))
                << "the summary's text stands out only " << best << ":1";
        });
}

// Run once per font setting: the summary's three lines and the plot's legend fit at the
// dialog's smallest size.
TEST(FontLayout, SummaryAndPlotFitTheFont)
{
    MeasureScripted({{1000, 1000, 1000}, {1160, 0, 1160}},
                    [&](CProbeDlgView& dlg)
                    {
                        const wxSize needed = dlg.Summary().NeededSize();
                        const wxSize summary = dlg.SummaryWindow()->GetClientSize();
                        EXPECT_LE(needed.y, summary.y) << "the summary's lines are cut";
                        EXPECT_LE(needed.x, summary.x) << "a summary line ends in an ellipsis";

                        wxWindow* plot = dlg.PlotWindow();
                        const CPlotGeometry geometry = dlg.Plot().GeometryAt(plot->GetClientSize());
                        EXPECT_GE(geometry.Area().height, 2 * plot->GetCharHeight())
                            << "too little room for the points";
                        EXPECT_GE(geometry.Area().x, plot->GetTextExtent("0").x);
                    });
}
