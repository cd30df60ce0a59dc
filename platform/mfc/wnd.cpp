#include "platform/mfc/wnd.h"

#include <wx/iconbndl.h>
#include <wx/textentry.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "platform/mfc/toolkit.h"

#ifdef __WXGTK3__
// wx 3.2 on GTK 3 turns RefreshRect of a top-level window into a repaint of the whole window
// (GDK's update area shows it), while GDK itself invalidates exactly the rectangle it is given.
// This one call is declared here rather than pulling in GTK's development headers.
extern "C"
{
    struct OstrelGdkRectangle
    {
        int x;
        int y;
        int width;
        int height;
    };
    void gdk_window_invalidate_rect(GdkWindow* window, const OstrelGdkRectangle* rect,
                                    int invalidateChildren);
}
#endif

namespace
{
// Where the client area of window starts on the screen. wx can ask the display only once the
// top-level window is shown; before that (a dialog's OnInitDialog runs before it shows) the
// origin is added up from the positions wx keeps, which gives the same client coordinates
// as long as both sides of a conversion use it.
wxPoint ClientOriginOnScreen(const wxWindow* window)
{
    if (wxGetTopLevelParent(const_cast<wxWindow*>(window))->IsShown())
        return window->ClientToScreen(wxPoint(0, 0));
    wxPoint origin = window->GetPosition() + window->GetClientAreaOrigin();
    if (!window->IsTopLevel() && window->GetParent())
        origin += ClientOriginOnScreen(window->GetParent());
    return origin;
}
} // namespace

CWnd::~CWnd()
{
    KillAllTimers();
}

void CWnd::Attach(wxWindow* window)
{
    wxASSERT_MSG(m_pWindow == nullptr, "CWnd is attached already");
    m_pWindow = window;
}

wxWindow* CWnd::Detach()
{
    KillAllTimers();
    for (auto& child : m_childWrappers)
        child.second->Detach();
    m_childWrappers.clear();
    OnDetach();
    wxWindow* window = m_pWindow;
    m_pWindow = nullptr;
    return window;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    wxCHECK_MSG(parent && parent->m_pWindow, FALSE, "the parent has no window");
    wxWindow* child = parent->m_pWindow->FindWindow(static_cast<long>(id));
    wxCHECK_MSG(child, FALSE, "no control with that id");
    Attach(child);
    return TRUE;
}

CWnd* CWnd::GetDlgItem(int id) const
{
    wxCHECK_MSG(m_pWindow, nullptr, "the window does not exist");
    wxWindow* child = m_pWindow->FindWindow(static_cast<long>(id));
    if (child == nullptr)
        return nullptr;
    std::unique_ptr<CWnd>& wrapper = m_childWrappers[id];
    if (!wrapper)
    {
        wrapper = std::make_unique<CWnd>();
        wrapper->Attach(child);
    }
    return wrapper.get();
}

int CWnd::GetDlgCtrlID() const
{
    wxCHECK_MSG(m_pWindow, 0, "the window does not exist");
    return m_pWindow->GetId();
}

BOOL CWnd::EnableWindow(BOOL enable)
{
    wxCHECK_MSG(m_pWindow, FALSE, "the window does not exist");
    // Win32 returns whether the window was disabled before.
    const BOOL wasDisabled = !m_pWindow->IsThisEnabled();
    m_pWindow->Enable(enable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const
{
    return m_pWindow && m_pWindow->IsThisEnabled();
}

BOOL CWnd::IsWindowVisible() const
{
    return m_pWindow && m_pWindow->IsShownOnScreen();
}

BOOL CWnd::IsIconic() const
{
    auto* topLevel = wxDynamicCast(m_pWindow, wxTopLevelWindow);
    return topLevel && topLevel->IsIconized();
}

void CWnd::SetFocus()
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    m_pWindow->SetFocus();
}

void CWnd::GetWindowText(CString& text) const
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    if (auto* entry = dynamic_cast<wxTextEntry*>(m_pWindow))
        text = FromWx(entry->GetValue());
    else
        text = FromWx(m_pWindow->GetLabel());
}

int CWnd::GetWindowTextLength() const
{
    CString text;
    GetWindowText(text);
    return text.GetLength();
}

void CWnd::SetWindowText(const char* text)
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    if (auto* entry = dynamic_cast<wxTextEntry*>(m_pWindow))
        entry->SetValue(ToWx(text));
    else
        m_pWindow->SetLabel(ToWx(text));
}

void CWnd::GetWindowRect(LPRECT rect) const
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    wxRect screen = m_pWindow->GetRect();
    if (!m_pWindow->IsTopLevel() && m_pWindow->GetParent())
        screen.SetPosition(screen.GetPosition() + ClientOriginOnScreen(m_pWindow->GetParent()));
    *rect = FromWx(screen);
}

void CWnd::GetClientRect(LPRECT rect) const
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    const wxSize size = m_pWindow->GetClientSize();
    *rect = CRect(0, 0, size.x, size.y);
}

void CWnd::ScreenToClient(LPRECT rect) const
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    const wxPoint origin = ClientOriginOnScreen(m_pWindow);
    rect->OffsetRect(-origin.x, -origin.y);
}

void CWnd::ClientToScreen(LPRECT rect) const
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    const wxPoint origin = ClientOriginOnScreen(m_pWindow);
    rect->OffsetRect(origin.x, origin.y);
}

void CWnd::InvalidateRect(LPCRECT rect, BOOL erase)
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    if (rect == nullptr)
    {
        m_pWindow->Refresh(erase != FALSE);
        return;
    }
    if (rect->IsRectEmpty())
        return;
#ifdef __WXGTK3__
    // The background is always repainted under the area (erase is implied).
    if (GdkWindow* drawing = m_pWindow->GTKGetDrawingWindow())
    {
        const OstrelGdkRectangle area = {rect->left, rect->top, rect->Width(), rect->Height()};
        gdk_window_invalidate_rect(drawing, &area, 1);
        return;
    }
#endif
    m_pWindow->RefreshRect(ToWx(*rect), erase != FALSE);
}

void CWnd::Invalidate(BOOL erase)
{
    InvalidateRect(nullptr, erase);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void (*callback)())
{
    wxCHECK_MSG(m_pWindow, 0, "the window does not exist");
    wxCHECK_MSG(callback == nullptr, 0, "timer callbacks are not supported");
    std::unique_ptr<wxTimer>& timer = m_timers[id];
    if (!timer)
        timer = std::make_unique<wxTimer>(this, static_cast<int>(id));
    timer->Start(static_cast<int>(elapse));
    return id;
}

BOOL CWnd::KillTimer(UINT_PTR id)
{
    auto found = m_timers.find(id);
    if (found == m_timers.end())
        return FALSE;
    found->second->Stop();
    m_timers.erase(found);
    return TRUE;
}

void CWnd::KillAllTimers()
{
    for (auto& timer : m_timers)
        timer.second->Stop();
    m_timers.clear();
}

HICON CWnd::SetIcon(HICON icon, BOOL /*bigIcon*/)
{
    auto* topLevel = wxDynamicCast(m_pWindow, wxTopLevelWindow);
    wxCHECK_MSG(topLevel && icon, nullptr, "icons belong to top-level windows");
    topLevel->SetIcons(*icon);
    return icon;
}

void CWnd::OnPaint()
{
    Default();
}

void CWnd::OnTimer(UINT_PTR /*id*/)
{
    Default();
}
