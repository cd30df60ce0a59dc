// The Stop button: a measurement through the real engine to test hosts in namespaces the test
// makes, ended during its runs and during the capacity phase after them; the window, the list
// and the history stay, and Start takes the next measurement at once.
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>

#include "tests/net/test_namespace.h"
#include "tests/ui/ui_harness.h"

namespace
{
constexpr char PROBER[] = "198.18.0.1/24";
constexpr char HOST[] = "198.18.0.2";

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A prober and a host on one veth link; the dialog made in the prober's namespace.
class StopButton : public FreshProfileTest
{
protected:
    void SetUp() override
    {
        FreshProfileTest::SetUp();
        if (!NamespaceSkipReason().empty())
            GTEST_SKIP() << NamespaceSkipReason();
        ASSERT_TRUE(ConnectWithVeth(m_prober, PROBER, m_host, std::string(HOST) + "/24"))
            << m_prober.Error() << m_host.Error();
    }

    // The host's kernel answers no echo request.
    void SilenceTheHost()
    {
        ASSERT_TRUE(m_host.SetSysctl("net.ipv4.icmp_echo_ignore_all=1")) << m_host.Error();
    }

    std::unique_ptr<CProbeDlgView> DialogInProber()
    {
        // Threads started meanwhile stay in the prober's namespace: so the dialog's worker, and
        // only it, probes from there, while the X connection stays where it was opened.
        CEnteredNamespace inProber(m_prober.Name());
        EXPECT_TRUE(inProber.Entered()) << inProber.Error();
        auto dlg = std::make_unique<CProbeDlgView>();
        EXPECT_TRUE(inProber.Leave()) << inProber.Error();
        return dlg;
    }

    CTestNamespace m_prober;
    CTestNamespace m_host;
};

bool Enabled(CProbeDlgView& dlg, int id)
{
    return dlg.Window()->FindWindow(id)->IsEnabled();
}

// Right after Stop, before the event loop has run again: the input controls and Start are
// back, Stop is gone, the list holds what it held and the line that says the measurement was
// stopped, and the summary says so.
void ExpectStoppedAtOnce(CProbeDlgView& dlg, const std::vector<ListLine>& before)
{
    for (int id : {IDC_HOSTS, IDC_RETRIES, IDC_RETRIES_SPIN, IDC_START})
        EXPECT_TRUE(Enabled(dlg, id)) << "control " << id;
    EXPECT_FALSE(Enabled(dlg, IDC_STOP));
    const std::vector<ListLine> lines = ReadLines(dlg.List());
    ASSERT_EQ(before.size() + 1, lines.size());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(before[i].text, lines[i].text);
    EXPECT_EQ("Measurement stopped", lines.back().text);
    EXPECT_EQ(ICON_ERROR, lines.back().image);
    EXPECT_EQ("Stopped", dlg.Summary().Text().headline);
    EXPECT_FALSE(dlg.Animating());
    EXPECT_EQ("Ostrel", dlg.Window()->GetTitle());
}

// Nothing the stopped work had queued shows: no completion taken for the next measurement's,
// no result line.
void ExpectNothingMoreFromTheStoppedWork(CProbeDlgView& dlg)
{
    const int shown = dlg.List()->GetItemCount();
    EXPECT_FALSE(WaitFor([&] { return dlg.List()->GetItemCount() != shown; },
                         std::chrono::milliseconds(2500)))
        << ReadLines(dlg.List()).back().text;
    EXPECT_TRUE(Enabled(dlg, IDC_START));
}
} // namespace

TEST_F(StopButton, StopDuringTheRunsToASilentHostEndsThemAndStartTakesTheNext)
{
    SilenceTheHost();
    std::unique_ptr<CProbeDlgView> dlg = DialogInProber();
    RunModal(*dlg,
             [&]
             {
                 wxListCtrl* list = dlg->List();
                 EXPECT_FALSE(Enabled(*dlg, IDC_STOP)) << "nothing to stop before a measurement";
                 dlg->StartMeasuring(HOST, "5");
                 EXPECT_TRUE(Enabled(*dlg, IDC_STOP));
                 // The count box goes with its − and + buttons: two clicks on + leave the count
                 // the run goes on with.
                 for (int id : {IDC_HOSTS, IDC_RETRIES, IDC_RETRIES_SPIN, IDC_START})
                     EXPECT_FALSE(Enabled(*dlg, id)) << "control " << id;
                 for (int click = 0; click < 2; ++click)
                     ClickCountArrow(*dlg, true);
                 EXPECT_FALSE(WaitFor([&] { return CountText(*dlg) != "5"; },
                                      std::chrono::milliseconds(300)))
                     << CountText(*dlg) << " shown while the run goes on with 5";
                 // The first line and the first probe's timeout.
                 ASSERT_TRUE(WaitFor([&] { return list->GetItemCount() >= 2; }));
                 const std::vector<ListLine> before = ReadLines(list);
                 dlg->Press(IDC_STOP);
                 ExpectStoppedAtOnce(*dlg, before);
                 ExpectNothingMoreFromTheStoppedWork(*dlg);
                 EXPECT_EQ(std::vector<std::string>{HOST}, dlg->HostEntries());
                 SaveScreenshot(*dlg, "stopped_midway.png");

                 // Start at once, Stop at once, Start at once: whatever the stopped runs had queued
                 // meanwhile is not taken for the last measurement's.
                 dlg->Press(IDC_START);
                 dlg->Press(IDC_STOP);
                 const int lastStart = list->GetItemCount();
                 dlg->Press(IDC_START);
                 ASSERT_TRUE(WaitFor([&] { return list->GetItemCount() >= lastStart + 4; }))
                     << ReadLines(list).back().text;
                 const std::vector<ListLine> lines = ReadLines(list);
                 EXPECT_EQ("", lines[lastStart].text);
                 EXPECT_EQ(ICON_SEPARATOR, lines[lastStart].image);
                 EXPECT_EQ("Pinging 198.18.0.2 [198.18.0.2] with 32 bytes of data:",
                           lines[lastStart + 1].text);
                 for (int i = lastStart + 2; i < lastStart + 4; ++i)
                     EXPECT_EQ("Request Timed Out", lines[i].text);
                 EXPECT_FALSE(Enabled(*dlg, IDC_START)) << "the last measurement goes on";
                 EXPECT_TRUE(StartsWith(dlg->Summary().Text().lines.at(0), "Measuring "));
                 dlg->Press(IDCANCEL);
             });
}

TEST_F(StopButton, StopDuringTheCapacityPhaseEndsItAndKeepsTheResultLine)
{
    std::unique_ptr<CProbeDlgView> dlg = DialogInProber();
    RunModal(*dlg,
             [&]
             {
                 wxListCtrl* list = dlg->List();
                 dlg->StartMeasuring(HOST, "1");
                 ASSERT_TRUE(WaitFor([&] { return dlg->Report().measuringCapacity; },
                                     std::chrono::seconds(20)));
                 // The result line is shown before the phase starts.
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         const std::string last = ReadLines(list).back().text;
                         return StartsWith(last, "Available bandwidth is: ") ||
                                last == "Cannot measure available bandwidth";
                     }));
                 const std::vector<ListLine> before = ReadLines(list);
                 dlg->Press(IDC_STOP);
                 ExpectStoppedAtOnce(*dlg, before);
                 EXPECT_EQ("before the path capacity", dlg->Summary().Text().note);
                 ExpectNothingMoreFromTheStoppedWork(*dlg);
                 for (const ListLine& line : ReadLines(list))
                     EXPECT_FALSE(StartsWith(line.text, "Path capacity")) << line.text;
                 dlg->Press(IDCANCEL);
             });
}
