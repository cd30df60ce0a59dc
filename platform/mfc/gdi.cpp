#include "platform/mfc/gdi.h"

#include <utility>

#include <wx/brush.h>
#include <wx/dcclient.h>
#include <wx/pen.h>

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

CPen::CPen() = default;
CPen::~CPen() = default;

BOOL CPen::CreatePen(int style, int width, COLORREF colour)
{
    wxCHECK_MSG(!m_pen && style == PS_SOLID, FALSE, "one solid pen");
    m_pen = std::make_unique<wxPen>(ToWxColour(colour), width, wxPENSTYLE_SOLID);
    return TRUE;
}

CPaintDC::CPaintDC(CWnd* window) : m_brush(&m_defaultBrush), m_pen(&m_defaultPen)
{
    wxASSERT_MSG(window && window->GetWxWindow(), "painting needs a window");
    m_dc = std::make_unique<wxPaintDC>(window->GetWxWindow());
    m_defaultBrush.CreateSolidBrush(RGB(255, 255, 255));
    m_defaultPen.CreatePen(PS_SOLID, 1, RGB(0, 0, 0));
    m_dc->SetPen(*m_defaultPen.GetWxPen());
    m_dc->SetBrush(*m_defaultBrush.GetWxBrush());
}

CPaintDC::~CPaintDC() = default;

CBrush* CPaintDC::SelectObject(CBrush* brush)
{
    wxCHECK_MSG(brush && brush->GetWxBrush(), nullptr, "select a created brush");
    m_dc->SetBrush(*brush->GetWxBrush());
    return std::exchange(m_brush, brush);
}

CPen* CPaintDC::SelectObject(CPen* pen)
{
    wxCHECK_MSG(pen && pen->GetWxPen(), nullptr, "select a created pen");
    m_dc->SetPen(*pen->GetWxPen());
    return std::exchange(m_pen, pen);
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
