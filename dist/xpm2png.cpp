// Build tool: writes the application icon at one size as a PNG for the icon theme.
// usage: xpm2png SIZE OUTPUT.png
#include <cstdio>
#include <cstring>
#include <wx/image.h>
#include <wx/init.h>

#include "res/images/mainframe_128.xpm"
#include "res/images/mainframe_16.xpm"
#include "res/images/mainframe_32.xpm"
#include "res/images/mainframe_48.xpm"

namespace
{
const char* const* IconForSize(const char* size)
{
    if (std::strcmp(size, "16") == 0)
        return mainframe_16_xpm;
    if (std::strcmp(size, "32") == 0)
        return mainframe_32_xpm;
    if (std::strcmp(size, "48") == 0)
        return mainframe_48_xpm;
    if (std::strcmp(size, "128") == 0)
        return mainframe_128_xpm;
    return nullptr;
}
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    const char* const* icon = argc == 3 ? IconForSize(argv[1]) : nullptr;
    if (!initializer.IsOk() || !icon)
    {
        std::fprintf(stderr, "usage: xpm2png 16|32|48|128 OUTPUT.png\n");
        return 2;
    }
    wxImage::AddHandler(new wxPNGHandler);
    wxImage image(icon);
    if (!image.IsOk() || !image.SaveFile(argv[2], wxBITMAP_TYPE_PNG))
    {
        std::fprintf(stderr, "xpm2png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
