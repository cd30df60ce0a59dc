// Figures of the dialog application, printed rather than checked: start to first paint, CPU
// while idle, memory while idle, and the time to take one status line into a long list.
//
// Run on a display: scripts/with-display.sh build/tests/ui/ui_benchmark
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <wx/app.h>
#include <wx/eventfilter.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/init.h>
#include <wx/log.h>

#include "res/resources.h"
#include "tests/ui/ui_harness.h"
#include "ui/app.h"

namespace
{
using Clock = std::chrono::steady_clock;

class CBenchmarkApp : public wxApp
{
public:
    bool OnInit() override { return true; }
};

double Milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

double CpuMilliseconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

long Wakeups()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Resident and proportional set size in KiB.
std::pair<long, long> Memory()
{
    std::ifstream rollup("/proc/self/smaps_rollup");
    std::string key;
    long value = 0;
    std::string unit;
    long rss = -1;
    long pss = -1;
    while (rollup >> key)
    {
        if (key == "Rss:" && rollup >> value >> unit)
            rss = value;
        else if (key == "Pss:" && rollup >> value >> unit)
            pss = value;
    }
    return {rss, pss};
}

// Milliseconds since the process was started by the kernel (10 ms resolution).
double SinceProcessStart()
{
    std::ifstream stat("/proc/self/stat");
    std::string field;
    for (int i = 1; i <= 22 && stat >> field; ++i)
    {
    }
    const double startTicks = std::atof(field.c_str());
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return (now.tv_sec + now.tv_nsec / 1e9) * 1000.0 - startTicks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Runs a nested event loop for duration: it sleeps until an event comes, as the program's
// own loop does, so nothing of the benchmark's wakes the process in the meantime.
void RunLoopFor(std::chrono::milliseconds duration)
{
    class CStop : public wxTimer
    {
    public:
        explicit CStop(wxEventLoopBase* loop) : m_loop(loop) {}
        void Notify() override { m_loop->Exit(); }

    private:
        wxEventLoopBase* m_loop;
    };
    wxGUIEventLoop loop;
    CStop stop(&loop);
    stop.StartOnce(static_cast<int>(duration.count()));
    loop.Run();
}

// Records when the dialog's window is first painted.
class CFirstPaint : public wxEventFilter
{
public:
    CFirstPaint() { wxEvtHandler::AddFilter(this); }
    ~CFirstPaint() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override
    {
        if (!m_seen && event.GetEventType() == wxEVT_PAINT &&
            dynamic_cast<wxDialog*>(event.GetEventObject()))
        {
            m_seen = true;
            m_sinceStart = SinceProcessStart();
            m_when = Clock::now();
        }
        return Event_Skip;
    }
    bool m_seen = false;
    double m_sinceStart = 0;
    Clock::time_point m_when;
};

// The child's part of the start-up figure: the real start-up of the application, ended as
// soon as the dialog has painted. Prints the two times.
int FirstPaintChild(Clock::time_point mainEntered)
{
    CFirstPaint paint;
    theApp.SetRegistryKey("Tolmir");
    CProbeDlgView dlg;
    RunModal(dlg, [&] { WaitFor([&] { return paint.m_seen; }, std::chrono::seconds(20)); });
    std::printf("%.1f %.1f\n", paint.m_sinceStart, Milliseconds(paint.m_when - mainEntered));
    return paint.m_seen ? 0 : 1;
}

void StartToFirstPaint(const char* self)
{
    const int runs = 7;
    std::vector<double> sinceExec;
    std::vector<double> sinceMain;
    for (int run = 0; run < runs; ++run)
    {
        const std::string command = std::string(self) + " --first-paint-child";
        FILE* child = popen(command.c_str(), "r");
        double exec = 0;
        double main = 0;
        if (child && std::fscanf(child, "%lf %lf", &exec, &main) == 2)
        {
            sinceExec.push_back(exec);
            sinceMain.push_back(main);
        }
        if (child)
            pclose(child);
    }
    std::sort(sinceExec.begin(), sinceExec.end());
    std::sort(sinceMain.begin(), sinceMain.end());
    if (sinceExec.empty())
    {
        std::printf("start to first paint: the child did not report\n");
        return;
    }
    std::printf("start to first paint (median of %zu): %.0f ms from exec (10 ms clock), "
                "%.1f ms from main()\n",
                sinceExec.size(), sinceExec[sinceExec.size() / 2], sinceMain[sinceMain.size() / 2]);
}

void IdleFigures()
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 RunLoopFor(std::chrono::seconds(1));
                 for (int window = 0; window < 2; ++window)
                 {
                     const double cpu = CpuMilliseconds();
                     const long wakeups = Wakeups();
                     const Clock::time_point start = Clock::now();
                     RunLoopFor(std::chrono::seconds(10));
                     std::printf("idle CPU, seconds %d to %d after opening: %.1f ms over %.1f s, "
                                 "%ld context switches\n",
                                 1 + window * 10, 11 + window * 10, CpuMilliseconds() - cpu,
                                 Milliseconds(Clock::now() - start) / 1000.0, Wakeups() - wakeups);
                 }
                 const auto memory = Memory();
                 std::printf("idle memory: RSS %ld KiB, PSS %ld KiB\n", memory.first,
                             memory.second);
             });
}

// Posts count status lines to the dialog, as the worker does, and runs the loop until the
// list has taken them all.
double TakeLines(CProbeDlgView& dlg, int count)
{
    wxListCtrl* list = dlg.List();
    const int target = list->GetItemCount() + count;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
    {
        char* text = DupString("Reply[1] from: 127.0.0.1: bytes=1032 time=0ms TTL=64");
        if (!PostMessage(dlg.GetSafeHwnd(), WM_PING_STATUS, ICON_REPLY,
                         reinterpret_cast<LPARAM>(text)))
            FreeString(text);
    }
    WaitFor([&] { return list->GetItemCount() >= target; }, std::chrono::minutes(10));
    // Include the repaint of the list with its new last line.
    list->Update();
    return Milliseconds(Clock::now() - start);
}

void LineInsertion()
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 const int batch = 1000;
                 for (int size : {1000, 10000, 100000})
                 {
                     const int missing = size - dlg.List()->GetItemCount();
                     if (missing > 0)
                         TakeLines(dlg, missing);
                     const double ms = TakeLines(dlg, batch);
                     std::printf("status line into a list of %d lines: %.1f us per line (batch "
                                 "of %d)\n",
                                 size, ms * 1000.0 / batch, batch);
                 }
             });
}
} // namespace

int main(int argc, char** argv)
{
    const Clock::time_point mainEntered = Clock::now();
    const bool child = argc > 1 && std::strcmp(argv[1], "--first-paint-child") == 0;
    if (!std::getenv("DISPLAY"))
    {
        std::fprintf(stderr, "The benchmark needs a display: scripts/with-display.sh %s\n",
                     argv[0]);
        return 1;
    }
    wxApp::SetInstance(new CBenchmarkApp);
    int wxArgc = 1;
    if (!wxEntryStart(wxArgc, argv))
        return 1;
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->CallOnInit();
    AfxSetResourceModule(&OstrelResources());
    AfxWinInit(argv[0]);

    int result = 0;
    if (child)
    {
        result = FirstPaintChild(mainEntered);
    }
    else
    {
        StartToFirstPaint(argv[0]);
        IdleFigures();
        LineInsertion();
    }
    AfxWinTerm();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
