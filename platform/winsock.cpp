#include "platform/winsock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>

namespace
{
thread_local long t_lastError = 0;
std::atomic<CSocketApi*> g_api{nullptr};

CSocketApi& Api()
{
    CSocketApi* api = g_api.load();
    return api ? *api : SystemSocketApi();
}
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

bool CSocketApi::GetHostByName6(const char*, SocketAddress*)
{
    ws::WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
}

int CSocketApi::SendToAddress(SOCKET s, const char* buffer, int length, int flags,
                              const SocketAddress& to)
{
    if (to.Family() != AF_INET)
    {
        ws::WSASetLastError(WSAEAFNOSUPPORT);
        return SOCKET_ERROR;
    }
    return SendTo(s, buffer, length, flags, &to.Ipv4(), sizeof(sockaddr_in));
}

int CSocketApi::RecvFromAddress(SOCKET s, char* buffer, int length, int flags, SocketAddress* from)
{
    sockaddr_in sender{};
    int senderLength = sizeof sender;
    const int received = RecvFrom(s, buffer, length, flags, &sender, &senderLength);
    if (from != nullptr)
        *from = MakeSocketAddress(sender.sin_addr);
    return received;
}

CSocketApi* SetSocketApi(CSocketApi* api)
{
    return g_api.exchange(api);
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
} // namespace

namespace ws
{
SOCKET socket(int family, int type, int protocol)
{
    return Api().Socket(family, type, protocol);
}

bool gethostbyname(const char* name, in_addr* firstAddress)
{
    return Api().GetHostByName(name, firstAddress);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr_in* to, int toLength)
{
    return Api().SendTo(s, buffer, length, flags, to, toLength);
}

int select(SOCKET s, const timeval* timeout, const CStopSignal* stop)
{
    return Api().Select(s, timeout, stop);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr_in* from, int* fromLength)
{
    return Api().RecvFrom(s, buffer, length, flags, from, fromLength);
}

int closesocket(SOCKET s)
{
    return Api().CloseSocket(s);
}

bool LastSendTime(SOCKET s, PacketStamp* stamp)
{
    return Api().SendTime(s, stamp);
}

bool LastReceiveTime(SOCKET s, PacketStamp* stamp)
{
    return Api().ReceiveTime(s, stamp);
}

CString inet_ntoa(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return CString(text);
}

bool ResolveHost(const char* name, int family, SocketAddress* address)
{
    // An IPv6 literal is no IPv4 name: asked for one, the resolver would only pass the text on
    // to a name server.
    in6_addr literal{};
    const bool ipv6Literal = ParseIpv6Literal(WithoutBrackets(name), &literal);
    if (ipv6Literal && IN6_IS_ADDR_V4MAPPED(&literal))
        return KeepIfOfFamily(WithoutIpv4Mapping(MakeSocketAddress(literal)), family, address);
    if (family != AF_INET6 && !ipv6Literal)
    {
        in_addr ipv4{};
        if (Api().GetHostByName(name, &ipv4))
        {
            *address = MakeSocketAddress(ipv4);
            return true;
        }
    }
    if (family == AF_INET)
    {
        if (ipv6Literal)
            WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    SocketAddress found;
    if (!Api().GetHostByName6(name, &found))
        return false;
    return KeepIfOfFamily(WithoutIpv4Mapping(found), family, address);
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const SocketAddress& to)
{
    return Api().SendToAddress(s, buffer, length, flags, to);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, SocketAddress* from)
{
    return Api().RecvFromAddress(s, buffer, length, flags, from);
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
