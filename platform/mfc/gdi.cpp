#include "platform/mfc/gdi.h"

#include <wx/brush.h>
#include <wx/dcclient.h>
#include <wx/pen.h>

#include "platform/mfc/theme.h"
#include "platform/mfc/toolkit.h"
#include "platform/mfc/wnd.h"

CBrush::CBrush() = default;
CBrush::~CBrush() = default;

BOOL CBrush::CreateSolidBrush(COLORREF colour)
{
    wxCHECK_MSG(!m_brush, FALSE, "the brush exists already");
    m_brush = std::make_unique<wxBrush>(ToWxColour(colour), wxBRUSHSTYLE_SOLID);
    return TRUE;
}

BOOL CBrush::DeleteObject()
{
    const BOOL existed = m_brush != nullptr;
    m_brush.reset();
    return existed;
}

CPaintDC::CPaintDC(CWnd* window) : m_brush(&m_defaultBrush)
{
    wxASSERT_MSG(window && window->GetWxWindow(), "painting needs a window");
    m_dc = std::make_unique<wxPaintDC>(window->GetWxWindow());
    m_defaultBrush.CreateSolidBrush(RGB(255, 255, 255));
    // Win32's black pen, unless the theme's background is dark: then its text colour.
    m_dc->SetPen(
        wxPen(InkColour(window->GetWxWindow()->GetBackgroundColour()), 1, wxPENSTYLE_SOLID));
    m_dc->SetBrush(*m_defaultBrush.GetWxBrush());
}

CPaintDC::~CPaintDC() = default;

CBrush* CPaintDC::SelectObject(CBrush* brush)
{
    wxCHECK_MSG(brush && brush->GetWxBrush(), nullptr, "select a created brush");
    CBrush* before = m_brush;
    m_brush = brush;
    m_dc->SetBrush(*brush->GetWxBrush());
    return before;
}

CPoint CPaintDC::MoveTo(CPoint point)
{
    const CPoint before = m_position;
    m_position = point;
    return before;
}

BOOL CPaintDC::LineTo(CPoint point)
{
    m_dc->DrawLine(ToWx(m_position), ToWx(point));
    m_position = point;
    return TRUE;
}

BOOL CPaintDC::Rectangle(LPCRECT rect)
{
    m_dc->DrawRectangle(ToWx(*rect));
    return TRUE;
}
