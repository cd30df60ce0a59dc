#include "platform/mfc/wnd.h"

#include <algorithm>

#include <wx/iconbndl.h>
#include <wx/textentry.h>
#include <wx/timer.h>
#include <wx/tooltip.h>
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
    // A tip for part of a window: GTK asks the window under the pointer, then its parents
    // with the point in their coordinates, whether and what to show.
    unsigned long g_signal_connect_data(void* instance, const char* signal, void (*handler)(),
                                        void* data, void* destroyData, int flags);
    void g_signal_handler_disconnect(void* instance, unsigned long handler);
    void gtk_widget_set_has_tooltip(void* widget, int hasTooltip);
    void gtk_widget_trigger_tooltip_query(void* widget);
    void gtk_tooltip_set_text(void* tooltip, const char* text);
}
#endif

namespace
{
// The Win32 virtual key of a key code of the toolkit: the two editing keys that the host box
// tells apart; 0 for every other key.
WPARAM VirtualKeyFromWx(int keyCode)
{
    switch (keyCode)
    {
    case WXK_BACK:
        return VK_BACK;
    case WXK_DELETE:
    case WXK_NUMPAD_DELETE:
        return VK_DELETE;
    default:
        return 0;
    }
}
} // namespace

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
EVT_KEY_DOWN(CWnd::OnKeyDownHook)
END_MESSAGE_MAP()

CWnd::~CWnd()
{
    KillAllTimers();
}

BOOL CWnd::PreTranslateMessage(MSG* /*pMsg*/)
{
    return FALSE;
}

void CWnd::HookWindowEvents()
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    if (m_bEventsHooked)
        return;
    m_pWindow->PushEventHandler(this);
    m_bEventsHooked = true;
}

void CWnd::OnKeyDownHook(wxKeyEvent& event)
{
    DeliverQueuedEditNotification();
    MSG message{NULL_HWND, WM_KEYDOWN, VirtualKeyFromWx(event.GetKeyCode()), 0};
    if (!PreTranslateMessage(&message))
        event.Skip();
}

void CWnd::Attach(wxWindow* window)
{
    wxASSERT_MSG(m_pWindow == nullptr, "CWnd is attached already");
    m_pWindow = window;
}

wxWindow* CWnd::Detach()
{
    KillAllTimers();
#ifdef __WXGTK3__
    if (m_tipHandler != 0 && m_pWindow && m_pWindow->m_wxwindow)
        g_signal_handler_disconnect(m_pWindow->m_wxwindow, m_tipHandler);
    m_tipHandler = 0;
#endif
    for (auto& child : m_childWrappers)
        child.second->Detach();
    m_childWrappers.clear();
    OnDetach();
    if (m_bEventsHooked && m_pWindow)
        m_pWindow->RemoveEventHandler(this);
    m_bEventsHooked = false;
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

BOOL CWnd::EnableWindow(BOOL enable)
{
    wxCHECK_MSG(m_pWindow, FALSE, "the window does not exist");
    // Win32 returns whether the window was disabled before.
    const BOOL wasDisabled = !m_pWindow->IsThisEnabled();
    m_pWindow->Enable(enable != FALSE);
    return wasDisabled;
}

void CWnd::SetFocus()
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    m_pWindow->SetFocus();
}

bool CWnd::ContainsFocus() const
{
    wxWindow* focus = wxWindow::FindFocus();
    return m_pWindow && focus && (focus == m_pWindow || m_pWindow->IsDescendant(focus));
}

bool CWnd::AnyWindowHasFocus()
{
    return wxWindow::FindFocus() != nullptr;
}

void CWnd::SetToolTip(const char* text)
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    if (text == nullptr || *text == '\0')
    {
        if (m_pWindow->GetToolTip() != nullptr)
            m_pWindow->UnsetToolTip();
    }
    else if (m_pWindow->GetToolTipText() != ToWx(text))
        m_pWindow->SetToolTip(ToWx(text));
}

void CWnd::SetToolTipRect(LPCRECT rect, const char* text)
{
    wxCHECK_RET(m_pWindow && rect, "the window does not exist");
    m_rcTip = *rect;
    m_strRectTip = text ? text : "";
#ifdef __WXGTK3__
    void* client = m_pWindow->m_wxwindow;
    wxCHECK_RET(client, "the window has no client area of its own");
    if (m_tipHandler == 0)
    {
        m_tipHandler = g_signal_connect_data(client, "query-tooltip",
                                             reinterpret_cast<void (*)()>(&CWnd::OnQueryToolTip),
                                             this, nullptr, 0);
        gtk_widget_set_has_tooltip(client, 1);
    }
    gtk_widget_trigger_tooltip_query(client);
#endif
}

int CWnd::OnQueryToolTip(void* /*widget*/, int x, int y, int keyboard, void* tooltip, void* data)
{
    const CWnd* self = static_cast<const CWnd*>(data);
    if (keyboard || self->m_pWindow == nullptr || self->m_strRectTip.IsEmpty() ||
        !self->m_rcTip.PtInRect(CPoint(x, y)))
        return 0;
#ifdef __WXGTK3__
    gtk_tooltip_set_text(tooltip, self->m_strRectTip);
#else
    (void)tooltip;
#endif
    return 1;
}

BOOL CWnd::IsZoomed() const
{
    auto* topLevel = dynamic_cast<wxTopLevelWindow*>(m_pWindow);
    return topLevel != nullptr && topLevel->IsMaximized();
}

BOOL CWnd::ShowWindow(int command)
{
    auto* topLevel = dynamic_cast<wxTopLevelWindow*>(m_pWindow);
    wxCHECK_MSG(topLevel, FALSE, "not a top-level window");
    const BOOL wasVisible = topLevel->IsShown();
    if (command == SW_MAXIMIZE)
        topLevel->Maximize(true);
    else if (command == SW_RESTORE)
        topLevel->Maximize(false);
    return wasVisible;
}

void CWnd::ResizeClient(int cx, int cy)
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    const wxSize minimum = m_pWindow->GetMinClientSize();
    m_pWindow->SetClientSize(std::max(cx, minimum.x), std::max(cy, minimum.y));
}

void CWnd::CenterWindow()
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    m_pWindow->Centre();
}

void CWnd::GetWindowText(CString& text) const
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    if (auto* entry = dynamic_cast<wxTextEntry*>(m_pWindow))
        text = FromWx(entry->GetValue());
    else
        text = FromWx(m_pWindow->GetLabel());
}

void CWnd::SetWindowText(const char* text)
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    // Text set by the program raises no edit notification, as in Win32.
    if (auto* entry = dynamic_cast<wxTextEntry*>(m_pWindow))
        entry->ChangeValue(ToWx(text));
    else
        m_pWindow->SetLabel(ToWx(text));
}

void CWnd::GetRectInParent(LPRECT rect) const
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    *rect = FromWx(m_pWindow->GetRect());
}

void CWnd::GetClientRect(LPRECT rect) const
{
    wxCHECK_RET(m_pWindow, "the window does not exist");
    const wxSize size = m_pWindow->GetClientSize();
    *rect = CRect(0, 0, size.x, size.y);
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
    auto* topLevel = dynamic_cast<wxTopLevelWindow*>(m_pWindow);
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
