// Painting: a paint device context for the paint handler of a window, and brushes.
#pragma once

#include <memory>

#include "platform/mfc/types.h"
#include "platform/non_copyable.h"

class CWnd;
class wxBrush;
class wxPen;
class wxPaintDC;

class CBrush : private CNonCopyable
{
public:
    CBrush();
    ~CBrush();

    BOOL CreateSolidBrush(COLORREF colour);
    BOOL DeleteObject();

    const wxBrush* GetWxBrush() const { return m_brush.get(); }

private:
    friend class CPaintDC;
    std::unique_ptr<wxBrush> m_brush;
};

// Line styles of a pen.
constexpr int PS_SOLID = 0;

class CPen : private CNonCopyable
{
public:
    CPen();
    ~CPen();

    // Only solid pens are drawn here.
    BOOL CreatePen(int style, int width, COLORREF colour);

    const wxPen* GetWxPen() const { return m_pen.get(); }

private:
    std::unique_ptr<wxPen> m_pen;
};

// Draws on a window from its paint handler (ON_WM_PAINT), clipped to the area that needs
// painting. It starts with the Win32 defaults: a black pen one pixel wide and a white brush.
class CPaintDC : private CNonCopyable
{
public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC();

    // Makes brush (or pen) current and returns the one that was.
    CBrush* SelectObject(CBrush* brush);
    CPen* SelectObject(CPen* pen);

    // Moves the current position; LineTo draws from it to point, leaving out point itself.
    CPoint MoveTo(CPoint point);
    BOOL LineTo(CPoint point);
    // Outlines rect with the pen and fills its inside with the brush; the right and bottom
    // edges lie one pixel past the last column and row drawn.
    BOOL Rectangle(LPCRECT rect);

private:
    std::unique_ptr<wxPaintDC> m_dc;
    CBrush m_defaultBrush;
    CBrush* m_brush;
    CPen m_defaultPen;
    CPen* m_pen;
    CPoint m_position;
};
