#include "ui/theme.h"

#include <cmath>

#include <string>
#include <vector>

#include <wx/bmpbndl.h>
#include <wx/iconbndl.h>
#include <wx/imaglist.h>
#include <wx/settings.h>
#include <wx/statbmp.h>

namespace
{
// The contrast the outline of an image needs against the background it is drawn on.
constexpr double READABLE_CONTRAST = 3.0;

// The dialogs' static icons, at the size the window layer gives them (Win32 shows a static
// icon at the system's large icon size).
wxSize IconSize()
{
    return wxSize(ImageSizeForText(32), ImageSizeForText(32));
}

double Channel(unsigned char value)
{
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(const wxColour& colour)
{
    return 0.2126 * Channel(colour.Red()) + 0.7152 * Channel(colour.Green()) +
           0.0722 * Channel(colour.Blue());
}

bool IsTransparent(const wxImage& image, int x, int y)
{
    if (x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight())
        return true;
    if (image.HasAlpha() && image.GetAlpha(x, y) < 128)
        return true;
    return image.HasMask() && image.GetRed(x, y) == image.GetMaskRed() &&
           image.GetGreen(x, y) == image.GetMaskGreen() &&
           image.GetBlue(x, y) == image.GetMaskBlue();
}

bool OnOutline(const wxImage& image, int x, int y)
{
    return IsTransparent(image, x - 1, y) || IsTransparent(image, x + 1, y) ||
           IsTransparent(image, x, y - 1) || IsTransparent(image, x, y + 1);
}
} // namespace

double ContrastRatio(const wxColour& a, const wxColour& b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

wxColour DialogBackgroundColour()
{
    return wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
}

wxColour ListBackgroundColour()
{
    return wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX);
}

wxColour InkColour(const wxColour& background)
{
    if (ContrastRatio(background, *wxBLACK) >= ContrastRatio(background, *wxWHITE))
        return *wxBLACK;
    const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    return ContrastRatio(text, background) >= READABLE_CONTRAST ? text : *wxWHITE;
}

void KeepOutlineReadable(wxImage& image, const wxColour& background)
{
    const wxColour ink = InkColour(background);
    const wxImage original = image.Copy();
    for (int y = 0; y < image.GetHeight(); ++y)
    {
        for (int x = 0; x < image.GetWidth(); ++x)
        {
            if (IsTransparent(original, x, y) || !OnOutline(original, x, y))
                continue;
            const wxColour pixel(original.GetRed(x, y), original.GetGreen(x, y),
                                 original.GetBlue(x, y));
            if (ContrastRatio(pixel, background) < READABLE_CONTRAST)
            {
                image.SetRGB(x, y, ink.Red(), ink.Green(), ink.Blue());
                if (image.HasAlpha())
                    image.SetAlpha(x, y, 255);
            }
        }
    }
}

COLORREF InkColourOn(const CWnd& window)
{
    wxCHECK_MSG(window.GetWxWindow(), RGB(0, 0, 0), "the window does not exist");
    const wxColour ink = InkColour(window.GetWxWindow()->GetBackgroundColour());
    return RGB(ink.Red(), ink.Green(), ink.Blue());
}

void KeepImagesReadable(CImageList& images, const wxColour& background)
{
    wxImageList* list = images.GetWxImageList();
    wxCHECK_RET(list, "the image list is not created");
    for (int i = 0; i < list->GetImageCount(); ++i)
    {
        const wxBitmap original = list->GetBitmap(i);
        wxImage image = original.ConvertToImage();
        KeepOutlineReadable(image, background);
        wxBitmap readable(image);
        readable.SetScaleFactor(original.GetScaleFactor());
        list->Replace(i, readable);
    }
}

namespace
{
// The light face a picture's own colours were chosen for (the dialog face of Win32): the
// plate that a picture stands on where recoloured outlines do not make it readable.
constexpr const char* PLATE_COLOUR = "#F0F0F0";

// The colour the screen shows where a pixel of image is drawn over background.
wxColour OverBackground(const wxImage& image, int x, int y, const wxColour& background)
{
    const double alpha = image.HasAlpha() ? image.GetAlpha(x, y) / 255.0 : 1.0;
    auto blend = [&](unsigned char own, unsigned char under)
    { return static_cast<unsigned char>(std::lround(own * alpha + under * (1.0 - alpha))); };
    return wxColour(blend(image.GetRed(x, y), background.Red()),
                    blend(image.GetGreen(x, y), background.Green()),
                    blend(image.GetBlue(x, y), background.Blue()));
}

// The least contrast between the outline pixels of image, drawn over background, and that
// background: how well the picture's shape stands out.
double LeastOutlineContrast(const wxImage& image, const wxColour& background)
{
    double least = 21.0;
    for (int y = 0; y < image.GetHeight(); ++y)
    {
        for (int x = 0; x < image.GetWidth(); ++x)
        {
            if (!IsTransparent(image, x, y) && OnOutline(image, x, y))
                least = std::min(
                    least, ContrastRatio(OverBackground(image, x, y, background), background));
        }
    }
    return least;
}

#ifdef wxHAS_SVG
// svg with its black outlines in ink.
std::string InkedSvg(std::string svg, const wxColour& ink)
{
    const std::string inkText(ink.GetAsString(wxC2S_HTML_SYNTAX).utf8_str());
    for (size_t at = svg.find("#000000"); at != std::string::npos;
         at = svg.find("#000000", at + inkText.size()))
        svg.replace(at, 7, inkText);
    return svg;
}

// svg (size units square) in its own colours on a light plate, the picture shrunk a little so
// that its outlines keep clear of the plate's edge. The plate is square and fills the image:
// every pixel is opaque, so no edge is left half transparent (wxGTK before 3.2.5 draws such
// pixels of an SVG's bitmap darkened, wxWidgets issue 24064).
std::string SvgOnPlate(std::string svg, int size)
{
    const size_t open = svg.find("<svg");
    const size_t content = open == std::string::npos ? open : svg.find('>', open);
    const size_t close = svg.rfind("</svg>");
    if (content == std::string::npos || close == std::string::npos || close < content)
        return svg;
    const double margin = size / 16.0;
    const std::string plate =
        wxString::Format("<rect width=\"%d\" height=\"%d\" fill=\"%s\"/><g "
                         "transform=\"translate(%g %g) scale(%g)\">",
                         size, size, PLATE_COLOUR, margin, margin, (size - 2 * margin) / size)
            .utf8_string();
    svg.insert(close, "</g>");
    svg.insert(content + 1, plate);
    return svg;
}
#endif

wxBitmapBundle ReadableIcon(UINT iconId, const wxColour& background)
{
#ifdef wxHAS_SVG
    const IconResource* resource = AfxFindIcon(iconId);
    if (resource && resource->svgImage && resource->svgSize > 0)
    {
        // The SVG's black outlines in the ink, so that it stays sharp at any scale. A picture
        // with lines of its own colour that still melt into the background (a dark line on a
        // dark theme) is drawn as it was meant instead, on a light plate.
        const wxBitmapBundle inked = wxBitmapBundle::FromSVG(
            InkedSvg(resource->svgImage, InkColour(background)).c_str(), IconSize());
        const wxImage drawn = inked.GetBitmap(IconSize()).ConvertToImage();
        if (LeastOutlineContrast(drawn, background) >= READABLE_CONTRAST ||
            ContrastRatio(wxColour(PLATE_COLOUR), background) < READABLE_CONTRAST)
            return inked;
        return wxBitmapBundle::FromSVG(SvgOnPlate(resource->svgImage, resource->svgSize).c_str(),
                                       IconSize());
    }
#endif
    HICON icon = AfxGetApp()->LoadIcon(iconId);
    if (icon == nullptr)
        return wxBitmapBundle();
    wxImage image =
        wxBitmap(icon->GetIcon(IconSize(), wxIconBundle::FALLBACK_NEAREST_LARGER)).ConvertToImage();
    KeepOutlineReadable(image, background);
    return wxBitmapBundle(wxBitmap(image));
}
} // namespace

void KeepDialogIconsReadable(CWnd& dialog, UINT templateId)
{
    const DialogTemplate* dialogTemplate = AfxFindDialogTemplate(templateId);
    wxCHECK_RET(dialogTemplate && dialog.GetWxWindow(), "no such dialog");
    const wxColour background = DialogBackgroundColour();
    // The dialog made its static icons in template order; an icon's id may be IDC_STATIC,
    // shared with other controls, so the n-th icon of the template is the n-th static bitmap.
    std::vector<wxStaticBitmap*> icons;
    for (wxWindow* child : dialog.GetWxWindow()->GetChildren())
    {
        if (auto* icon = dynamic_cast<wxStaticBitmap*>(child))
            icons.push_back(icon);
    }
    size_t next = 0;
    for (size_t i = 0; i < dialogTemplate->itemCount; ++i)
    {
        const DialogItemTemplate& item = dialogTemplate->items[i];
        if (item.control != DialogControl::Static || !(item.style & SS_ICON))
            continue;
        wxCHECK_RET(next < icons.size(), "the dialog has fewer icons than its template");
        icons[next++]->SetBitmap(ReadableIcon(item.iconId, background));
    }
}
