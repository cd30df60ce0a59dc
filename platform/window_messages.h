// Posted window messages between threads.
//
// A window handle (HWND) is a number that names a live message target in a process-wide
// registry. PostMessage queues a message to the target's own thread while the target is
// registered and returns false once it is gone, so a worker may post to a window that has
// closed without touching freed memory. Worker threads never call a target directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/non_copyable.h"

using HWND = std::uint64_t;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

constexpr HWND NULL_HWND = 0;

// Something that takes posted messages. Subclasses register once they can take messages and
// unregister before they go away.
class CMessageTarget : private CNonCopyable
{
public:
    CMessageTarget() = default;
    virtual ~CMessageTarget();

    HWND GetSafeHwnd() const { return m_hWnd; }

protected:
    // Gives the target a new handle and makes it reachable by PostMessage.
    HWND RegisterTarget();
    // After this returns no PostMessage reaches the target any more.
    void UnregisterTarget();

private:
    friend bool PostMessage(HWND, UINT, WPARAM, LPARAM);
    // Called from any thread while the registry lock is held: must queue and return at once.
    virtual void Enqueue(UINT message, WPARAM wParam, LPARAM lParam) = 0;

    HWND m_hWnd = NULL_HWND;
};

// Queues the message to the window's thread. Returns false if the window does not exist; the
// caller then still owns whatever lParam points to.
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// True while the handle names a registered target.
bool IsWindow(HWND window);

// Messages whose lParam owns memory name a function that frees it; a target that goes away
// with such messages still queued calls it for each of them.
using MessageDisposer = void (*)(WPARAM wParam, LPARAM lParam);
void SetMessageDisposer(UINT message, MessageDisposer dispose);
void DisposeUndeliveredMessage(UINT message, WPARAM wParam, LPARAM lParam);

// A window without a screen: messages wait in memory until the owning thread takes them.
// Used by tests and by front ends without a GUI.
class CMessageQueue : public CMessageTarget
{
public:
    struct Message
    {
        UINT message = 0;
        WPARAM wParam = 0;
        LPARAM lParam = 0;
    };

    CMessageQueue();
    ~CMessageQueue() override;

    // Takes the oldest message; waits up to timeout for one. Returns false on timeout.
    bool WaitForMessage(Message* message, std::chrono::milliseconds timeout);
    size_t PendingCount() const;

private:
    void Enqueue(UINT message, WPARAM wParam, LPARAM lParam) override;

    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Message> m_messages;
};
