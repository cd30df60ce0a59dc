#include "platform/mfc/theme.h"

#include <cmath>

#include <wx/settings.h>

namespace
{
// The contrast the outline of an image needs against the background it is drawn on.
constexpr double READABLE_CONTRAST = 3.0;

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
