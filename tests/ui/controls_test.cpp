// The window layer under the main dialog: posted messages and their disposal, the count box
// with its up-down control, the status images and the sorted host box.
#include <atomic>
#include <string>
#include <thread>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "engine/estimator.h"
#include "tests/ui/ui_harness.h"

namespace
{
// Test messages, with a disposer that counts what it is handed.
constexpr UINT WM_TEST_OWNED = 0x0600;
constexpr UINT WM_TEST_UNMAPPED = 0x0601;
std::atomic<int> g_disposed{0};
void CountDisposal(WPARAM, LPARAM)
{
    ++g_disposed;
}

bool WaitForIdle(CProbeDlgView& dlg)
{
    return WaitFor(
        [&]
        {
            // The result line; a host that did not resolve has no path capacity line.
            wxListCtrl* list = dlg.List();
            if (!dlg.Control<wxButton>(IDC_START)->IsEnabled() || list->GetItemCount() < 1)
                return false;
            return ReadLines(list).back().text == "Cannot measure available bandwidth";
        },
        std::chrono::seconds(20));
}
} // namespace

TEST(WindowMessages, PostedStatusLinesShowTheirImageOrNoneOutsideTheStrip)
{
    struct Case
    {
        WPARAM icon;
        int image;
    };
    const Case cases[] = {{ICON_ERROR, 0},
                          {ICON_PINGING, 1},
                          {ICON_REPLY, 2},
                          {ICON_TIMEOUT, 3},
                          {ICON_SEPARATOR, 4},
                          {ICON_RESULT, 5},
                          {ICON_CAPACITY, 6},
                          {ICON_UNSTEADY, 7},
                          {8, -1},
                          {17, -1}};
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 // Posted from another thread, as the worker posts them.
                 std::thread poster(
                     [&]
                     {
                         for (const Case& c : cases)
                         {
                             const std::string text = "line " + std::to_string(c.icon);
                             EXPECT_TRUE(
                                 PostMessage(dlg.GetSafeHwnd(), WM_PING_STATUS, c.icon,
                                             reinterpret_cast<LPARAM>(DupString(text.c_str()))));
                         }
                     });
                 poster.join();
                 const size_t count = sizeof(cases) / sizeof(cases[0]);
                 ASSERT_TRUE(WaitFor([&] { return dlg.List()->GetItemCount() == int(count); }));
                 const std::vector<ListLine> lines = ReadLines(dlg.List());
                 for (size_t i = 0; i < count; ++i)
                 {
                     EXPECT_EQ(lines[i].text, "line " + std::to_string(cases[i].icon));
                     EXPECT_EQ(lines[i].image, cases[i].image) << "icon " << cases[i].icon;
                 }
             });
}

TEST(WindowMessages, QueuedMessagesAreDisposedWhenTheWindowGoes)
{
    SetMessageDisposer(WM_TEST_OWNED, CountDisposal);
    SetMessageDisposer(WM_TEST_UNMAPPED, CountDisposal);
    g_disposed = 0;
    CProbeDlgView dlg;
    HWND handle = NULL_HWND;
    RunModal(dlg,
             [&]
             {
                 handle = dlg.GetSafeHwnd();
                 // No map entry takes this one: it is disposed once it has been dispatched.
                 ASSERT_TRUE(PostMessage(handle, WM_TEST_UNMAPPED, 0, 0));
                 ASSERT_TRUE(WaitFor([] { return g_disposed == 1; }));
                 // These are still queued when the dialog ends.
                 for (int i = 0; i < 3; ++i)
                     ASSERT_TRUE(PostMessage(handle, WM_TEST_OWNED, 0, 0));
                 dlg.Window()->EndModal(IDCANCEL);
             });
    EXPECT_EQ(g_disposed, 4);
    EXPECT_FALSE(PostMessage(handle, WM_TEST_OWNED, 0, 0)) << "the handle died with the window";
    EXPECT_EQ(g_disposed, 4) << "a message that cannot be posted stays the sender's";
}

TEST(CountBox, StartTakesTheUpDownPositionWhateverTheBoxHolds)
{
    struct Case
    {
        const char* text;
        int count; // what Start uses, with 4 as the last valid position
    };
    const Case cases[] = {
        {"7", 7},  {"99", 99}, {"07", 7},          {"1", 1},  {"abc", 4},
        {"", 4},   {"0", 4},   {"100", 4},         {"-3", 4}, {"7x", 4},
        {" 7", 4}, {"3.5", 4}, {"99999999999", 4},
    };
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 // A name that does not resolve: each measurement ends at once.
                 dlg.Control<wxComboBox>(IDC_HOSTS)->SetValue("no..such..host");
                 auto* box = dlg.Control<wxTextCtrl>(IDC_RETRIES);
                 for (const Case& c : cases)
                 {
                     SCOPED_TRACE(std::string("count box \"") + c.text + "\"");
                     box->SetValue("4");
                     box->SetValue(c.text);
                     dlg.Press(IDC_START);
                     EXPECT_EQ(g_probeCount, c.count);
                     ASSERT_TRUE(WaitForIdle(dlg));
                 }
             });
}

TEST(CountBox, ArrowKeysInTheBoxMoveThePositionWithinItsRange)
{
    struct Case
    {
        const char* start;
        int key;
        int presses;
        const char* after;
    };
    const Case cases[] = {
        {"5", WXK_UP, 1, "6"},   {"5", WXK_DOWN, 2, "3"}, {"98", WXK_UP, 3, "99"},
        {"2", WXK_DOWN, 3, "1"}, {"40", WXK_UP, 1, "41"},
    };
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* box = dlg.Control<wxTextCtrl>(IDC_RETRIES);
                 auto* spin = dlg.Control<wxSpinButton>(IDC_RETRIES_SPIN);
                 dlg.GiveFocus(box);
                 wxUIActionSimulator keyboard;
                 for (const Case& c : cases)
                 {
                     SCOPED_TRACE(std::string(c.start) + (c.key == WXK_UP ? " up " : " down ") +
                                  std::to_string(c.presses));
                     box->SetValue(c.start);
                     for (int i = 0; i < c.presses; ++i)
                         keyboard.Char(c.key);
                     EXPECT_TRUE(WaitFor([&] { return CountText(dlg) == c.after; }))
                         << CountText(dlg);
                     EXPECT_EQ(spin->GetValue(), std::stoi(c.after));
                 }
             });
}

TEST(HostBox, SortsWithoutRegardToCaseAndFindsWholeNamesInAnyCase)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 CComboBox box;
                 box.Attach(dlg.Control<wxComboBox>(IDC_HOSTS));
                 for (const char* host : {"zeta", "Alpha", "beta", "alpha2", "Beta"})
                     box.AddString(host);
                 std::vector<std::string> entries;
                 for (int i = 0; i < box.GetCount(); ++i)
                 {
                     CString text;
                     box.GetLBText(i, text);
                     entries.emplace_back(text);
                 }
                 EXPECT_EQ(entries,
                           (std::vector<std::string>{"Alpha", "alpha2", "beta", "Beta", "zeta"}));
                 struct Find
                 {
                     int after;
                     const char* text;
                     int index;
                 };
                 for (const Find& f :
                      {Find{-1, "ZETA", 4}, Find{-1, "beta", 2}, Find{2, "BETA", 3},
                       Find{3, "beta", 2}, Find{-1, "alp", CB_ERR}, Find{0, "alpha", 0}})
                     EXPECT_EQ(box.FindStringExact(f.after, f.text), f.index)
                         << f.text << " after " << f.after;
                 CString missing;
                 EXPECT_EQ(box.GetLBText(5, missing), LB_ERR);
                 box.Detach();
             });
}
