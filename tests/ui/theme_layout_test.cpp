// The dialogs under the desktop's theme and font: run once per theme (GTK_THEME) and per font
// (OSTREL_TEST_FONT, GDK_DPI_SCALE) by ctest, each run checking what that setting shows.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/imaglist.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "ui/theme.h"
#include "tests/ui/ui_harness.h"
#include "ui/about_dlg.h"

namespace
{
// The least contrast of the image's outline pixels (opaque, next to a transparent one or the
// edge) against background, and how many outline pixels there are.
double LeastOutlineContrast(const wxImage& image, const wxColour& background, int* outline)
{
    auto transparent = [&](int x, int y)
    {
        if (x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight())
            return true;
        if (image.HasAlpha())
            return image.GetAlpha(x, y) < 128;
        return image.HasMask() && image.GetRed(x, y) == image.GetMaskRed() &&
               image.GetGreen(x, y) == image.GetMaskGreen() &&
               image.GetBlue(x, y) == image.GetMaskBlue();
    };
    double least = 21.0;
    *outline = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
    {
        for (int x = 0; x < image.GetWidth(); ++x)
        {
            if (transparent(x, y) || !(transparent(x - 1, y) || transparent(x + 1, y) ||
                                       transparent(x, y - 1) || transparent(x, y + 1)))
                continue;
            ++*outline;
            const wxColour pixel(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
            least = std::min(least, ContrastRatio(pixel, background));
        }
    }
    return least;
}

wxColour Pixel(const wxImage& image, int x, int y)
{
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// Whether the run is meant for a dark theme (GTK_THEME names a dark variant).
bool DarkThemeAsked()
{
    const char* theme = std::getenv("GTK_THEME");
    return theme != nullptr && std::string(theme).find(":dark") != std::string::npos;
}

// Every child lies inside the client area, is at least as big as the toolkit asks, and
// overlaps no other child except a frame around it.
void ExpectLaidOutWithoutClipping(wxWindow* window)
{
    const wxRect client(wxPoint(0, 0), window->GetClientSize());
    const wxWindowList& children = window->GetChildren();
    for (wxWindow* child : children)
    {
        const wxRect rect = child->GetRect();
        const std::string name = std::string(child->GetLabel().utf8_str()) + " (id " +
                                 std::to_string(child->GetId()) + ")";
        EXPECT_TRUE(client.Contains(rect)) << name << " reaches out of the dialog";
        const wxSize best = child->GetBestSize();
        EXPECT_GE(rect.height, best.y) << name << " is cut in height";
        if (dynamic_cast<wxButton*>(child) || dynamic_cast<wxStaticText*>(child))
        {
            EXPECT_GE(rect.width, best.x) << name << " is cut in width";
        }
        for (wxWindow* other : children)
        {
            if (other == child)
                continue;
            const bool framed =
                (dynamic_cast<wxStaticBox*>(other) && other->GetRect().Contains(rect)) ||
                (dynamic_cast<wxStaticBox*>(child) && rect.Contains(other->GetRect()));
            if (!framed)
            {
                EXPECT_FALSE(rect.Intersects(other->GetRect()))
                    << name << " overlaps id " << other->GetId();
            }
        }
    }
}
} // namespace

TEST(Theme, TrackAndImageOutlinesStandOutFromTheBackground)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 const wxColour dialogBackground = DialogBackgroundColour();
                 const bool dark = ContrastRatio(dialogBackground, *wxWHITE) >
                                   ContrastRatio(dialogBackground, *wxBLACK);
                 EXPECT_EQ(dark, DarkThemeAsked()) << "the theme is not the one asked for";

                 // The track on the screen, against the background just above it.
                 wxImage shot;
                 const CPoint left = dlg.Left();
                 const CPoint right = dlg.Right();
                 const int x = (left.x + right.x) / 2;
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         shot = CaptureClient(dlg.Window());
                         return shot.IsOk() && ContrastRatio(Pixel(shot, x, left.y),
                                                             Pixel(shot, x, left.y - 6)) > 1.5;
                     }))
                     << "no track line on the screen";
                 for (int at = left.x + 2; at < right.x - 2; at += 7)
                 {
                     const double contrast =
                         ContrastRatio(Pixel(shot, at, left.y), Pixel(shot, at, left.y - 6));
                     EXPECT_GE(contrast, 3.0) << "track at x " << at;
                 }
                 if (!dark)
                 {
                     EXPECT_EQ(Pixel(shot, x, left.y), *wxBLACK) << "black on a light theme";
                 }

                 // Each status image against the list's background.
                 wxImageList* images = dlg.List()->GetImageList(wxIMAGE_LIST_SMALL);
                 ASSERT_NE(images, nullptr);
                 for (int i = 0; i < images->GetImageCount(); ++i)
                 {
                     int outline = 0;
                     const double least = LeastOutlineContrast(
                         images->GetBitmap(i).ConvertToImage(), ListBackgroundColour(), &outline);
                     EXPECT_GT(outline, 0) << "image " << i << " is empty";
                     EXPECT_GE(least, 3.0) << "outline of image " << i;
                 }
                 // The host icons against the dialog's background.
                 for (int id : {IDC_ICON_LEFT, IDC_ICON_RIGHT})
                 {
                     int outline = 0;
                     const wxImage icon =
                         dlg.Control<wxStaticBitmap>(id)->GetBitmap().ConvertToImage();
                     EXPECT_GE(LeastOutlineContrast(icon, dialogBackground, &outline), 3.0)
                         << "host icon " << id;
                     EXPECT_GT(outline, 0);
                 }
             });
}

TEST(Theme, AboutIconStandsOutFromTheBackground)
{
    CAboutDlg aboutBox;
    RunModal(aboutBox,
             [&]
             {
                 wxWindow* window = aboutBox.GetWxWindow();
                 wxStaticBitmap* icon = nullptr;
                 for (wxWindow* child : window->GetChildren())
                 {
                     if (auto* bitmap = dynamic_cast<wxStaticBitmap*>(child))
                         icon = bitmap;
                 }
                 ASSERT_NE(icon, nullptr);
                 // Where the picture is drawn, its alpha says; what the eye sees there is read
                 // from the screen.
                 const wxImage picture = icon->GetBitmap().ConvertToImage();
                 const wxRect rect = icon->GetRect();
                 ASSERT_EQ(picture.GetSize(), rect.GetSize()) << "the icon is not drawn 1:1";
                 ASSERT_GT(rect.x, 2) << "no background to the left of the icon";
                 auto opaque = [&](int x, int y)
                 {
                     return x >= 0 && y >= 0 && x < picture.GetWidth() && y < picture.GetHeight() &&
                            (!picture.HasAlpha() || picture.GetAlpha(x, y) >= 128);
                 };
                 // The screen shows the box once the background beside the picture is the
                 // theme's (a slow first paint leaves it black for a while), and the picture once
                 // some pixel of it stands out from that background.
                 wxImage shot;
                 wxColour background;
                 ASSERT_TRUE(WaitFor(
                     [&]
                     {
                         shot = CaptureClient(window);
                         if (!shot.IsOk())
                             return false;
                         background = Pixel(shot, rect.x - 2, rect.y + rect.height / 2);
                         if (ContrastRatio(background, DialogBackgroundColour()) >= 1.1)
                             return false;
                         for (int y = 0; y < rect.height; ++y)
                         {
                             for (int x = 0; x < rect.width; ++x)
                             {
                                 if (ContrastRatio(Pixel(shot, rect.x + x, rect.y + y),
                                                   background) > 1.5)
                                     return true;
                             }
                         }
                         return false;
                     }))
                     << "the box with its icon is not on the screen in the theme's background";

                 // Every pixel on the picture's outline, against the background around it.
                 std::vector<double> contrasts;
                 for (int y = 0; y < picture.GetHeight(); ++y)
                 {
                     for (int x = 0; x < picture.GetWidth(); ++x)
                     {
                         if (opaque(x, y) && !(opaque(x - 1, y) && opaque(x + 1, y) &&
                                               opaque(x, y - 1) && opaque(x, y + 1)))
                             contrasts.push_back(
                                 ContrastRatio(Pixel(shot, rect.x + x, rect.y + y), background));
                     }
                 }
                 ASSERT_FALSE(contrasts.empty()) << "the icon draws nothing";
                 std::sort(contrasts.begin(), contrasts.end());
                 std::cout << "About icon outline against the background: least "
                           << contrasts.front() << ":1, median " << contrasts[contrasts.size() / 2]
                           << ":1 over " << contrasts.size() << " pixels\n";
                 EXPECT_GE(contrasts.front(), 3.0);
             });
}

TEST(FontLayout, MainDialogAndAboutBoxFitTheFont)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 ExpectLaidOutWithoutClipping(dlg.Window());
                 // About, Start and Close on one line.
                 const int about = dlg.Control<wxButton>(IDC_ABOUT)->GetRect().y;
                 EXPECT_EQ(dlg.Control<wxButton>(IDC_START)->GetRect().y, about);
                 EXPECT_EQ(dlg.Control<wxButton>(IDCANCEL)->GetRect().y, about);

                 CAboutDlg aboutBox;
                 RunModal(aboutBox,
                          [&]
                          {
                              wxWindow* window = aboutBox.GetWxWindow();
                              ExpectLaidOutWithoutClipping(window);
                              // The credit lies inside its frame.
                              wxWindow* frame = nullptr;
                              wxWindow* credit = nullptr;
                              for (wxWindow* child : window->GetChildren())
                              {
                                  if (dynamic_cast<wxStaticBox*>(child))
                                      frame = child;
                                  else if (dynamic_cast<wxStaticText*>(child))
                                      credit = child;
                              }
                              ASSERT_TRUE(frame && credit);
                              EXPECT_TRUE(frame->GetRect().Contains(credit->GetRect()))
                                  << "the credit runs past its frame";
                          });
             });
}

TEST(FontLayout, LabelsLeadToTheirBoxesAndControlsExplainThemselves)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* hosts = dlg.Control<wxComboBox>(IDC_HOSTS);
                 auto* count = dlg.Control<wxTextCtrl>(IDC_RETRIES);
                 ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive(); }));
                 wxUIActionSimulator keys;
                 keys.Char('r', wxMOD_ALT);
                 EXPECT_TRUE(WaitFor([&] { return count->HasFocus(); })) << "Alt+R";
                 keys.Char('h', wxMOD_ALT);
                 EXPECT_TRUE(WaitFor([&] { return FocusIsIn(hosts); })) << "Alt+H";
                 // The labels still read as before.
                 for (wxWindow* child : dlg.Window()->GetChildren())
                 {
                     if (auto* label = dynamic_cast<wxStaticText*>(child))
                     {
                         const wxString text = label->GetLabelText();
                         EXPECT_TRUE(text == "Hosts" || text == "Retries:") << text;
                     }
                 }
                 for (int id : {IDC_HOSTS, IDC_RETRIES, IDC_START})
                     EXPECT_FALSE(dlg.Window()->FindWindow(id)->GetToolTipText().empty())
                         << "no tooltip on " << id;
                 // The indicator's tip, over its track only, is Tooltips' (dialog_edges_test).
             });
}

TEST(FontLayout, ImagesKeepTheirSizeBesideTheText)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 wxListCtrl* list = dlg.List();
                 // The line height of the interface font: 17 px at 10 points and 96 dpi, where
                 // the status images are 16 px and the host icons 32 px.
                 const int textHeight = list->GetCharHeight();
                 const double scale = std::max(1.0, textHeight / 17.0);
                 int width = 0;
                 int height = 0;
                 ASSERT_NE(list->GetImageList(wxIMAGE_LIST_SMALL), nullptr);
                 list->GetImageList(wxIMAGE_LIST_SMALL)->GetSize(0, width, height);
                 SCOPED_TRACE("text " + std::to_string(textHeight) + " px");
                 EXPECT_NEAR(width, 16 * scale, 1.0);
                 EXPECT_EQ(height, width);
                 const wxSize host =
                     dlg.Control<wxStaticBitmap>(IDC_ICON_LEFT)->GetBitmap().GetLogicalSize();
                 EXPECT_NEAR(host.x, 32 * scale, 1.0);
                 EXPECT_EQ(host.y, host.x);
             });
}
