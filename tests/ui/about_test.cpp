// The About box, opened from the main dialog's About button.
#include <functional>
#include <string>

#include <wx/button.h>
#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "tests/support/text_file.h"
#include "tests/ui/ui_harness.h"
#include "ui/app.h"

namespace
{

struct Way
{
    const char* name;
    std::function<void(wxDialog*)> close;
};

void PressKeyIn(wxDialog* about, int key)
{
    ASSERT_TRUE(WaitFor([&] { return about->IsActive(); }));
    wxUIActionSimulator().Char(key);
}

const Way g_ways[] = {
    {"OK", [](wxDialog* about) { ClickAt(about, about->FindWindow(IDOK)->GetRect()); }},
    {"Enter", [](wxDialog* about) { PressKeyIn(about, WXK_RETURN); }},
    {"Esc", [](wxDialog* about) { PressKeyIn(about, WXK_ESCAPE); }},
    {"close box", [](wxDialog* about) { EXPECT_TRUE(RequestCloseFromWindowManager(about)); }},
};

// Presses About in dlg; inside the About box's own modal loop runs inspect, then the box is
// closed the given way. Returns once the box is gone.
void OpenAbout(CProbeDlgView& dlg, const Way& way, const std::function<void(wxDialog*)>& inspect)
{
    bool closedInside = false;
    // The About box belongs to the program's main window, as in the program.
    theApp.m_pMainWnd = &dlg;
    wxTheApp->CallAfter(
        [&]
        {
            wxDialog* about = nullptr;
            if (!WaitFor([&] { return (about = OpenAboutBox()) != nullptr; }))
            {
                ADD_FAILURE() << "the About box never showed";
                return;
            }
            inspect(about);
            way.close(about);
            closedInside = WaitFor([] { return OpenAboutBox() == nullptr; });
            // A way that failed must not leave the test waiting in the box's modal loop.
            if (!closedInside && about->IsModal())
                about->EndModal(IDCANCEL);
        });
    dlg.Press(IDC_ABOUT);
    theApp.m_pMainWnd = nullptr;
    EXPECT_TRUE(closedInside) << way.name << " did not close the About box";
}
} // namespace

TEST(AboutBox, OpensFromTheAboutButtonAndClosesEveryWay)
{
    for (const Way& way : g_ways)
    {
        SCOPED_TRACE(way.name);
        CProbeDlgView dlg;
        RunModal(dlg,
                 [&]
                 {
                     OpenAbout(dlg, way,
                               [&](wxDialog* about)
                               {
                                   EXPECT_EQ(about->GetParent(), dlg.Window());
                                   auto* ok = dynamic_cast<wxButton*>(about->FindWindow(IDOK));
                                   ASSERT_NE(ok, nullptr);
                                   EXPECT_EQ(ok->GetLabel(), "OK");
                                   bool credits = false;
                                   bool icon = false;
                                   bool twoLines = false;
                                   for (wxWindow* child : about->GetChildren())
                                   {
                                       if (auto* box = dynamic_cast<wxStaticBox*>(child))
                                           credits = box->GetLabel() == "Credits";
                                       if (dynamic_cast<wxStaticBitmap*>(child))
                                           icon = true;
                                       if (auto* text = dynamic_cast<wxStaticText*>(child))
                                           twoLines = text->GetLabel().Freq('\n') == 1;
                                   }
                                   EXPECT_TRUE(credits);
                                   EXPECT_TRUE(icon);
                                   EXPECT_TRUE(twoLines);
                               });
                     // The main dialog goes on as it was.
                     EXPECT_TRUE(dlg.Window()->IsShown());
                     EXPECT_TRUE(dlg.Control<wxButton>(IDC_START)->IsEnabled());
                 });
    }
}

// The text between open and the next "<" in xml, or "" when open is not there.
std::string ElementText(const std::string& xml, const std::string& open)
{
    const size_t start = xml.find(open);
    if (start == std::string::npos)
        return "";
    const size_t textStart = start + open.size();
    return xml.substr(textStart, xml.find('<', textStart) - textStart);
}

TEST(AboutBox, NamesTheLicenceAndTheHomePageTheMetadataGives)
{
    const std::string metainfo = ReadFile(OSTREL_METAINFO);
    const std::string homePage = ElementText(metainfo, "<url type=\"homepage\">");
    std::string licence = ElementText(metainfo, "<project_license>");
    ASSERT_FALSE(homePage.empty()) << OSTREL_METAINFO;
    ASSERT_FALSE(licence.empty()) << OSTREL_METAINFO;
    // A licence of the project's own is "LicenseRef-" and its name.
    if (licence.rfind("LicenseRef-", 0) == 0)
        licence.erase(0, std::string("LicenseRef-").size());

    CProbeDlgView dlg;
    std::string credit;
    RunModal(dlg,
             [&]
             {
                 OpenAbout(dlg, g_ways[0],
                           [&](wxDialog* about)
                           {
                               for (wxWindow* child : about->GetChildren())
                                   if (auto* text = dynamic_cast<wxStaticText*>(child))
                                       credit += text->GetLabel().utf8_str();
                           });
             });
    const size_t lineBreak = credit.find('\n');
    ASSERT_NE(lineBreak, std::string::npos) << credit;
    EXPECT_EQ(credit.substr(lineBreak + 1), "Licence: " + licence + ". Home: " + homePage);
}

TEST(AboutBox, LinesThatArriveWhileItIsOpenStillReachTheList)
{
    if (!CanOpenIcmpSocket())
        GTEST_SKIP() << "measuring 127.0.0.1 needs an ICMP socket, raw or datagram";
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 dlg.StartMeasuring("127.0.0.1", "1");
                 const int before = dlg.List()->GetItemCount();
                 OpenAbout(dlg, g_ways[0],
                           [&](wxDialog*)
                           {
                               // The whole measurement runs while the About box is open.
                               EXPECT_TRUE(WaitFor(
                                   [&] { return dlg.Control<wxButton>(IDC_START)->IsEnabled(); },
                                   std::chrono::seconds(30)));
                               EXPECT_GE(dlg.List()->GetItemCount(), before + 5);
                           });
                 const std::vector<ListLine> lines = ReadLines(dlg.List());
                 // Both runs, the result line and the path capacity line.
                 ASSERT_EQ(lines.size(), 6u);
                 EXPECT_EQ(lines[0].text, "Pinging 127.0.0.1 [127.0.0.1] with 32 bytes of data:");
                 EXPECT_EQ(lines[2].text, "Pinging 127.0.0.1 [127.0.0.1] with 1032 bytes of data:");
                 EXPECT_EQ(lines[5].text.rfind("Path capacity: ", 0), 0u) << lines[5].text;
             });
}

TEST(AboutBox, OpensCentredOnTheDialogWhereverTheDialogIs)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 // Away from the screen's centre, where a box centred on the screen would be.
                 dlg.Window()->Move(40, 60);
                 // The window manager moves it when it gets round to it: on a loaded machine
                 // that can take seconds.
                 ASSERT_TRUE(WaitFor([&] { return dlg.Window()->GetPosition() == wxPoint(40, 60); },
                                     std::chrono::seconds(10)));
                 OpenAbout(dlg, g_ways[2],
                           [&](wxDialog* about)
                           {
                               const wxPoint parent = dlg.Window()->GetScreenRect().GetPosition() +
                                                      dlg.Window()->GetSize() / 2;
                               wxPoint centre;
                               WaitFor(
                                   [&]
                                   {
                                       centre = about->GetScreenRect().GetPosition() +
                                                about->GetSize() / 2;
                                       return std::abs(centre.x - parent.x) <= 2 &&
                                              std::abs(centre.y - parent.y) <= 2;
                                   },
                                   std::chrono::seconds(10));
                               EXPECT_NEAR(centre.x, parent.x, 2);
                               EXPECT_NEAR(centre.y, parent.y, 2);
                           });
             });
}
