// The long-lived worker that carries out probe runs, one per request, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <string>

#include "engine/PING.h"
#include "engine/capacity_run.h"
#include "engine/load_phase.h"
#include "platform/non_copyable.h"

class CPingThread : private CNonCopyable
{
public:
    // Starts the worker, which then waits for requests and measures over environment.
    // pauseAfterReplyMs: the prober's pause after an answered probe. User-interface thread.
    explicit CPingThread(const ProbeEnvironment& environment = SystemEnvironment(),
                         DWORD pauseAfterReplyMs = PAUSE_AFTER_REPLY_MS);
    // Stops the worker: a run in progress finishes first (unless Stop cut it short), a pending
    // request is dropped. User-interface thread; waits for the worker.
    virtual ~CPingThread();

    // Stores the request and wakes the worker; does not wait. Two requests made before the
    // worker wakes still give two runs. User-interface thread.
    void Request(int count, CString host, HWND window, const RunOptions& options = {});

    // Asks for the capacity phase of the measurement in log to address (a literal of family):
    // the worker measures, records the result in log, posts its lines and then
    // WM_CAPACITY_DONE to window. Does not wait. User-interface thread.
    void RequestCapacity(const std::string& address, const CapacityOptions& options, HWND window,
                         CMeasurementLog* log);

    // Asks for the load phase of the measurement in log to address, after its capacity phase:
    // the worker loads the path, records the result in log, posts its lines and then
    // WM_LOAD_DONE to window. Does not wait. User-interface thread.
    void RequestLoad(const std::string& address, const LoadOptions& options, HWND window,
                     CMeasurementLog* log);

    // Ends all work for good, for a window that is going away: the run in progress stops at
    // its next step, pending requests are dropped and later ones ignored. Does not wait for
    // the worker; the destructor does. Any thread.
    void Stop();

    // Ends the measurement in progress, and only that: the run or capacity phase under way
    // stops at its next step (its waits end at once), pending requests are dropped, and the
    // worker takes the next request as usual. Returns once the worker has let go of the
    // cancelled work and posts nothing more for it, so that the caller may begin the next
    // measurement with the same log and samples. What it posted before stays queued.
    // User-interface thread; waits for the worker.
    void CancelCurrent();

    // True once the destructor has asked the worker to stop. Any thread.
    bool StopRequested();

    // Waits until the worker has nothing to do (no run or phase under way, none pending) or
    // timeout has passed; true if it is idle. For a caller that must know the worker has
    // settled before it looks at what it did. Any thread but the worker's.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);

private:
    struct CapacityRequest
    {
        std::string address;
        CapacityOptions options;
        HWND window = NULL_HWND;
        CMeasurementLog* log = nullptr;
    };

    struct LoadRequest
    {
        std::string address;
        LoadOptions options;
        HWND window = NULL_HWND;
        CMeasurementLog* log = nullptr;
    };

    void ThreadProc();
    void MeasureCapacity(const CapacityRequest& request);
    void MeasureLoad(const LoadRequest& request);
    bool HasWork() const { return m_pendingRequests > 0 || m_capacityPending || m_loadPending; }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle; // the worker went back to waiting for work
    bool m_working = false;
    bool m_stop = false;
    bool m_cancelled = false; // set by Stop
    int m_pendingRequests = 0;

    CPing m_prober;
    // The request slot; each request overwrites it.
    CString m_host;
    HWND m_window = NULL_HWND;
    int m_count = 0;
    RunOptions m_options;
    // The capacity phase's slot; taken after the runs requested before it.
    bool m_capacityPending = false;
    CapacityRequest m_capacityRequest;
    CCapacityMode m_capacity;
    // The load phase's slot; taken after the capacity phase requested before it.
    bool m_loadPending = false;
    LoadRequest m_loadRequest;
    CLoadPhase m_load;

    std::thread m_thread;
};
