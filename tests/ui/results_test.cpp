// What the dialog keeps of its measurements, with real widgets: each measurement it ends goes
// to the results file (to loopback, and over a scripted network for the runs that do not
// finish), the history window shows a host's stored records as points and rows, the shown
// measurement exports as JSON and CSV and its plot as PNG and SVG, and a measurement that ends
// in the background asks for attention. The files are checked against the schema and against
// the status lines the list shows (which came through the posted messages), not the report.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/listctrl.h>

#include "cli/measurement.h"
#include "tests/support/finished_report.h"
#include "tests/support/json_schema.h"
#include "tests/support/scripted_network.h"
#include "tests/support/text_file.h"
#include "tests/support/wait.h"
#include "tests/ui/notification_service.h"
#include "tests/ui/ui_harness.h"
#include "ui/history_view.h"
#include "ui/theme.h"

// Last: X11's macros (None, Status) would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C"
{
    void* gtk_widget_get_window(void* widget);
    unsigned long gdk_x11_window_get_xid(void* window);
}

namespace
{
// A data folder of each test's own, so that the results file starts as the test says.
class FreshResultsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The test program's own data folder (RunUiTests sets it), never the user's.
        const char* saved = std::getenv("XDG_DATA_HOME");
        ASSERT_NE(saved, nullptr);
        m_saved = saved;
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::replace(name.begin(), name.end(), '/', '_');
        m_folder = (std::filesystem::path(m_saved) / name).string();
        std::filesystem::remove_all(m_folder);
        setenv("XDG_DATA_HOME", m_folder.c_str(), 1);
    }
    void TearDown() override
    {
        setenv("XDG_DATA_HOME", m_saved.c_str(), 1);
        std::filesystem::remove_all(m_folder);
    }

    std::string ResultsPath() const { return m_folder + "/ostrel/results.jsonl"; }
    std::string ScratchFile(const std::string& name) const
    {
        std::filesystem::create_directories(m_folder);
        return m_folder + "/" + name;
    }

    std::string m_saved;
    std::string m_folder;
};

using ResultsFile = FreshResultsTest;
using HistoryWindow = FreshResultsTest;
using Export = FreshResultsTest;
using Attention = FreshResultsTest;

// The texts of the list's lines that are not separators.
std::vector<std::string> ListTexts(CProbeDlgView& dlg)
{
    std::vector<std::string> texts;
    for (const ListLine& line : ReadLines(dlg.List()))
    {
        if (line.image != ICON_SEPARATOR)
            texts.push_back(line.text);
    }
    return texts;
}

nlohmann::json Parsed(const std::string& text)
{
    return nlohmann::json::parse(text, nullptr, false);
}

void ExpectValid(const std::string& documents)
{
    std::string faults;
    EXPECT_TRUE(MatchesJsonSchema(documents, &faults)) << faults << "\n" << documents;
}

// Five replies of each size, in µs.
void ScriptReplies(CScriptedNetwork& net, int count)
{
    for (int i = 0; i < 2 * count; ++i)
        net.steps.push_back(i == 1 ? NoAnswer() : AnswerMicros(i < count ? 800 : 9000));
}
} // namespace

TEST_F(ResultsFile, AMeasurementToLoopbackIsAppendedAsTheJsonLinesRecord)
{
    if (!CanOpenIcmpSocket())
        GTEST_SKIP() << "needs root or a group in net.ipv4.ping_group_range for ICMP sockets";
    // What was there stays, whatever it is.
    std::filesystem::create_directories(m_folder + "/ostrel");
    std::ofstream(ResultsPath()) << "an older line that is no record\n";
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 MeasureToTheLastLine(dlg, "127.0.0.1", "1");
                 const std::vector<std::string> lines = SplitLines(ReadFile(ResultsPath()));
                 ASSERT_EQ(lines.size(), 2u);
                 EXPECT_EQ(lines[0], "an older line that is no record");
                 ExpectValid(lines[1]);
                 const nlohmann::json record = Parsed(lines[1]);
                 EXPECT_EQ(record["host"], "127.0.0.1");
                 EXPECT_EQ(record["address"], "127.0.0.1");
                 EXPECT_EQ(record["mode"], "bandwidth");
                 EXPECT_EQ(record["probes_per_size"], 1);
                 EXPECT_EQ(record["sent"], 2);
                 EXPECT_EQ(record["finished"], true);
                 EXPECT_EQ(record["lines"].get<std::vector<std::string>>(), ListTexts(dlg));
             });
}

TEST_F(ResultsFile, RunsThatDoNotResolveOrAreClosedAreRecordedAsWhatTheyAre)
{
    struct Case
    {
        const char* name;
        bool resolves;
        bool closeAtOnce; // close the dialog right after Start
        bool finished;
    };
    for (const Case& c :
         {Case{"HostNotFound", false, false, true}, Case{"ClosedDuringTheRuns", true, true, false}})
    {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_folder);
        CScriptedNetwork net;
        net.resolves = c.resolves;
        ScriptReplies(net, 5);
        std::vector<std::string> shown;
        CProbeDlgView dlg(net.Environment());
        RunModal(dlg,
                 [&]
                 {
                     if (c.closeAtOnce)
                     {
                         // Before any line or completion is handled: the measurement is cut.
                         dlg.StartMeasuring("target.test", "5");
                         dlg.Press(IDCANCEL);
                         return;
                     }
                     MeasureToTheLastLine(dlg, "target.test", "5");
                     shown = ListTexts(dlg);
                 });
        const std::vector<std::string> lines = SplitLines(ReadFile(ResultsPath()));
        ASSERT_EQ(lines.size(), 1u);
        ExpectValid(lines[0]);
        const nlohmann::json record = Parsed(lines[0]);
        EXPECT_EQ(record["host"], "target.test");
        EXPECT_EQ(record["finished"], c.finished);
        if (!c.resolves)
        {
            EXPECT_TRUE(record["address"].is_null());
            EXPECT_EQ(record["lines"].get<std::vector<std::string>>(), shown);
            EXPECT_EQ(record["sent"], 0);
        }
    }
}

namespace
{
// The record of a finished measurement of host at secondsAfterEpoch with the capacity in
// Mbit/s and the available bandwidth in kbit/s.
std::string StoredRecord(const std::string& host, long secondsAfterEpoch, double capacityMbps,
                         int kbps)
{
    return MeasurementJson(FinishedReport(
        host, std::chrono::system_clock::from_time_t(secondsAfterEpoch), kbps, capacityMbps));
}

std::string LocalText(long secondsAfterEpoch)
{
    const time_t seconds = secondsAfterEpoch;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::vector<std::vector<std::string>> ListRows(wxListCtrl* list)
{
    std::vector<std::vector<std::string>> rows;
    for (long row = 0; row < list->GetItemCount(); ++row)
    {
        std::vector<std::string> cells;
        for (int column = 0; column < list->GetColumnCount(); ++column)
            cells.emplace_back(list->GetItemText(row, column).utf8_str());
        rows.push_back(cells);
    }
    return rows;
}

int Distance(const wxColour& a, const wxColour& b)
{
    return std::abs(a.Red() - b.Red()) + std::abs(a.Green() - b.Green()) +
           std::abs(a.Blue() - b.Blue());
}

// The screen's pixels of window once it has painted its background, which fills its corner.
wxImage CapturePainted(wxWindow* window, const wxColour& background)
{
    window->Refresh();
    window->Update();
    wxImage image;
    WaitFor(
        [&]
        {
            image = CaptureClient(window);
            return image.IsOk() &&
                   Distance(wxColour(image.GetRed(0, 0), image.GetGreen(0, 0), image.GetBlue(0, 0)),
                            background) < 10;
        },
        std::chrono::seconds(5));
    return image;
}

// Opens the history of host from the dialog, as the Results menu does; check runs while it
// shows, in its modal loop, and then it is closed.
void WithHistory(CProbeDlgView& dlg, const char* host,
                 const std::function<void(CHistoryWindow* window)>& check)
{
    dlg.Fill(host, "5");
    bool checked = false;
    wxTheApp->CallAfter(
        [&]
        {
            CHistoryWindow* window = dlg.Results().HistoryWindow();
            checked = true;
            if (window == nullptr)
            {
                ADD_FAILURE() << "no history window";
                return;
            }
            EXPECT_TRUE(WaitFor([&] { return window->IsShownOnScreen(); }));
            check(window);
            if (window->IsModal())
                window->EndModal(wxID_CANCEL);
        });
    dlg.Results().Run(CDialogResults::ID_HISTORY, dlg.Window(), host, dlg.Report(), dlg.Plot());
    EXPECT_TRUE(checked);
    EXPECT_EQ(dlg.Results().HistoryWindow(), nullptr) << "closed, it is gone";
}

constexpr long T0 = 1798761600; // 2027-01-01 00:00 UTC
} // namespace

TEST_F(HistoryWindow, ThreeStoredRecordsShowAsThreePointsOfEachFigureAndThreeRows)
{
    std::filesystem::create_directories(m_folder + "/ostrel");
    {
        std::ofstream file(ResultsPath());
        file << StoredRecord("history.test", T0, 10, 5000) << "\n"
             << StoredRecord("other.test", T0 + 60, 99, 99000) << "\n"
             << "{\"cut short\n"
             << StoredRecord("history.test", T0 + 3600, 20, 8000) << "\n"
             << StoredRecord("History.test", T0 + 2 * 86400, 15, 6000) << "\n";
    }
    CProbeDlgView dlg;
    RunModal(
        dlg,
        [&]
        {
            WithHistory(
                dlg, "HISTORY.test",
                [&](CHistoryWindow* window)
                {
                    EXPECT_EQ(window->GetTitle(), "History of HISTORY.test");
                    using Row = std::vector<std::string>;
                    EXPECT_EQ(ListRows(window->List()),
                              (std::vector<Row>{{LocalText(T0 + 2 * 86400), "15.0 Mbit/s",
                                                 "6.00 Mbit/s", "2 of 2", "finished"},
                                                {LocalText(T0 + 3600), "20.0 Mbit/s", "8.00 Mbit/s",
                                                 "2 of 2", "finished"},
                                                {LocalText(T0), "10.0 Mbit/s", "5.00 Mbit/s",
                                                 "2 of 2", "finished"}}));

                    CHistoryPlot* plot = window->Plot();
                    EXPECT_EQ(plot->EmptyText(), "");
                    const std::vector<HistoryPoint> points = plot->PointsAt(plot->GetClientSize());
                    std::vector<double> capacity;
                    std::vector<double> bandwidth;
                    std::vector<double> x;
                    for (const HistoryPoint& point : points)
                    {
                        (point.capacity ? capacity : bandwidth).push_back(point.megabits);
                        if (point.capacity)
                            x.push_back(point.at.m_x);
                    }
                    EXPECT_EQ(capacity, (std::vector<double>{10, 20, 15}));
                    EXPECT_EQ(bandwidth, (std::vector<double>{5, 8, 6}));
                    // Along by date: an hour apart, then two days less an hour.
                    ASSERT_EQ(x.size(), 3u);
                    EXPECT_LT(x[0], x[1]);
                    EXPECT_NEAR((x[1] - x[0]) / (x[2] - x[0]), 1.0 / 48, 0.01);

                    // On the screen: each point in its series' colour, higher figures higher up.
                    const PlotColours colours = ThemePlotColours(window->GetBackgroundColour());
                    const wxImage shown = CapturePainted(plot, colours.background);
                    ASSERT_TRUE(shown.IsOk());
                    for (const HistoryPoint& point : points)
                    {
                        const int px = static_cast<int>(point.at.m_x);
                        const int py = static_cast<int>(point.at.m_y);
                        const wxColour pixel(shown.GetRed(px, py), shown.GetGreen(px, py),
                                             shown.GetBlue(px, py));
                        EXPECT_LT(Distance(pixel, point.capacity ? colours.small : colours.large),
                                  40)
                            << (point.capacity ? "capacity " : "bandwidth ") << point.megabits;
                    }
                    EXPECT_LT(points[2].at.m_y, points[0].at.m_y) << "20 above 10 Mbit/s";
                });
        });
}

TEST_F(HistoryWindow, TheListSaysWhatEachMeasurementFoundAndOnlyFiguresArePoints)
{
    struct Case
    {
        const char* name;
        std::function<void(MeasurementReport&)> change;
        const char* capacity;
        const char* bandwidth;
        const char* replies;
        const char* outcome;
        int points; // of both series
    };
    auto claim = [](CapacityClaim kind, double kbps, double low, double high)
    {
        return [=](MeasurementReport& report)
        {
            DispersionEstimate& estimate = report.pathCapacity.estimate;
            estimate.claim = kind;
            std::tie(estimate.kbps, estimate.lowKbps, estimate.highKbps) =
                std::make_tuple(kbps, low, high);
        };
    };
    auto unresolved = [](bool finished)
    {
        return [=](MeasurementReport& report)
        {
            report.address.clear();
            report.family = AF_UNSPEC;
            report.probes.clear();
            report.bandwidth.measured = false;
            report.pathCapacity = CapacityRunResult();
            report.finished = finished;
        };
    };
    const std::vector<Case> cases = {
        {"Unsteady", claim(CapacityClaim::Unsteady, 10000, 8000, 12000),
         "unsteady: 8.00 Mbit/s to 12.0 Mbit/s", "2.00 Mbit/s", "2 of 2", "finished", 2},
        {"LowerBound", claim(CapacityClaim::LowerBound, 800000, 800000, INFINITY),
         "above 800 Mbit/s", "2.00 Mbit/s", "2 of 2", "finished", 1},
        {"TickArtefact", [](MeasurementReport& report) { report.bandwidth.tickArtefact = true; },
         "9.00 Mbit/s", "none", "2 of 2", "finished", 1},
        {"HostNotFound", unresolved(true), "none", "none", "0 of 0", "host not found", 0},
        {"StoppedBeforeItResolved", unresolved(false), "none", "none", "0 of 0", "stopped", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeasurementReport report =
            FinishedReport("found.test", std::chrono::system_clock::from_time_t(T0), 2000, 9);
        c.change(report);
        std::filesystem::create_directories(m_folder + "/ostrel");
        std::ofstream(ResultsPath()) << MeasurementJson(report) << "\n";
        CProbeDlgView dlg;
        RunModal(dlg,
                 [&]
                 {
                     WithHistory(dlg, "found.test",
                                 [&](CHistoryWindow* window)
                                 {
                                     using Row = std::vector<std::string>;
                                     EXPECT_EQ(
                                         ListRows(window->List()),
                                         std::vector<Row>({{LocalText(T0), c.capacity, c.bandwidth,
                                                            c.replies, c.outcome}}));
                                     CHistoryPlot* plot = window->Plot();
                                     EXPECT_EQ(plot->PointsAt(plot->GetClientSize()).size(),
                                               static_cast<size_t>(c.points));
                                 });
                 });
    }
}

TEST_F(HistoryWindow, AHostWithNoRecordsSaysSoInWordsAndAMeasurementJoinsAnOpenHistory)
{
    // The worker waits before each probe until the test lets it go, so that the measurement
    // ends while the history is open.
    CScriptedNetwork net;
    ScriptReplies(net, 3);
    std::atomic<bool> released{false};
    net.onSelect = [&] { PollUntil([&] { return released.load(); }, std::chrono::seconds(20)); };
    CProbeDlgView dlg(net.Environment());
    RunModal(
        dlg,
        [&]
        {
            WithHistory(dlg, "",
                        [&](CHistoryWindow* window)
                        {
                            EXPECT_EQ(window->GetTitle(), "History");
                            EXPECT_EQ(window->Plot()->EmptyText(),
                                      "Type a host to see its earlier measurements");
                        });
            dlg.StartMeasuring("target.test", "3");
            WithHistory(
                dlg, "target.test",
                [&](CHistoryWindow* window)
                {
                    EXPECT_EQ(window->Plot()->EmptyText(),
                              "No earlier measurements of target.test: each one made here is kept");
                    EXPECT_EQ(window->List()->GetItemCount(), 0);
                    EXPECT_TRUE(window->Plot()->PointsAt(window->Plot()->GetClientSize()).empty());
                    released = true;
                    EXPECT_TRUE(WaitFor([&] { return !dlg.Animating(); }));
                    EXPECT_EQ(window->List()->GetItemCount(), 1) << "the open history shows it";
                    EXPECT_EQ(window->Plot()->EmptyText(), "");
                });
        });
}

TEST_F(HistoryWindow, ItTakesClicksAndItsCloseButtonClosesIt)
{
    // Modal over the modal dialog: a window beside the dialog would get no input at all.
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 bool closed = false;
                 WithHistory(dlg, "x.test",
                             [&](CHistoryWindow* window)
                             {
                                 wxWindow* close = window->FindWindow(wxID_CANCEL);
                                 ASSERT_NE(close, nullptr);
                                 ClickAt(close, wxRect(close->GetClientSize()));
                                 closed = WaitFor([&] { return !window->IsModal(); });
                             });
                 EXPECT_TRUE(closed) << "a click on Close did not close the history";
             });
}

namespace
{
// Writes every file the dialog asks for to folder, under the name it suggests; notes the
// names.
CDialogResults::FileChooser ChooseInto(const std::string& folder, std::vector<std::string>* names)
{
    return [folder, names](wxWindow*, const wxString&, const wxString&, const wxString& name,
                           const wxString&)
    {
        names->emplace_back(name.utf8_str());
        return wxString::FromUTF8(folder + "/" + names->back());
    };
}

// Measures target.test with four probes a size over a scripted network, then chooses commands
// of the Results menu, with the files going to folder under the names the dialog suggests;
// check gets the dialog and the names.
void ExportAfterMeasuring(
    const std::string& folder, std::initializer_list<int> commands,
    const std::function<void(CProbeDlgView& dlg, const std::vector<std::string>& names)>& check)
{
    CScriptedNetwork net;
    ScriptReplies(net, 4);
    CProbeDlgView dlg(net.Environment());
    std::vector<std::string> names;
    std::filesystem::create_directories(folder);
    dlg.Results().SetFileChooser(ChooseInto(folder, &names));
    RunModal(dlg,
             [&]
             {
                 MeasureToTheLastLine(dlg, "target.test", "4");
                 for (int command : commands)
                     dlg.Results().Run(command, dlg.Window(), "target.test", dlg.Report(),
                                       dlg.Plot());
                 ASSERT_EQ(names.size(), commands.size());
                 check(dlg, names);
             });
}

// The cells of a CSV line without quotes (the test's lines hold no comma or quote).
std::vector<std::string> Cells(const std::string& line)
{
    std::vector<std::string> cells;
    std::string cell;
    for (char c : line)
    {
        if (c == ',')
        {
            cells.push_back(cell);
            cell.clear();
        }
        else if (c != '\r')
            cell += c;
    }
    cells.push_back(cell);
    return cells;
}
} // namespace

TEST_F(Export, TheShownMeasurementAsJsonAndAsCsvWithAProbeARow)
{
    const std::string folder = ScratchFile("exports");
    ExportAfterMeasuring(
        folder, {CDialogResults::ID_EXPORT_JSON, CDialogResults::ID_EXPORT_CSV},
        [&](CProbeDlgView& dlg, const std::vector<std::string>& names)
        {
            const std::regex name("ostrel-target\\.test-[0-9]{8}-[0-9]{4}\\.(json|csv)");
            EXPECT_TRUE(std::regex_match(names[0], name)) << names[0];
            EXPECT_EQ(names[0].substr(names[0].size() - 5), ".json");
            EXPECT_EQ(names[1].substr(names[1].size() - 4), ".csv");

            const std::string json = ReadFile(folder + "/" + names[0]);
            ExpectValid(json);
            const nlohmann::json record = Parsed(json);
            EXPECT_EQ(record["host"], "target.test");
            EXPECT_EQ(record["lines"].get<std::vector<std::string>>(), ListTexts(dlg));

            // The CSV against the status lines: a row per probe in the order sent, with the
            // round trip its line shows, and the result line's figure on every row.
            const std::vector<std::string> csv = SplitLines(ReadFile(folder + "/" + names[1]));
            ASSERT_FALSE(csv.empty());
            EXPECT_EQ(csv[0], "started_at,host,address,family,probes_per_size,size_bytes,"
                              "index,outcome,rtt_ms,rtt_us,time_source,ttl,sender,error,"
                              "bandwidth_kbps,capacity_bits_per_second,capacity_claim,"
                              "capacity_low_bits_per_second,capacity_high_bits_per_second,"
                              "finished\r");
            std::vector<std::string> probeLines;
            std::string bandwidth;
            std::smatch match;
            const std::regex figure("Available bandwidth is: ([0-9]+) kbit/s");
            for (const std::string& line : ListTexts(dlg))
            {
                if (line.rfind("Reply[", 0) == 0 || line == "Request Timed Out")
                    probeLines.push_back(line);
                if (std::regex_match(line, match, figure))
                    bandwidth = match[1];
            }
            ASSERT_EQ(csv.size(), 1 + probeLines.size());
            for (size_t i = 0; i < probeLines.size(); ++i)
            {
                const std::vector<std::string> cells = Cells(csv[i + 1]);
                ASSERT_EQ(cells.size(), 20u) << csv[i + 1];
                EXPECT_EQ(cells[0], record["started_at"]);
                EXPECT_EQ(cells[1], "target.test");
                EXPECT_EQ(cells[2], "198.18.0.2");
                EXPECT_EQ(cells[5], i < 4 ? "32" : "1032");
                EXPECT_EQ(cells[6], std::to_string(i % 4));
                const bool reply = probeLines[i] != "Request Timed Out";
                EXPECT_EQ(cells[7], reply ? "reply" : "timeout");
                if (reply && std::regex_search(probeLines[i], match, std::regex("time=([0-9]+)ms")))
                {
                    EXPECT_EQ(cells[8], match[1].str());
                }
                EXPECT_EQ(cells[8].empty(), !reply);
                EXPECT_EQ(cells[14], bandwidth);
                EXPECT_EQ(cells[19], "true");
            }
        });
}

TEST_F(Export, ThePlotAsAPngImageOfItsSizeAndAsAnSvgDrawing)
{
    const std::string folder = ScratchFile("plots");
    ExportAfterMeasuring(
        folder, {CDialogResults::ID_SAVE_PLOT_PNG, CDialogResults::ID_SAVE_PLOT_SVG},
        [&](CProbeDlgView& dlg, const std::vector<std::string>& names)
        {
            const wxSize size = dlg.PlotWindow()->GetClientSize();

            if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
                wxImage::AddHandler(new wxPNGHandler);
            wxImage image;
            ASSERT_TRUE(image.LoadFile(folder + "/" + names[0], wxBITMAP_TYPE_PNG));
            EXPECT_EQ(image.GetSize(), size);
            // The probes' markers where the plot puts them, in their series' colours.
            const CPlotGeometry geometry = dlg.Plot().GeometryAt(size);
            const PlotColours colours = ThemePlotColours(dlg.Window()->GetBackgroundColour());
            int answered = 0;
            for (const PlotPoint& point : dlg.Plot().Points())
            {
                if (!point.answered)
                    continue;
                ++answered;
                const wxPoint2DDouble at = geometry.PointAt(point);
                const int px = static_cast<int>(at.m_x);
                const int py = static_cast<int>(at.m_y);
                const wxColour pixel(image.GetRed(px, py), image.GetGreen(px, py),
                                     image.GetBlue(px, py));
                EXPECT_LT(Distance(pixel, point.small ? colours.small : colours.large), 40)
                    << (point.small ? "small " : "large ") << point.index;
            }
            EXPECT_EQ(answered, 7);

            const std::string svgPath = folder + "/" + names[1];
            const std::string svg = ReadFile(svgPath);
            EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
            EXPECT_NE(svg.find("<svg"), std::string::npos);
            EXPECT_NE(svg.find("width=\"" + std::to_string(size.x)), std::string::npos);
            EXPECT_NE(svg.find("height=\"" + std::to_string(size.y)), std::string::npos);
            EXPECT_EQ(std::system(("xmllint --noout " + svgPath).c_str()), 0)
                << "the drawing is well-formed XML";
        });
}

namespace
{
bool HasUrgencyHint(wxWindow* window)
{
    void* gdkWindow = gtk_widget_get_window(window->GetHandle());
    Display* display = XOpenDisplay(nullptr);
    if (gdkWindow == nullptr || display == nullptr)
        return false;
    bool urgent = false;
    if (XWMHints* hints = XGetWMHints(display, gdk_x11_window_get_xid(gdkWindow)))
    {
        urgent = (hints->flags & XUrgencyHint) != 0;
        XFree(hints);
    }
    XCloseDisplay(display);
    return urgent;
}
} // namespace

TEST_F(Attention, AMeasurementEndingInTheBackgroundAsksForItAndALongOneNotifies)
{
    struct Case
    {
        const char* name;
        bool background;
        int count; // probes per size; 16 unanswered ones last 32 s by the scripted clock
        bool answered;
        bool urgent;
        bool notified;
    };
    const Case cases[] = {
        {"ShortInTheBackground", true, 2, true, true, false},
        {"LongInTheBackground", true, 16, false, true, true},
        {"LongInFront", false, 16, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The worker waits before each probe until the test lets it go: the measurement ends
        // while the test has the window where it wants it.
        CScriptedNetwork net;
        for (int i = 0; i < 2 * c.count; ++i)
            net.steps.push_back(c.answered ? AnswerMicros(900) : NoAnswer());
        std::atomic<bool> released{false};
        net.onSelect = [&]
        { PollUntil([&] { return released.load(); }, std::chrono::seconds(20)); };
        CProbeDlgView dlg(net.Environment());
        std::vector<std::pair<std::string, std::string>> notifications;
        dlg.Results().SetNotifier(
            [&](wxWindow*, const wxString& title, const wxString& message)
            { notifications.emplace_back(title.utf8_str(), message.utf8_str()); });
        auto letItEnd = [&]
        {
            released = true;
            EXPECT_TRUE(WaitFor([&] { return !dlg.Animating(); }, std::chrono::seconds(60)));
        };
        auto urgent = [&] { return HasUrgencyHint(dlg.Window()); };
        RunModal(dlg,
                 [&]
                 {
                     ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
                     EXPECT_FALSE(urgent());
                     dlg.StartMeasuring("target.test", std::to_string(c.count).c_str());
                     if (!c.background)
                     {
                         letItEnd();
                         EXPECT_FALSE(WaitFor(urgent, std::chrono::seconds(1)));
                     }
                     else
                     {
                         // The user looks at the history meanwhile: the dialog is not the
                         // active window when the measurement ends.
                         WithHistory(dlg, "target.test",
                                     [&](CHistoryWindow*)
                                     {
                                         ASSERT_TRUE(
                                             WaitFor([&] { return !dlg.Window()->IsActive(); }));
                                         letItEnd();
                                         EXPECT_TRUE(WaitFor(urgent, std::chrono::seconds(5)));
                                     });
                         EXPECT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
                         EXPECT_TRUE(WaitFor([&] { return !urgent(); })) << "seen, the hint goes";
                     }
                     ASSERT_EQ(notifications.size(), c.notified ? 1u : 0u);
                     if (c.notified)
                     {
                         EXPECT_EQ(notifications[0].first, "Ostrel measured target.test");
                         EXPECT_EQ(notifications[0].second, ListTexts(dlg).back());
                     }
                 });
    }
}

TEST_F(Attention, TheNotificationOfALongRunGoesToTheDesktopsNotificationService)
{
    CNotificationService service;
    ASSERT_TRUE(service.Ready()) << service.WhyNot();
    // 16 unanswered probes of each size: 32 s by the scripted clock, at once by the real one.
    CScriptedNetwork net;
    for (int i = 0; i < 32; ++i)
        net.steps.push_back(NoAnswer());
    std::atomic<bool> released{false};
    net.onSelect = [&] { PollUntil([&] { return released.load(); }, std::chrono::seconds(20)); };
    CProbeDlgView dlg(net.Environment());
    RunModal(dlg,
             [&]
             {
                 ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
                 dlg.StartMeasuring("target.test", "16");
                 WithHistory(dlg, "target.test",
                             [&](CHistoryWindow*)
                             {
                                 ASSERT_TRUE(WaitFor([&] { return !dlg.Window()->IsActive(); }));
                                 released = true;
                                 EXPECT_TRUE(WaitFor([&] { return !dlg.Animating(); }));
                                 ASSERT_TRUE(WaitFor([&] { return !service.Sent().empty(); }));
                                 const SentNotification sent = service.Sent()[0];
                                 EXPECT_EQ(sent.summary, "Ostrel measured target.test");
                                 EXPECT_EQ(sent.body, "Cannot measure available bandwidth");
                                 EXPECT_EQ(service.Sent().size(), 1u);
                             });
             });
}
