#include "platform/window_messages.h"

#include <map>

namespace
{
std::mutex g_registryMutex;
std::map<HWND, CMessageTarget*> g_targets;
HWND g_lastHandle = NULL_HWND;

// Function-local so that disposers may be set during static initialisation of other files.
std::mutex& DisposerMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<UINT, MessageDisposer>& Disposers()
{
    static std::map<UINT, MessageDisposer> disposers;
    return disposers;
}
} // namespace

CMessageTarget::~CMessageTarget()
{
    UnregisterTarget();
}

HWND CMessageTarget::RegisterTarget()
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (m_hWnd == NULL_HWND)
    {
        m_hWnd = ++g_lastHandle;
        g_targets[m_hWnd] = this;
    }
    return m_hWnd;
}

void CMessageTarget::UnregisterTarget()
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    if (m_hWnd != NULL_HWND)
    {
        g_targets.erase(m_hWnd);
        m_hWnd = NULL_HWND;
    }
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto found = g_targets.find(window);
    if (found == g_targets.end())
        return false;
    found->second->Enqueue(message, wParam, lParam);
    return true;
}

bool IsWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return g_targets.count(window) != 0;
}

void SetMessageDisposer(UINT message, MessageDisposer dispose)
{
    std::lock_guard<std::mutex> lock(DisposerMutex());
    Disposers()[message] = dispose;
}

void DisposeUndeliveredMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    MessageDisposer dispose = nullptr;
    {
        std::lock_guard<std::mutex> lock(DisposerMutex());
        auto found = Disposers().find(message);
        if (found != Disposers().end())
            dispose = found->second;
    }
    if (dispose)
        dispose(wParam, lParam);
}

CMessageQueue::CMessageQueue()
{
    RegisterTarget();
}

CMessageQueue::~CMessageQueue()
{
    UnregisterTarget();
    for (const Message& left : m_messages)
        DisposeUndeliveredMessage(left.message, left.wParam, left.lParam);
}

void CMessageQueue::Enqueue(UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({message, wParam, lParam});
    }
    m_arrived.notify_one();
}

bool CMessageQueue::WaitForMessage(Message* message, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_arrived.wait_for(lock, timeout, [this] { return !m_messages.empty(); }))
        return false;
    *message = m_messages.front();
    m_messages.pop_front();
    return true;
}

size_t CMessageQueue::PendingCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
}
