// Ostrel's resources: dialog templates, strings, images and the version block.
#include "res/resources.h"

#include "res/resource.h"
#include "res/version.h"

// The images, as XPM arrays.
#include "res/images/host.xpm"
#include "res/images/host_svg.h"
#include "res/images/mainframe_128.xpm"
#include "res/images/mainframe_16.xpm"
#include "res/images/mainframe_32.xpm"
#include "res/images/mainframe_48.xpm"
#include "res/images/status_icons.xpm"
#include "res/mainframe_svg.h"
#include "res/images/status_icons_svg.h"

namespace
{
// The main dialog, in tab order.
const DialogItemTemplate g_mainItems[] = {
    {DialogControl::ComboBox, IDC_HOSTS, "", 28, 28, 140, 60,
     CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0},
    {DialogControl::Edit, IDC_RETRIES, "", 196, 28, 28, 14,
     ES_RIGHT | ES_AUTOHSCROLL | ES_NUMBER | WS_BORDER | WS_TABSTOP, 0},
    {DialogControl::UpDown, IDC_RETRIES_SPIN, "Spin1", 224, 28, 10, 14,
     UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0},
    {DialogControl::ListView, IDC_STATUS_LIST, "List1", 4, 92, 232, 89,
     LVS_REPORT | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP, 0},
    {DialogControl::Button, IDC_ABOUT, "&About...", 4, 271, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
    {DialogControl::Button, IDC_START, "&Start", 128, 270, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP,
     0},
    {DialogControl::Button, IDCANCEL, "&Close", 184, 270, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
    {DialogControl::Static, IDC_STATIC, "&Hosts", 8, 32, 16, 8, SS_LEFT | WS_GROUP, 0},
    {DialogControl::Static, IDC_ICON_LEFT, "", 4, 4, 20, 20, SS_ICON, IDI_HOST},
    {DialogControl::Static, IDC_ICON_RIGHT, "", 216, 4, 20, 20, SS_ICON, IDI_HOST},
    {DialogControl::Static, IDC_STATIC, "&Retries:", 172, 32, 24, 8, SS_LEFT | WS_GROUP, 0},
    // Added after the controls above, so that their tab order stays; neither takes the focus.
    // The summary is as tall as a large line and three lines of the dialog font need, in units
    // of that font; the list and the plot share the height a larger window gives.
    {DialogControl::Custom, IDC_SUMMARY, "", 4, 46, 232, 42, 0, 0},
    {DialogControl::Custom, IDC_RTT_PLOT, "", 4, 185, 232, 63, DS_FILLS_HEIGHT, 0},
    // Last, like the two above, so that Tab reaches the other controls as it always did.
    {DialogControl::Button, IDC_STOP, "S&top", 72, 270, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
    // A row of its own above the buttons, as wide as the dialog, for the budget the dialog adds
    // to its label.
    {DialogControl::CheckBox, IDC_MEASURE_SHAPING, "Also &measure shaping", 4, 254, 176, 10,
     BS_AUTOCHECKBOX | WS_TABSTOP, 0},
    // Beside the shaping choice, after the rest in the tab order.
    {DialogControl::Button, IDC_RESULTS, "Resul&ts", 184, 252, 50, 14, BS_PUSHBUTTON | WS_TABSTOP,
     0},
};

// The About box, in tab order.
const DialogItemTemplate g_aboutItems[] = {
    {DialogControl::Button, IDOK, "OK", 84, 60, 50, 14, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP,
     0},
    {DialogControl::Static, IDC_STATIC,
     "Ostrel " OSTREL_VERSION_TEXT
     ", written by the Tolmir network tools team.\nLicence: " OSTREL_LICENCE_WORDS
     ". Home: " OSTREL_HOME_PAGE,
     44, 20, 164, 22, SS_LEFT | WS_GROUP, 0},
    {DialogControl::GroupBox, IDC_STATIC, "Credits", 36, 4, 180, 48, 0, 0},
    {DialogControl::Static, IDC_STATIC, "", 4, 4, 20, 20, SS_ICON, IDR_MAINFRAME},
};

const DialogTemplate g_dialogs[] = {
    // Laid out in dialog units of an 8-point dialog font; the dialog converts them with the
    // desktop's dialog font.
    {IDD_ABOUTBOX, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 220, 81, "About Ostrel",
     g_aboutItems, sizeof(g_aboutItems) / sizeof(g_aboutItems[0])},
    {IDD_MAIN, WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME, 240,
     295, "Ostrel", g_mainItems, sizeof(g_mainItems) / sizeof(g_mainItems[0])},
};

const StringResource g_strings[] = {
    {IDS_ABOUTBOX, "&About Ostrel..."},
    {IDS_SOCKETS_INIT_FAILED, "Windows sockets initialization failed."},
    {IDS_TIP_HOSTS, "The host to measure: a name or an address"},
    {IDS_TIP_COUNT, "Probes of each size, 1 to 99"},
    {IDS_TIP_START, "Measure the path to the host: two runs of probes, then its capacity"},
    {IDS_TIP_INDICATOR, "Probes are travelling while the square moves"},
    {IDS_TITLE_PROGRESS, "Ostrel - probe %d of %d, %d s left"},
    {IDS_TITLE_CAPACITY, "Ostrel - path capacity, %d s left"},
    {IDS_TIP_STOP, "End the measurement now; its lines stay"},
    {IDS_TIP_SHAPING, "After the path capacity, load the path to find a shaper or policer that "
                      "holds it to a lower rate once a burst has passed"},
    {IDS_SHAPING_BUDGET, " (up to %s)"},
    {IDS_TITLE_LOAD, "Ostrel - shaping, %d s left"},
};

// Five images of 16 x 16 on magenta: error, pinging, reply, timeout, separator; as SVG also
// the result and the capacity lines' images.
const BitmapResource g_bitmaps[] = {
    {IDB_STATUS_ICONS, status_icons_xpm, status_icons_svg::IMAGES,
     sizeof(status_icons_svg::IMAGES) / sizeof(status_icons_svg::IMAGES[0]), 16},
};

const XpmData g_mainframeImages[] = {mainframe_16_xpm, mainframe_32_xpm, mainframe_48_xpm,
                                     mainframe_128_xpm};
const XpmData g_hostImages[] = {host_xpm};

const IconResource g_icons[] = {
    {IDR_MAINFRAME, g_mainframeImages, sizeof(g_mainframeImages) / sizeof(g_mainframeImages[0]),
     MAINFRAME_SVG, 128},
    // A computer in front of a globe; the second icon holds the same picture.
    {IDI_HOST, g_hostImages, 1, HOST_SVG, 32},
    {IDI_HOST_ALT, g_hostImages, 1, HOST_SVG, 32},
};

const VersionString g_versionStrings[] = {
    {"FileDescription", "Ostrel Application"},
    {"FileVersion", OSTREL_VERSION_COMMAS},
    {"InternalName", "Ostrel"},
    {"OriginalFilename", "Ostrel.EXE"},
    {"ProductName", "Ostrel Application"},
    {"ProductVersion", OSTREL_VERSION_COMMAS},
};

const VersionResource g_version = {
    {OSTREL_VERSION_NUMBERS},
    {OSTREL_VERSION_NUMBERS},
    g_versionStrings,
    sizeof(g_versionStrings) / sizeof(g_versionStrings[0]),
};

const CResourceModule g_module = {
    g_dialogs,  sizeof(g_dialogs) / sizeof(g_dialogs[0]),
    g_strings,  sizeof(g_strings) / sizeof(g_strings[0]),
    g_bitmaps,  sizeof(g_bitmaps) / sizeof(g_bitmaps[0]),
    g_icons,    sizeof(g_icons) / sizeof(g_icons[0]),
    &g_version,
};
} // namespace

const CResourceModule& OstrelResources()
{
    return g_module;
}
