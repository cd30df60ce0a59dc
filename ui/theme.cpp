#include "ui/theme.h"

#include <cmath>

#include <string>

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
wxBitmapBundle ReadableIcon(UINT iconId, const wxColour& background)
{
#ifdef wxHAS_SVG
    const IconResource* resource = AfxFindIcon(iconId);
    if (resource && resource->svgImage && resource->svgSize > 0)
    {
        // The SVG's black outlines in the ink, so that it stays sharp at any scale.
        std::string svg = resource->svgImage;
        const wxColour ink = InkColour(background);
        const std::string inkText(ink.GetAsString(wxC2S_HTML_SYNTAX).utf8_str());
        for (size_t at = svg.find("#000000"); at != std::string::npos;
             at = svg.find("#000000", at + inkText.size()))
            svg.replace(at, 7, inkText);
        return wxBitmapBundle::FromSVG(svg.c_str(), IconSize());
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
    for (size_t i = 0; i < dialogTemplate->itemCount; ++i)
    {
        const DialogItemTemplate& item = dialogTemplate->items[i];
        auto* icon = dynamic_cast<wxStaticBitmap*>(dialog.GetWxWindow()->FindWindow(item.id));
        if (item.control == DialogControl::Static && (item.style & SS_ICON) && icon)
            icon->SetBitmap(ReadableIcon(item.iconId, background));
    }
}
