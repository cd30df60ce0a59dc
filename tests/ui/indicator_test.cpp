// The activity indicator: its steps and bounces, what each tick repaints, and the pixels it
// leaves on the screen.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <wx/button.h>
#include <wx/eventfilter.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>

#include "tests/support/scripted_network.h"
#include "tests/ui/ui_harness.h"

namespace
{
// Records the areas the dialog's own window is asked to paint.
class CPaintRecorder : public wxEventFilter
{
public:
    explicit CPaintRecorder(wxWindow* window) : m_window(window) { wxEvtHandler::AddFilter(this); }
    ~CPaintRecorder() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventType() == wxEVT_PAINT && event.GetEventObject() == m_window)
        {
            m_areas.push_back(m_window->GetUpdateRegion().GetBox());
        }
        return Event_Skip;
    }

    std::vector<wxRect> m_areas;

private:
    wxWindow* m_window;
};

bool IsRed(const wxImage& image, int x, int y)
{
    return image.GetRed(x, y) > 200 && image.GetGreen(x, y) < 60 && image.GetBlue(x, y) < 60;
}

bool IsDark(const wxImage& image, int x, int y)
{
    return image.GetRed(x, y) < 80 && image.GetGreen(x, y) < 80 && image.GetBlue(x, y) < 80;
}

// The red pixels inside the track, as one bounding box (empty if there are none).
wxRect RedInTrack(const wxImage& image, const CRect& track)
{
    wxRect box;
    for (int y = track.top; y < track.bottom; ++y)
    {
        for (int x = track.left; x < track.right; ++x)
        {
            if (IsRed(image, x, y))
                box = box.IsEmpty() ? wxRect(x, y, 1, 1) : box.Union(wxRect(x, y, 1, 1));
        }
    }
    return box;
}

// How much of the line from the left to the right anchor is drawn dark.
double LineCoverage(const wxImage& image, CPoint left, CPoint right)
{
    int dark = 0;
    for (int x = left.x; x < right.x; ++x)
        dark += IsDark(image, x, left.y) ? 1 : 0;
    return right.x > left.x ? double(dark) / (right.x - left.x) : 0.0;
}
} // namespace

TEST(ActivityIndicator, StepsTwentyPixelsAndBouncesInsideBothEnds)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 dlg.StartMeasuring("127.0.0.1", "3");
                 // The ticks are handled here, one by one; the event loop does not run.
                 ASSERT_TRUE(dlg.Animating());
                 const int left = dlg.Left().x;
                 const int right = dlg.Right().x;
                 EXPECT_EQ(dlg.Position(), left);
                 EXPECT_EQ(dlg.Step(), ANIMATION_STEP);

                 dlg.Tick();
                 EXPECT_EQ(dlg.Position(), left + 20) << "first tick";

                 int previous = dlg.Position();
                 int ticks = 0;
                 while (dlg.Step() > 0 && ++ticks < 1000)
                 {
                     previous = dlg.Position();
                     dlg.Tick();
                     EXPECT_GE(dlg.Position(), left);
                     EXPECT_LE(dlg.Position(), right);
                 }
                 ASSERT_LT(ticks, 1000) << "never turned at the right end";
                 EXPECT_GT(previous + 20, right) << "turned before passing the right end";
                 EXPECT_EQ(dlg.Position(), right - 5);
                 EXPECT_EQ(dlg.Step(), -20);

                 dlg.Tick();
                 EXPECT_EQ(dlg.Position(), right - 25) << "moving left";
                 while (dlg.Step() < 0 && ++ticks < 2000)
                 {
                     previous = dlg.Position();
                     dlg.Tick();
                     EXPECT_GE(dlg.Position(), left);
                     EXPECT_LE(dlg.Position(), right);
                 }
                 ASSERT_LT(ticks, 2000) << "never turned at the left end";
                 EXPECT_LT(previous - 20, left) << "turned before passing the left end";
                 EXPECT_EQ(dlg.Position(), left + 5);
                 EXPECT_EQ(dlg.Step(), 20);
             });
}

TEST(ActivityIndicator, EachTickRepaintsTheTrackAndNothingElse)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 CPaintRecorder paints(dlg.Window());
                 dlg.StartMeasuring("127.0.0.1", "3");
                 // The worker's lines stay queued and the timer stays off, so that only the
                 // ticks below ask for painting once Start's own repaints are done.
                 dlg.KillTimer(ANIMATION_TIMER_ID);
                 ASSERT_TRUE(WaitForHoldingMessages([&] { return !paints.m_areas.empty(); }));
                 // Start moves the focus off the controls it disables, whose repaint comes
                 // with the toolkit's next frames: calm means no paint for a while.
                 size_t seen = 0;
                 auto lastPaint = std::chrono::steady_clock::now();
                 WaitForHoldingMessages(
                     [&]
                     {
                         const auto now = std::chrono::steady_clock::now();
                         if (paints.m_areas.size() != seen)
                         {
                             seen = paints.m_areas.size();
                             lastPaint = now;
                         }
                         return now - lastPaint > std::chrono::milliseconds(150);
                     });
                 const wxRect track(dlg.Track().left, dlg.Track().top, dlg.Track().Width(),
                                    dlg.Track().Height());
                 for (int tick = 0; tick < 5; ++tick)
                 {
                     SCOPED_TRACE(tick);
                     paints.m_areas.clear();
                     ASSERT_TRUE(PendingRepaint(dlg.Window()).IsEmpty());
                     dlg.Tick();
                     EXPECT_EQ(PendingRepaint(dlg.Window()), track) << "asked to repaint";
                     ASSERT_TRUE(WaitForHoldingMessages([&] { return !paints.m_areas.empty(); }))
                         << "the tick did not repaint";
                     for (const wxRect& area : paints.m_areas)
                         EXPECT_EQ(area, track) << "painted " << area.x << "," << area.y << " "
                                                << area.width << "x" << area.height;
                 }
             });
}

TEST(ActivityIndicator, RedSquareShowsWhileMeasuringAndGoesWhenItEnds)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 wxDialog* window = dlg.Window();
                 const CRect track = dlg.Track();
                 wxImage shot;
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         shot = CaptureClient(window);
                         // Above and below the line the dialog's background shows once the
                         // dialog is on the screen where the capture looks.
                         return shot.IsOk() && !IsDark(shot, dlg.Left().x + 10, dlg.Left().y - 5) &&
                                !IsDark(shot, dlg.Left().x + 10, dlg.Left().y + 5) &&
                                LineCoverage(shot, dlg.Left(), dlg.Right()) > 0.95;
                     }))
                     << "the black line is not drawn";
                 EXPECT_TRUE(RedInTrack(shot, track).IsEmpty()) << "a square before Start";

                 dlg.StartMeasuring("127.0.0.1", "2");
                 wxRect red;
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         shot = CaptureClient(window);
                         red = RedInTrack(shot, track);
                         return dlg.Animating() && !red.IsEmpty();
                     }))
                     << "no red square in the track while measuring";
                 // A square of 6 x 6 pixels, outlined with the black pen and filled red; near
                 // the right end only its part inside the track is painted.
                 EXPECT_LE(red.width, 4);
                 EXPECT_EQ(red.height, 4);
                 EXPECT_TRUE(IsDark(shot, red.x, red.y - 1)) << "outline above";
                 EXPECT_TRUE(IsDark(shot, red.x, red.y + red.height)) << "outline below";

                 ASSERT_TRUE(WaitFor([&] { return !dlg.Animating(); }, std::chrono::seconds(30)))
                     << "the measurement did not end";
                 // Everywhere the square has been, its first place half left of the line's
                 // start included.
                 const CRect reach(dlg.Left().x - 3, dlg.Left().y - 3, dlg.Right().x + 3,
                                   dlg.Right().y + 3);
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         shot = CaptureClient(window);
                         return RedInTrack(shot, reach).IsEmpty();
                     }))
                     << "the square stayed after the measurement";
                 EXPECT_GT(LineCoverage(shot, dlg.Left(), dlg.Right()), 0.95)
                     << "the line went with the square";
             });
}

TEST(ActivityIndicator, ItsOwnTimerMovesTheSquareUntilTheMeasurementEnds)
{
    // A host that never answers, each reply wait taking 250 ms of real time: the measurement
    // lasts about a second while nothing but the dialog's timer moves the square.
    CScriptedNetwork net;
    net.onSelect = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
    CProbeDlgView dlg(net.Environment());
    RunModal(dlg,
             [&]
             {
                 dlg.StartMeasuring("target.test", "2");
                 ASSERT_TRUE(dlg.Animating());
                 std::set<int> positions{dlg.Position()};
                 int previous = dlg.Position();
                 bool stepsOfTwenty = true;
                 WaitFor(
                     [&]
                     {
                         const int now = dlg.Position();
                         if (now != previous)
                         {
                             // A step, or a bounce back from one end.
                             stepsOfTwenty = stepsOfTwenty &&
                                             (std::abs(now - previous) == ANIMATION_STEP ||
                                              now == dlg.Right().x - 5 || now == dlg.Left().x + 5);
                             positions.insert(now);
                             previous = now;
                         }
                         return positions.size() >= 4 || !dlg.Animating();
                     },
                     std::chrono::seconds(10));
                 EXPECT_GE(positions.size(), 4u) << "the timer did not move the square";
                 EXPECT_TRUE(stepsOfTwenty);

                 ASSERT_TRUE(WaitFor([&] { return !dlg.Animating(); }, std::chrono::seconds(30)));
                 const int stopped = dlg.Position();
                 // Five periods of the timer: a timer left running would move the square.
                 WaitFor([] { return false; }, std::chrono::milliseconds(5 * ANIMATION_PERIOD_MS));
                 EXPECT_EQ(stopped, dlg.Position()) << "the timer runs on after the measurement";
             });
}
