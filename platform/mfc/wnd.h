// CWnd: a C++ object attached to a toolkit window, with the window operations of Win32.
//
// The object and the window have separate lives, as in MFC: a dialog's window exists only
// while the dialog runs, and the control objects that are bound to its children are attached
// and detached with it. Every operation is for the user-interface thread.
#pragma once

#include <map>
#include <memory>

#include <wx/timer.h>

#include "platform/cstring.h"
#include "platform/mfc/message_map.h"
#include "platform/mfc/types.h"

class wxIconBundle;
class wxKeyEvent;
class wxWindow;

// An icon resource in all its sizes, loaded once and kept while the program runs.
using HICON = const wxIconBundle*;

class CWnd : public CCmdTarget
{
public:
    CWnd() = default;
    ~CWnd() override;

    // The toolkit window, or nullptr while the object is not attached to one.
    wxWindow* GetWxWindow() const { return m_pWindow; }
    void Attach(wxWindow* window);
    wxWindow* Detach();
    // Attaches to the child control id of parent's window.
    BOOL SubclassDlgItem(UINT id, CWnd* parent);

    // A wrapper for the child control id, valid while this window exists; nullptr if there
    // is no such control.
    CWnd* GetDlgItem(int id) const;

    BOOL EnableWindow(BOOL enable = TRUE);
    void SetFocus();
    // Whether the keyboard focus is in this window or one of its children.
    bool ContainsFocus() const;
    // Whether the keyboard focus is anywhere in this process's windows.
    static bool AnyWindowHasFocus();

    // The text shown when the pointer rests on the window; nullptr or "" shows none.
    void SetToolTip(const char* text);
    // The text shown when the pointer rests within rect of the client area, and nowhere else:
    // not over the window's children either, which would show a window's own tip where they
    // have none. Called again, it replaces the rectangle and the text.
    void SetToolTipRect(LPCRECT rect, const char* text);

    // Whether the top-level window is maximised.
    BOOL IsZoomed() const;
    // SW_MAXIMIZE maximises the top-level window, SW_RESTORE gives it its normal size back;
    // before the window shows, it then shows so. Returns whether it was visible before.
    BOOL ShowWindow(int command);

    // Gives the window a client area of cx by cy (no less than its minimum) and centres it
    // over its owner or the screen.
    void ResizeClient(int cx, int cy);
    void CenterWindow();

    // The text of an edit or combo box, or the label of another control.
    void GetWindowText(CString& text) const;
    void SetWindowText(const char* text);

    // The window's rectangle in its parent's client coordinates, from what the toolkit
    // placed: unlike a round trip through the screen it holds while the window manager is
    // still placing the top-level window.
    void GetRectInParent(LPRECT rect) const;
    void GetClientRect(LPRECT rect) const;

    // Marks rect (client coordinates; nullptr: the whole client area) for repainting. The
    // background is always repainted first.
    void InvalidateRect(LPCRECT rect, BOOL erase = TRUE);

    // Starts (or restarts) timer id; its ticks arrive as ON_WM_TIMER. The callback form of
    // Win32 is not offered: callback must be nullptr.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, void (*callback)() = nullptr);
    BOOL KillTimer(UINT_PTR id);

    // Sets the window's icon; the big and the small icon are both taken from the resource's
    // sizes, so either call sets all of them.
    HICON SetIcon(HICON icon, BOOL bigIcon);

    // Sees the key presses of the window before the window handles them, once the object
    // takes its window's events (HookWindowEvents). TRUE: the message is used up.
    virtual BOOL PreTranslateMessage(MSG* pMsg);

    // Puts the object in front of its window's own event handling: the object's message map
    // and PreTranslateMessage then see the window's events (a control bound with DDX_Control).
    void HookWindowEvents();

protected:
    // Base handlers: they let the toolkit handle the event.
    void OnPaint();
    void OnTimer(UINT_PTR id);

    // Called once the toolkit window is gone (or about to go) for the object to let go of it.
    virtual void OnDetach() {}

    void KillAllTimers();

private:
    void OnKeyDownHook(wxKeyEvent& event);
    static int OnQueryToolTip(void* widget, int x, int y, int keyboard, void* tooltip, void* data);

    // The tip of SetToolTipRect and where it shows.
    CString m_strRectTip;
    CRect m_rcTip;
    unsigned long m_tipHandler = 0;

    wxWindow* m_pWindow = nullptr;
    bool m_bEventsHooked = false;
    std::map<UINT_PTR, std::unique_ptr<wxTimer>> m_timers;
    // Wrappers handed out by GetDlgItem for children that no member is bound to.
    mutable std::map<int, std::unique_ptr<CWnd>> m_childWrappers;

    friend class CDialog;

    DECLARE_MESSAGE_MAP()
};
