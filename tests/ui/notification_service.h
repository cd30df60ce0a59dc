// A desktop notification service of the tests' own: a private session bus (dbus-daemon) and,
// on a thread of its own, a service that answers as the desktop's does
// (org.freedesktop.Notifications) and notes each notification it is sent. While it lives,
// DBUS_SESSION_BUS_ADDRESS names its bus.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct SentNotification
{
    std::string appName;
    std::string summary;
    std::string body;
};

class CNotificationService
{
public:
    CNotificationService();
    ~CNotificationService();
    CNotificationService(const CNotificationService&) = delete;
    CNotificationService& operator=(const CNotificationService&) = delete;

    // Whether the bus runs and the service owns its name; otherwise why not.
    bool Ready() const { return m_why.empty(); }
    const std::string& WhyNot() const { return m_why; }

    std::vector<SentNotification> Sent() const;

    // The service's side, on its thread.
    void Note(const SentNotification& notification);

private:
    std::string m_folder;
    std::string m_address;
    std::string m_previousAddress;
    bool m_hadPreviousAddress = false;
    pid_t m_daemon = -1;
    std::string m_why;
    struct Loop;
    std::unique_ptr<Loop> m_loop;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<SentNotification> m_sent;
};
