#include "engine/ping_thread.h"

#include "engine/size_check.h"

CPingThread::CPingThread(const ProbeEnvironment& environment, DWORD pauseAfterReplyMs)
    : m_prober(environment, pauseAfterReplyMs), m_capacity(environment), m_load(environment)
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

void CPingThread::RequestCapacity(const std::string& address, const CapacityOptions& options,
                                  HWND window, CMeasurementLog* log)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled)
            return;
        m_capacityRequest = CapacityRequest{address, options, window, log};
        m_capacityPending = true;
    }
    m_wake.notify_one();
}

void CPingThread::RequestLoad(const std::string& address, const LoadOptions& options, HWND window,
                              CMeasurementLog* log)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled)
            return;
        m_loadRequest = LoadRequest{address, options, window, log};
        m_loadPending = true;
    }
    m_wake.notify_one();
}

void CPingThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        m_pendingRequests = 0;
        m_capacityPending = false;
        m_loadPending = false;
    }
    m_prober.Stop();
    m_capacity.Stop();
    m_load.Stop();
}

void CPingThread::CancelCurrent()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_pendingRequests = 0;
    m_capacityPending = false;
    m_loadPending = false;
    // Under the lock that the worker rearms under as it takes work: the cancel reaches the
    // work taken before it, never the work taken after.
    m_prober.Cancel();
    m_capacity.Cancel();
    m_load.Cancel();
    m_idle.wait(lock, [this] { return !m_working; });
}

bool CPingThread::StopRequested()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

bool CPingThread::WaitUntilIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, timeout, [this] { return !m_working && !HasWork(); });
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
        CapacityRequest capacity;
        LoadRequest load;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_working = false;
            m_idle.notify_all();
            m_wake.wait(lock, [this] { return m_stop || HasWork(); });
            // A stop request wins over a pending run.
            if (m_stop)
                return;
            m_working = true;
            // What the last CancelCurrent raised was for the work before this.
            m_prober.Rearm();
            m_capacity.Rearm();
            m_load.Rearm();
            if (m_pendingRequests > 0)
            {
                --m_pendingRequests;
                count = m_count;
                host = m_host;
                window = m_window;
                options = m_options;
            }
            else if (m_capacityPending)
            {
                m_capacityPending = false;
                capacity = m_capacityRequest;
            }
            else
            {
                m_loadPending = false;
                load = m_loadRequest;
            }
        }
        if (capacity.log != nullptr)
            MeasureCapacity(capacity);
        else if (load.log != nullptr)
            MeasureLoad(load);
        // A window that went away without calling Stop has no use for its pending run.
        else if (IsWindow(window))
            m_prober.Run(count, host, window, options);
    }
}

namespace
{
// Posts the status lines of the last count events of log's report to window.
void PostLastLines(HWND window, const CMeasurementLog& log, int count)
{
    const MeasurementReport report = log.Snapshot();
    for (size_t i = report.events.size() - static_cast<size_t>(count); i < report.events.size();
         ++i)
        PostStatusLine(window, StatusIconOf(report, report.events[i]),
                       StatusText(report, report.events[i]).c_str());
}
} // namespace

// Worker thread.
void CPingThread::MeasureCapacity(const CapacityRequest& request)
{
    if (!IsWindow(request.window))
        return;
    const int lines =
        request.log->SetPathCapacity(m_capacity.Run(request.address.c_str(), request.options));
    PostLastLines(request.window, *request.log, lines);
    PostMessage(request.window, WM_CAPACITY_DONE, 0, 0);
}

// Worker thread.
void CPingThread::MeasureLoad(const LoadRequest& request)
{
    if (!IsWindow(request.window))
        return;
    const int lines =
        request.log->SetLoad(LoadWithSizeCheck(m_load, request.address.c_str(), request.options));
    PostLastLines(request.window, *request.log, lines);
    PostMessage(request.window, WM_LOAD_DONE, 0, 0);
}
