#include "tests/ui/notification_service.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include "tests/support/text_file.h"
#include "tests/support/wait.h"

namespace
{
const char* const SERVICE_NAME = "org.freedesktop.Notifications";
const char* const SERVICE_PATH = "/org/freedesktop/Notifications";
// The part of the desktop notifications interface that libnotify calls.
const char* const SERVICE_INTERFACE =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

pid_t SpawnDaemon(const std::string& address, const std::string& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const std::string addressOption = "--address=" + address;
    const char* argv[] = {"dbus-daemon", "--session",           "--nofork",
                          "--nopidfile", addressOption.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void OnMethodCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, void* service)
{
    if (std::strcmp(method, "GetServerInformation") == 0)
    {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(ssss)", "ostrel-tests", "Tolmir", "1", "1.2"));
    }
    else if (std::strcmp(method, "GetCapabilities") == 0)
    {
        const char* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(^as)", const_cast<char**>(capabilities)));
    }
    else if (std::strcmp(method, "Notify") == 0)
    {
        const char* appName = nullptr;
        const char* summary = nullptr;
        const char* body = nullptr;
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, nullptr, nullptr, &summary,
                      &body, nullptr, nullptr, nullptr);
        static_cast<CNotificationService*>(service)->Note({appName, summary, body});
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }
    else
        g_dbus_method_invocation_return_value(invocation, nullptr);
}
} // namespace

struct CNotificationService::Loop
{
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    ~Loop()
    {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

CNotificationService::CNotificationService() : m_loop(std::make_unique<Loop>())
{
    // A short folder: a socket's path has little room.
    std::string pattern = "/tmp/ostrel-bus-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
    {
        m_why = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    m_folder = pattern;
    m_address = "unix:path=" + m_folder + "/bus";
    m_daemon = SpawnDaemon(m_address, m_folder + "/daemon.txt");
    if (m_daemon < 0 || !PollUntil([&] { return std::filesystem::exists(m_folder + "/bus"); },
                                   std::chrono::seconds(10)))
    {
        m_why = "dbus-daemon did not start: " + ReadFile(m_folder + "/daemon.txt");
        return;
    }
    std::promise<std::string> started;
    m_thread = std::thread(
        [this, &started]
        {
            g_main_context_push_thread_default(m_loop->context);
            GError* error = nullptr;
            GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
                m_address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(SERVICE_INTERFACE, nullptr);
            static const GDBusInterfaceVTable vtable = {OnMethodCall, nullptr, nullptr, {}};
            if (connection != nullptr)
                g_dbus_connection_register_object(connection, SERVICE_PATH, node->interfaces[0],
                                                  &vtable, this, nullptr, nullptr);
            GVariant* reply =
                connection == nullptr
                    ? nullptr
                    : g_dbus_connection_call_sync(
                          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "RequestName",
                          g_variant_new("(su)", SERVICE_NAME, 4u /* do not queue */),
                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            started.set_value(error == nullptr ? "" : error->message);
            if (reply != nullptr)
            {
                g_variant_unref(reply);
                g_main_loop_run(m_loop->loop);
            }
            if (error != nullptr)
                g_error_free(error);
            if (connection != nullptr)
            {
                g_dbus_connection_close_sync(connection, nullptr, nullptr);
                g_object_unref(connection);
            }
            g_dbus_node_info_unref(node);
            g_main_context_pop_thread_default(m_loop->context);
        });
    m_why = started.get_future().get();
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    m_hadPreviousAddress = previous != nullptr;
    m_previousAddress = m_hadPreviousAddress ? previous : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
}

CNotificationService::~CNotificationService()
{
    // Through the loop's own context: a quit before the loop runs would be lost.
    g_main_context_invoke(
        m_loop->context,
        [](gpointer loop) -> gboolean
        {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_loop->loop);
    if (m_thread.joinable())
        m_thread.join();
    if (m_daemon > 0)
    {
        kill(m_daemon, SIGTERM);
        waitpid(m_daemon, nullptr, 0);
    }
    if (m_hadPreviousAddress)
        setenv("DBUS_SESSION_BUS_ADDRESS", m_previousAddress.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!m_folder.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

std::vector<SentNotification> CNotificationService::Sent() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

void CNotificationService::Note(const SentNotification& notification)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_sent.push_back(notification);
}
