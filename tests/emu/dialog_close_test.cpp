// Closing the main dialog while a measurement runs, many times in a row in one process: at
// once after Start, after the first status line, and between the two runs; with the Close
// button and with the window's close request. Each time the dialog must end, its worker
// thread must end with it, and nothing may crash; built with AddressSanitizer
// (bench/dialog_close.sh) nothing may leak either.
//
// Short form in CI (5 closings); OSTREL_EMU_LONG=1 for 50. Then Esc during a shaping load over
// an emulated line, which would go on for its whole time budget unless stopped.
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <wx/combobox.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "engine/estimator.h"
#include "engine/load_phase.h"
#include "tests/emu/emu_fixture.h"
#include "tests/ui/ui_harness.h"

namespace
{
std::string ReadName(const std::string& path)
{
    std::ifstream file(path);
    std::string name;
    std::getline(file, name);
    return name;
}

// The threads of this process that carry the process's own name: the main thread and the
// threads it started with std::thread, such as the probe worker. GLib and GTK name theirs
// (gmain, gdbus, pool-...), and start and end them as they please.
std::set<std::string> OwnThreads()
{
    const std::string processName = ReadName("/proc/self/comm");
    std::set<std::string> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return threads;
    while (const dirent* entry = readdir(dir))
    {
        const std::string id = entry->d_name;
        if (id[0] != '.' && ReadName("/proc/self/task/" + id + "/comm") == processName)
            threads.insert(id);
    }
    closedir(dir);
    return threads;
}

struct Moment
{
    const char* name;
    std::function<bool(CProbeDlgView&)> reached;
};

struct Way
{
    const char* name;
    std::function<void(CProbeDlgView&)> close;
};

TEST(DialogClose, ClosingDuringAMeasurementEndsEverything)
{
    const int closings = LongForm() ? 50 : 5;
    const Moment moments[] = {
        {"at once", [](CProbeDlgView&) { return true; }},
        {"after the first line", [](CProbeDlgView& dlg) { return dlg.List()->GetItemCount() > 0; }},
        // Both runs started: the worker's first completion has been handled.
        {"between the runs", [](CProbeDlgView&) { return !g_measuring; }},
    };
    const Way ways[] = {
        {"Close button", [](CProbeDlgView& dlg) { dlg.Press(IDCANCEL); }},
        {"close request", [](CProbeDlgView& dlg) { dlg.Window()->Close(); }},
    };

    const std::set<std::string> threadsBefore = OwnThreads();
    using Clock = std::chrono::steady_clock;
    Clock::duration longestEnd{};
    for (int i = 0; i < closings; ++i)
    {
        const Moment& moment = moments[i % std::size(moments)];
        const Way& way = ways[(i / std::size(moments)) % std::size(ways)];
        SCOPED_TRACE(testing::Message()
                     << "closing " << i + 1 << ", " << moment.name << ", " << way.name);
        Clock::time_point closed;
        {
            CProbeDlgView dlg;
            const INT_PTR result =
                RunModal(dlg,
                         [&]
                         {
                             dlg.StartMeasuring("127.0.0.1", "2");
                             // The dialog's worker is one of our own threads while it lives.
                             EXPECT_EQ(OwnThreads().size(), threadsBefore.size() + 1);
                             EXPECT_TRUE(WaitFor([&] { return moment.reached(dlg); }))
                                 << "the measurement never got there";
                             closed = Clock::now();
                             way.close(dlg);
                             EXPECT_TRUE(WaitFor([&] { return !dlg.Window()->IsModal(); }))
                                 << "the dialog did not end";
                         });
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_EQ(dlg.GetWxWindow(), nullptr) << "the window is still there";
        }
        // The destructor has waited for the run in progress.
        longestEnd = std::max(longestEnd, Clock::now() - closed);
        EXPECT_EQ(OwnThreads(), threadsBefore) << "a worker thread outlived its dialog";
    }
    // What an aborted measurement left in the sample store is no concern of the next
    // process; this one ran many, so it cleans up for whatever runs after it.
    g_samples.clear();
    std::printf("dialog closing: %d closings during measurements, longest wait for the worker "
                "%lld ms, threads of our own before %zu, after %zu\n",
                closings,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(longestEnd).count()),
                threadsBefore.size(), OwnThreads().size());
}

using DialogCloseDuringLoad = EmulatedLinkTest;

// A line of 20 Mbit/s with no bucket: the load would fill it for its 10 s. Esc a second into it
// stops it there, and the dialog and its worker are gone within a moment.
TEST_F(DialogCloseDuringLoad, EscStopsTheLoadAtOnce)
{
    LinkSettings settings;
    settings.rateUpKbps = settings.rateDownKbps = 20000;
    settings.delayMs = 2;
    settings.seconds = 120;
    CProberSideOfLink proberSide(settings);
    ASSERT_TRUE(proberSide.Ok()) << proberSide.Error();

    const std::set<std::string> threadsBefore = OwnThreads();
    using Clock = std::chrono::steady_clock;
    Clock::time_point pressed;
    MeasurementReport report;
    {
        CProbeDlgView dlg;
        const INT_PTR result =
            RunModal(dlg,
                     [&]
                     {
                         dlg.ShapingBox()->SetValue(true);
                         dlg.StartMeasuring(FAR_ADDRESS, "2");
                         // The title counts the load's time down: at 9 s left it has sent for a
                         // second.
                         ASSERT_TRUE(WaitFor(
                             [&]
                             {
                                 return dlg.Window()->GetTitle().StartsWith(FormatText(
                                     "Ostrel - shaping, %g s left", LOAD_MAX_SECONDS - 1));
                             },
                             std::chrono::seconds(40)))
                             << "the load phase never got under way: " << dlg.Window()->GetTitle();
                         dlg.GiveFocus(dlg.List());
                         pressed = Clock::now();
                         wxUIActionSimulator().Char(WXK_ESCAPE);
                         EXPECT_TRUE(WaitFor([&] { return !dlg.Window()->IsModal(); }))
                             << "Esc did not end the dialog";
                     });
        EXPECT_EQ(result, IDCANCEL);
        // The report outlives the window; the worker writes the stopped load into it.
        EXPECT_TRUE(dlg.WorkerIdleWithin(std::chrono::seconds(2)));
        report = dlg.Report();
    }
    const auto closing =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
    EXPECT_EQ(OwnThreads(), threadsBefore) << "a worker thread outlived its dialog";
    EXPECT_EQ(report.load.stop, LoadStop::Stopped) << LoadStopName(report.load.stop);
    EXPECT_LT(report.load.elapsedMs, 1000 * LOAD_MAX_SECONDS / 2);
    EXPECT_LT(report.load.sentBytes, LOAD_MAX_BYTES / 2);
    EXPECT_LT(closing.count(), 1000) << "from Esc until the dialog and its worker were gone";
    std::printf("Esc during the load: stopped after %.1f s and %.1f MB, dialog and worker gone "
                "%lld ms after the key\n",
                report.load.elapsedMs / 1000.0, report.load.sentBytes / 1e6,
                static_cast<long long>(closing.count()));
}
} // namespace
