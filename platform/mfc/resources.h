// The resources of a program as data built into it: dialog templates in dialog units, the
// string table, bitmaps and icons (XPM images) and the version block. A program hands its
// table to AfxSetResourceModule before anything is loaded; the window layer looks resources
// up there by identifier. Nothing here depends on the toolkit.
#pragma once

#include <cstddef>

#include "platform/cstring.h"
#include "platform/mfc/types.h"

// Style bits of dialog templates. The names and meanings are those of Win32; the values are
// this layer's own and never leave the program.
enum : DWORD
{
    // Windows
    WS_POPUP = 1u << 31,
    WS_VISIBLE = 1u << 30,
    WS_CAPTION = 1u << 29,
    WS_SYSMENU = 1u << 28,
    WS_TABSTOP = 1u << 27,
    WS_GROUP = 1u << 26,
    WS_BORDER = 1u << 25,
    WS_VSCROLL = 1u << 24,
    DS_MODALFRAME = 1u << 23,
    WS_THICKFRAME = 1u << 22,
    // Push buttons
    BS_PUSHBUTTON = 0,
    BS_DEFPUSHBUTTON = 1u << 0,
    // Check boxes: the box turns its own tick on and off when clicked
    BS_AUTOCHECKBOX = 1u << 15,
    // Edit boxes
    ES_RIGHT = 1u << 1,
    ES_AUTOHSCROLL = 1u << 2,
    ES_NUMBER = 1u << 13,
    // Combo boxes
    CBS_DROPDOWN = 1u << 3,
    CBS_SORT = 1u << 4,
    // Up-down controls
    UDS_SETBUDDYINT = 1u << 5,
    UDS_ALIGNRIGHT = 1u << 6,
    UDS_AUTOBUDDY = 1u << 7,
    UDS_ARROWKEYS = 1u << 8,
    UDS_NOTHOUSANDS = 1u << 9,
    // List views
    LVS_REPORT = 1u << 10,
    LVS_NOSORTHEADER = 1u << 11,
    // Static controls
    SS_LEFT = 0,
    SS_ICON = 1u << 12,
    // Layout, this layer's own: the control takes a share of the height a resized dialog
    // gains (a list view always does).
    DS_FILLS_HEIGHT = 1u << 14,
};

enum class DialogControl
{
    Button,
    Edit,
    ComboBox,
    UpDown,
    ListView,
    Static,
    GroupBox,
    // A check box with its label (Win32's button with BS_AUTOCHECKBOX)
    CheckBox,
    // A window the program draws itself (Win32's custom control class): it gets no child
    // controls, no focus and no text, and takes the width a resized dialog gains.
    Custom,
};

// Identifier of template items that are never looked up (labels).
constexpr int IDC_STATIC = -1;

// One control of a dialog template. Position and size are in dialog units; for a combo box
// the height includes its dropped-down list.
struct DialogItemTemplate
{
    DialogControl control;
    int id;
    const char* text;
    short x, y, cx, cy;
    DWORD style;
    // The icon shown by an SS_ICON static control.
    UINT iconId;
};

struct DialogTemplate
{
    UINT id;
    DWORD style;
    short cx, cy; // client area, in dialog units of the desktop's dialog font
    const char* caption;
    const DialogItemTemplate* items; // in tab order
    std::size_t itemCount;
};

struct StringResource
{
    UINT id;
    const char* text;
};

// An image in XPM form, as the array an XPM file declares.
using XpmData = const char* const*;

struct BitmapResource
{
    UINT id;
    XpmData image;
    // The same images drawn as SVG, one document per image, each svgSize pixels square at
    // scale 1; used instead of the XPM strip where the toolkit reads SVG.
    const char* const* svgImages = nullptr;
    std::size_t svgCount = 0;
    int svgSize = 0;
};

// One icon in several sizes, the smallest first.
struct IconResource
{
    UINT id;
    const XpmData* images;
    std::size_t imageCount;
    // The picture as SVG, svgSize units square; a static icon control draws it at the large
    // icon size where the toolkit reads SVG, sharp at any scale.
    const char* svgImage = nullptr;
    int svgSize = 0;
};

struct VersionString
{
    const char* key;
    const char* value;
};

struct VersionResource
{
    WORD fileVersion[4];
    WORD productVersion[4];
    const VersionString* strings;
    std::size_t stringCount;
};

struct CResourceModule
{
    const DialogTemplate* dialogs;
    std::size_t dialogCount;
    const StringResource* strings;
    std::size_t stringCount;
    const BitmapResource* bitmaps;
    std::size_t bitmapCount;
    const IconResource* icons;
    std::size_t iconCount;
    const VersionResource* version;
};

// Makes module the place where resources are looked up. The module must outlive its use.
void AfxSetResourceModule(const CResourceModule* module);

// Lookups by identifier; nullptr (or FALSE) when the module holds no such resource.
const DialogTemplate* AfxFindDialogTemplate(UINT id);
const BitmapResource* AfxFindBitmap(UINT id);
const IconResource* AfxFindIcon(UINT id);
// Loads a string of the string table into text; FALSE (and text emptied) if there is none.
BOOL AfxLoadString(UINT id, CString* text);
