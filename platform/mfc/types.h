// Value types of the window layer: booleans, colours, points, sizes and rectangles with their
// Win32 meaning (a rectangle's right and bottom edges lie one pixel past its last column and
// row), and the command identifiers every dialog knows.
#pragma once

#include <cstdint>

#include "platform/ticks.h"
#include "platform/window_messages.h"

using BOOL = int;
using WORD = std::uint16_t;
// GLib, which the toolkit's headers include, defines these as macros too, with the same values.
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;

// 0x00BBGGRR.
using COLORREF = std::uint32_t;
constexpr COLORREF RGB(int red, int green, int blue)
{
    return static_cast<COLORREF>((red & 0xFF) | ((green & 0xFF) << 8) | ((blue & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF colour)
{
    return static_cast<int>(colour & 0xFF);
}
constexpr int GetGValue(COLORREF colour)
{
    return static_cast<int>((colour >> 8) & 0xFF);
}
constexpr int GetBValue(COLORREF colour)
{
    return static_cast<int>((colour >> 16) & 0xFF);
}

// Command identifiers of the standard dialog buttons; also the results of a modal dialog.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// ShowWindow's commands for a top-level window.
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_RESTORE = 9;

struct CSize
{
    int cx = 0;
    int cy = 0;

    CSize() = default;
    CSize(int width, int height) : cx(width), cy(height) {}
    bool operator==(const CSize& other) const { return cx == other.cx && cy == other.cy; }
    bool operator!=(const CSize& other) const { return !(*this == other); }
};

struct CPoint
{
    int x = 0;
    int y = 0;

    CPoint() = default;
    CPoint(int xPos, int yPos) : x(xPos), y(yPos) {}
    bool operator==(const CPoint& other) const { return x == other.x && y == other.y; }
    bool operator!=(const CPoint& other) const { return !(*this == other); }
};

struct CRect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    CRect() = default;
    CRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CPoint BottomRight() const { return CPoint(right, bottom); }
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    bool PtInRect(CPoint point) const
    {
        return point.x >= left && point.x < right && point.y >= top && point.y < bottom;
    }
    // Widens the rectangle by dx on the left and right and by dy above and below.
    void InflateRect(int dx, int dy)
    {
        left -= dx;
        right += dx;
        top -= dy;
        bottom += dy;
    }
    void OffsetRect(int dx, int dy)
    {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    bool operator==(const CRect& other) const
    {
        return left == other.left && top == other.top && right == other.right &&
               bottom == other.bottom;
    }
    bool operator!=(const CRect& other) const { return !(*this == other); }
};

constexpr WORD LOWORD(DWORD value)
{
    return static_cast<WORD>(value & 0xFFFF);
}

constexpr WORD HIWORD(DWORD value)
{
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}

constexpr DWORD MAKELONG(WORD low, WORD high)
{
    return static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16);
}

// A message as a window's PreTranslateMessage sees it before it is dispatched.
struct MSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Messages that reach PreTranslateMessage; wParam of WM_KEYDOWN is the virtual key.
constexpr UINT WM_KEYDOWN = 0x0100;

// The virtual keys the window layer reports; any other key arrives as 0.
constexpr WPARAM VK_BACK = 0x08;
constexpr WPARAM VK_DELETE = 0x2E;

using LPRECT = CRect*;
using LPCRECT = const CRect*;
