#include "platform/mfc/message_map.h"

wxDEFINE_EVENT(EVT_WINDOW_MESSAGE, CWindowMessageEvent);

CWindowMessageEvent::CWindowMessageEvent(UINT message, WPARAM wParam, LPARAM lParam)
    : wxEvent(static_cast<int>(message), EVT_WINDOW_MESSAGE), m_message(message), m_wParam(wParam),
      m_lParam(lParam)
{
}

CWindowMessageEvent::CWindowMessageEvent(const CWindowMessageEvent& other)
    : wxEvent(other), m_message(other.m_message), m_wParam(other.m_wParam),
      m_lParam(other.m_lParam), m_ownsParameters(other.m_ownsParameters)
{
    other.m_ownsParameters = false;
}

CWindowMessageEvent::~CWindowMessageEvent()
{
    if (m_ownsParameters)
        DisposeUndeliveredMessage(m_message, m_wParam, m_lParam);
}

void CCmdTarget::Default()
{
    if (m_pCurrentEvent != nullptr)
        m_pCurrentEvent->Skip();
}

void CCmdTarget::DeliverQueuedEditNotification()
{
    if (!m_queuedEditNotification)
        return;
    // Taken out first, so that a notification queued while the handler runs is kept.
    const std::function<void()> notify = std::move(m_queuedEditNotification);
    m_queuedEditNotification = nullptr;
    notify();
}
