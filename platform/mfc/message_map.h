// Message maps as wx event tables.
//
// A class with a message map derives from CCmdTarget and says DECLARE_MESSAGE_MAP() in its
// body; its source file lists the entries between BEGIN_MESSAGE_MAP(theClass, baseClass)
// and END_MESSAGE_MAP(). Each entry is a wx event-table entry whose functor calls the
// handler with the arguments of its Win32 message:
//
//   ON_MESSAGE(message, OnX)      LRESULT OnX(WPARAM, LPARAM)   a posted message
//   ON_BN_CLICKED(id, OnX)        void OnX()                    button id clicked
//   ON_WM_PAINT()                 void OnPaint()
//   ON_WM_TIMER()                 void OnTimer(UINT_PTR id)     any timer of the window
//   ON_WM_SIZE()                  void OnSize(UINT, int cx, int cy)  the window's client area
//                                 is now cx by cy
//   ON_WM_MOUSEMOVE()             void OnMouseMove(UINT, CPoint point)  the pointer moved to
//                                 point (client coordinates) over the window itself
//   ON_CONTROL_REFLECT(CBN_EDITUPDATE, OnX)  void OnX()         the user edited the text of
//                                 the control this map belongs to (see below)
//
// Handlers are named without their class, as in ON_BN_CLICKED(IDC_START, OnStart); the map's
// own class is taken. Inside a handler, Default() hands the event on to the toolkit, as a
// Win32 handler passes its message to the default window procedure.
#pragma once

#include <functional>

#include <wx/event.h>
#include <wx/window.h>

#include "platform/mfc/types.h"
#include "platform/non_copyable.h"

// A window message (message, wParam, lParam) travelling through wx's event queue; its event
// id is the message number. While it is not delivered it owns what lParam points to: an
// event destroyed undelivered (its window went away, or no map entry took it) hands its
// parameters to DisposeUndeliveredMessage.
class CWindowMessageEvent : public wxEvent
{
public:
    CWindowMessageEvent(UINT message, WPARAM wParam, LPARAM lParam);
    // A copy takes over the ownership of the parameters.
    CWindowMessageEvent(const CWindowMessageEvent& other);
    ~CWindowMessageEvent() override;

    wxEvent* Clone() const override { return new CWindowMessageEvent(*this); }
    // Posted messages come from other threads; wx's selective yields can hold them back.
    wxEventCategory GetEventCategory() const override { return wxEVT_CATEGORY_THREAD; }

    WPARAM GetWParam() const { return m_wParam; }
    LPARAM GetLParam() const { return m_lParam; }

    // The handler now owns what the parameters point to.
    void MarkDelivered() const { m_ownsParameters = false; }

private:
    UINT m_message;
    WPARAM m_wParam;
    LPARAM m_lParam;
    mutable bool m_ownsParameters = true;
};

wxDECLARE_EVENT(EVT_WINDOW_MESSAGE, CWindowMessageEvent);

// The base of everything that has a message map.
class CCmdTarget : public wxEvtHandler, private CNonCopyable
{
public:
    CCmdTarget() = default;

protected:
    // Lets the toolkit handle the event that the running handler was called for.
    void Default();
    // Handles a waiting edit notification now. Called before the next key is handled, so
    // that each key's edit is handled in the state that key left, as one call per key would.
    void DeliverQueuedEditNotification();

private:
    template <class T, class Handler> friend class CMessageMapEntry;
    template <class T> friend class CEditNotificationEntry;

    wxEvent* m_pCurrentEvent = nullptr;
    // The edit notification that waits to be handled, if any.
    std::function<void()> m_queuedEditNotification;
};

namespace mfc_detail
{
template <class T> void CallHandler(T& target, void (T::*handler)(), wxEvent&)
{
    (target.*handler)();
}

template <class T> void CallHandler(T& target, void (T::*handler)(UINT_PTR), wxEvent& event)
{
    (target.*handler)(static_cast<UINT_PTR>(event.GetId()));
}

template <class T> void CallHandler(T& target, void (T::*handler)(UINT, int, int), wxEvent& event)
{
    // Win32 reports the new size of the client area.
    auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
    const wxSize client = window ? window->GetClientSize() : wxSize();
    (target.*handler)(0, client.x, client.y);
}

template <class T> void CallHandler(T& target, void (T::*handler)(UINT, CPoint), wxEvent& event)
{
    const auto& mouse = static_cast<const wxMouseEvent&>(event);
    (target.*handler)(0, CPoint(mouse.GetX(), mouse.GetY()));
}

template <class T>
void CallHandler(T& target, LRESULT (T::*handler)(WPARAM, LPARAM), wxEvent& event)
{
    const auto& message = static_cast<const CWindowMessageEvent&>(event);
    message.MarkDelivered();
    (target.*handler)(message.GetWParam(), message.GetLParam());
}
} // namespace mfc_detail

// The functor of one message-map entry.
template <class T, class Handler> class CMessageMapEntry final : public wxEventFunctor
{
public:
    explicit CMessageMapEntry(Handler handler) : m_handler(handler) {}

    void operator()(wxEvtHandler* handler, wxEvent& event) override
    {
        T& target = static_cast<T&>(*static_cast<CCmdTarget*>(handler));
        CCmdTarget& base = target;
        wxEvent* outer = base.m_pCurrentEvent;
        base.m_pCurrentEvent = &event;
        mfc_detail::CallHandler(target, m_handler, event);
        base.m_pCurrentEvent = outer;
    }

    bool IsMatching(const wxEventFunctor& other) const override
    {
        const auto* same = dynamic_cast<const CMessageMapEntry*>(&other);
        return same != nullptr && same->m_handler == m_handler;
    }

private:
    Handler m_handler;
};

template <class T, class Result, class... Args>
wxEventFunctor* AfxMessageMapEntry(Result (T::*handler)(Args...))
{
    return new CMessageMapEntry<T, Result (T::*)(Args...)>(handler);
}

// The user changed the text of a control: the notification a control reflects to itself. The
// toolkit reports the change while it is still inside the edit (before it moves the caret), so
// the handler is called just after, once the edit is complete, or when the next key arrives
// if that is sooner: each key's edit gets its own call. Text the program sets (the control is
// changing its own text) is no user edit and calls nothing.
template <class T> class CEditNotificationEntry final : public wxEventFunctor
{
public:
    explicit CEditNotificationEntry(void (T::*handler)()) : m_handler(handler) {}

    void operator()(wxEvtHandler* handler, wxEvent& event) override
    {
        event.Skip();
        T* target = static_cast<T*>(static_cast<CCmdTarget*>(handler));
        CCmdTarget& base = *target;
        if (target->IsChangingOwnText() || base.m_queuedEditNotification)
            return;
        void (T::*call)() = m_handler;
        base.m_queuedEditNotification = [target, call]
        {
            if (target->GetWxWindow() != nullptr)
                (target->*call)();
        };
        target->CallAfter([&base] { base.DeliverQueuedEditNotification(); });
    }

    bool IsMatching(const wxEventFunctor& other) const override
    {
        const auto* same = dynamic_cast<const CEditNotificationEntry*>(&other);
        return same != nullptr && same->m_handler == m_handler;
    }

private:
    void (T::*m_handler)();
};

template <class T> wxEventFunctor* AfxEditNotificationEntry(void (T::*handler)())
{
    return new CEditNotificationEntry<T>(handler);
}

#define DECLARE_MESSAGE_MAP()                                                                      \
    struct CMessageMapClass;                                                                       \
    wxDECLARE_EVENT_TABLE();

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    struct theClass::CMessageMapClass                                                              \
    {                                                                                              \
        using Type = theClass;                                                                     \
    };                                                                                             \
    wxBEGIN_EVENT_TABLE(theClass, baseClass)

#define END_MESSAGE_MAP() wxEND_EVENT_TABLE()

#define AFX_MAP_ENTRY(eventType, id, memberFxn)                                                    \
    wxEventTableEntry(eventType, id, wxID_ANY,                                                     \
                      AfxMessageMapEntry(&CMessageMapClass::Type::memberFxn), nullptr),

#define ON_MESSAGE(message, memberFxn)                                                             \
    AFX_MAP_ENTRY(EVT_WINDOW_MESSAGE, static_cast<int>(message), memberFxn)
#define ON_BN_CLICKED(id, memberFxn) AFX_MAP_ENTRY(wxEVT_BUTTON, id, memberFxn)
#define ON_WM_PAINT() AFX_MAP_ENTRY(wxEVT_PAINT, wxID_ANY, OnPaint)
#define ON_WM_TIMER() AFX_MAP_ENTRY(wxEVT_TIMER, wxID_ANY, OnTimer)
#define ON_WM_SIZE() AFX_MAP_ENTRY(wxEVT_SIZE, wxID_ANY, OnSize)
#define ON_WM_MOUSEMOVE() AFX_MAP_ENTRY(wxEVT_MOTION, wxID_ANY, OnMouseMove)
// Only the edit notification is reflected; the notification code names it.
#define ON_CONTROL_REFLECT(notification, memberFxn)                                                \
    wxEventTableEntry(wxEVT_TEXT, wxID_ANY, wxID_ANY,                                              \
                      AfxEditNotificationEntry(&CMessageMapClass::Type::memberFxn), nullptr),
