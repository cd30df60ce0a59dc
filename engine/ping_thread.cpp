#include "engine/ping_thread.h"

CPingThread::CPingThread(DWORD pauseAfterReplyMs) : m_prober(pauseAfterReplyMs)
{
    // Started last, once every member the worker reads exists.
    m_thread = std::thread(&CPingThread::ThreadProc, this);
}

CPingThread::~CPingThread()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void CPingThread::Request(int count, CString host, HWND window, const RunOptions& options)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled)
            return;
        m_count = count;
        m_host = std::move(host);
        m_window = window;
        m_options = options;
        ++m_pendingRequests;
    }
    m_wake.notify_one();
}

void CPingThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        m_pendingRequests = 0;
    }
    m_prober.Stop();
}

bool CPingThread::StopRequested()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

// Worker thread.
void CPingThread::ThreadProc()
{
    for (;;)
    {
        int count = 0;
        CString host;
        HWND window = NULL_HWND;
        RunOptions options;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || m_pendingRequests > 0; });
            // A stop request wins over a pending run.
            if (m_stop)
                return;
            --m_pendingRequests;
            count = m_count;
            host = m_host;
            window = m_window;
            options = m_options;
        }
        // A window that went away without calling Stop has no use for its pending run.
        if (!IsWindow(window))
            continue;
        m_prober.Run(count, host, window, options);
    }
}
