#include "platform/winsock.h"

#include "platform/non_copyable.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <arpa/inet.h>
#include <unistd.h>

#include "platform/winsock_stamps.h"

namespace
{
thread_local long t_lastError = 0;
} // namespace

long WsaErrorFromErrno(int error)
{
    switch (error)
    {
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EPERM:
    case EACCES:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    default:
        return error;
    }
}

PacketStamp CSocketApi::ClockNow()
{
    return stamps::UserSpaceNow();
}

int CSocketApi::SetHopLimit(SOCKET /*s*/, int /*family*/, int /*hopLimit*/)
{
    ws::WSASetLastError(WSAENOPROTOOPT);
    return SOCKET_ERROR;
}

namespace
{
// Stores found in *address unless family asks for the other one ("Host not found" then).
bool KeepIfOfFamily(const SocketAddress& found, int family, SocketAddress* address)
{
    if (family != AF_UNSPEC && found.Family() != family)
    {
        ws::WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    *address = found;
    return true;
}

// Whether name is a dotted IPv4 address or an IPv6 literal (brackets and a zone allowed).
bool IsAddressLiteral(const char* name)
{
    in_addr ipv4{};
    in6_addr ipv6{};
    return name != nullptr && (::inet_pton(AF_INET, name, &ipv4) == 1 ||
                               ParseIpv6Literal(WithoutBrackets(name), &ipv6));
}

// Looks name up in the calling thread, however long the resolver takes.
bool ResolveNow(CSocketApi& api, const char* name, int family, SocketAddress* address)
{
    // An IPv6 literal is no IPv4 name: asked for one, the resolver would only pass the text on
    // to a name server.
    in6_addr literal{};
    const bool ipv6Literal = ParseIpv6Literal(WithoutBrackets(name), &literal);
    if (ipv6Literal && IN6_IS_ADDR_V4MAPPED(&literal))
        return KeepIfOfFamily(WithoutIpv4Mapping(MakeSocketAddress(literal)), family, address);
    if (family != AF_INET6 && !ipv6Literal && api.GetHostByName(name, AF_INET, address))
        return true;
    if (family == AF_INET)
    {
        if (ipv6Literal)
            ws::WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    SocketAddress found;
    if (!api.GetHostByName(name, AF_INET6, &found))
        return false;
    return KeepIfOfFamily(WithoutIpv4Mapping(found), family, address);
}

// One lookup handed to a thread of its own. The thread and the caller share it; whichever
// lets go last frees it, so a caller that stopped waiting leaves nothing behind it but the
// api, which outlives every lookup (the system's is never destroyed).
class CLookup : private CNonCopyable
{
public:
    CLookup(CSocketApi& api, const char* name, int family)
        : m_api(api), m_name(name ? name : ""), m_family(family),
          m_doneFd(::eventfd(0, EFD_CLOEXEC))
    {
    }
    ~CLookup()
    {
        if (m_doneFd >= 0)
            ::close(m_doneFd);
    }
    // Whether the lookup can be waited on; if not, the caller resolves in place.
    bool Ok() const { return m_doneFd >= 0; }

    // On the lookup's own thread.
    void Run()
    {
        SocketAddress address;
        const bool found = ResolveNow(m_api, m_name.c_str(), m_family, &address);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_found = found;
            m_error = ws::WSAGetLastError();
            m_address = address;
        }
        const std::uint64_t one = 1;
        // Cannot fail on an eventfd that is open, with a counter far from its limit.
        [[maybe_unused]] const ssize_t written = ::write(m_doneFd, &one, sizeof one);
    }

    // Waits until the lookup is done or stop is raised; false when stopped.
    bool Wait(const CStopSignal& stop) const
    {
        pollfd entries[2] = {{m_doneFd, POLLIN, 0}, {stop.WaitHandle(), POLLIN, 0}};
        for (;;)
        {
            if (stop.IsRaised())
                return false;
            // Without a stop descriptor the signal is looked at now and then.
            const int ready = ::poll(entries, 2, stop.WaitHandle() < 0 ? STOP_POLL_MS : -1);
            if (ready > 0 && (entries[0].revents & POLLIN))
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    // The outcome, once Wait returned true.
    bool Result(SocketAddress* address) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_found)
            *address = m_address;
        ws::WSASetLastError(m_error);
        return m_found;
    }

private:
    static constexpr int STOP_POLL_MS = 50;

    CSocketApi& m_api;
    const std::string m_name;
    const int m_family;
    const int m_doneFd;
    mutable std::mutex m_mutex;
    bool m_found = false;
    long m_error = 0;
    SocketAddress m_address;
};

// Resolves on a thread of its own, so that a stop ends the wait at once.
bool ResolveUnlessStopped(CSocketApi& api, const char* name, int family, SocketAddress* address,
                          const CStopSignal& stop)
{
    if (stop.IsRaised())
    {
        ws::WSASetLastError(WSAEINTR);
        return false;
    }
    // An address typed as such needs no resolver, and so no thread that could outlive the run.
    if (IsAddressLiteral(name))
        return ResolveNow(api, name, family, address);
    auto lookup = std::make_shared<CLookup>(api, name, family);
    if (!lookup->Ok())
        return ResolveNow(api, name, family, address);
    try
    {
        std::thread([lookup] { lookup->Run(); }).detach();
    }
    catch (const std::system_error&)
    {
        return ResolveNow(api, name, family, address);
    }
    if (!lookup->Wait(stop))
    {
        ws::WSASetLastError(WSAEINTR);
        return false;
    }
    return lookup->Result(address);
}
} // namespace

namespace ws
{
bool ResolveHost(CSocketApi& api, const char* name, int family, SocketAddress* address,
                 const CStopSignal* stop)
{
    if (stop != nullptr)
        return ResolveUnlessStopped(api, name, family, address, *stop);
    return ResolveNow(api, name, family, address);
}

long WSAGetLastError()
{
    return t_lastError;
}

void WSASetLastError(long error)
{
    t_lastError = error;
}
} // namespace ws
