#include "tests/support/scripted_network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include "engine/PING.h"
#include "platform/icmp6_datagram.h"

namespace
{
constexpr SOCKET SCRIPTED_SOCKET = 77;

void Put16(Bytes& bytes, size_t offset, std::uint16_t value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The probe turned into the echo reply a host would send: type 0, checksum refreshed.
Bytes ReplyFromProbe(const Bytes& probe)
{
    Bytes reply = probe;
    reply[0] = 0;
    Put16(reply, 2, 0);
    Put16(reply, 2, Checksum(reply.data(), static_cast<int>(reply.size())));
    return reply;
}
// ICMP types and their ICMPv6 counterparts.
std::uint8_t Icmpv6Type(std::uint8_t icmpType)
{
    switch (icmpType)
    {
    case 0:
        return 129; // echo reply
    case 8:
        return 128; // echo request
    case 11:
        return 3; // time exceeded
    default:
        return 1; // destination unreachable
    }
}

// 198.18.0.N as 2001:db8::N: the scripted IPv4 senders moved to IPv6.
in6_addr Ipv6Sender(in_addr ipv4)
{
    in6_addr address{};
    inet_pton(AF_INET6, "2001:db8::", &address);
    address.s6_addr[15] = reinterpret_cast<const std::uint8_t*>(&ipv4)[3];
    return address;
}

} // namespace

in_addr Ipv4(const char* dotted)
{
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address;
}

Bytes WithIpv4Header(const Bytes& icmp, std::uint8_t ttl, int optionBytes)
{
    const size_t headerBytes = 20 + static_cast<size_t>(optionBytes);
    Bytes datagram(headerBytes, 0);
    datagram[0] = static_cast<std::uint8_t>(0x40 | (headerBytes / 4));
    const std::uint16_t total = htons(static_cast<std::uint16_t>(headerBytes + icmp.size()));
    Put16(datagram, 2, total);
    datagram[8] = ttl;
    datagram[9] = 1;
    datagram.insert(datagram.end(), icmp.begin(), icmp.end());
    return datagram;
}

DatagramMaker EchoReply(std::uint8_t ttl)
{
    return EchoReplyWithOptions(0, ttl);
}

DatagramMaker EchoReplyWithOptions(int optionBytes, std::uint8_t ttl)
{
    return [=](const Bytes& probe)
    { return WithIpv4Header(ReplyFromProbe(probe), ttl, optionBytes); };
}

DatagramMaker EchoReplyWithIdentifier(std::uint16_t identifier)
{
    return [=](const Bytes& probe)
    {
        Bytes reply = ReplyFromProbe(probe);
        Put16(reply, 4, identifier);
        return WithIpv4Header(reply, 57);
    };
}

DatagramMaker EchoReplyWithSequence(std::uint16_t sequence)
{
    return [=](const Bytes& probe)
    {
        Bytes reply = ReplyFromProbe(probe);
        Put16(reply, 6, sequence);
        return WithIpv4Header(reply, 57);
    };
}

DatagramMaker TimeExceeded(std::uint8_t ttl)
{
    return [=](const Bytes& probe)
    {
        Bytes report = {11, 0, 0, 0, 0, 0, 0, 0};
        Bytes quoted = WithIpv4Header(probe, 1);
        report.insert(report.end(), quoted.begin(), quoted.begin() + 28);
        return WithIpv4Header(report, ttl);
    };
}

DatagramMaker EchoReplyToSent(const CScriptedNetwork& network, size_t fromEnd, std::uint8_t ttl)
{
    const CScriptedNetwork* source = &network;
    return [=](const Bytes&)
    {
        const Bytes& probe = source->sent.at(source->sent.size() - 1 - fromEnd);
        return WithIpv4Header(ReplyFromProbe(probe), ttl);
    };
}

DatagramMaker OwnRequest()
{
    return [](const Bytes& probe) { return WithIpv4Header(probe, 64); };
}

DatagramMaker Fixed(Bytes bytes)
{
    return [=](const Bytes&) { return bytes; };
}

WaitStep Answer(DWORD rttMs, std::uint8_t ttl)
{
    return Arrives(rttMs, EchoReply(ttl));
}

WaitStep Arrives(DWORD delayMs, DatagramMaker datagram, const char* from)
{
    WaitStep step;
    step.kind = WaitStep::Datagram;
    step.delayMs = delayMs;
    step.datagram = std::move(datagram);
    step.from = Ipv4(from);
    return step;
}

WaitStep NoAnswer()
{
    return WaitStep{};
}

WaitStep AnswerMicros(std::int64_t rttMicros, StampSource stampSource)
{
    WaitStep step = Answer(static_cast<DWORD>(rttMicros / 1000));
    step.extraMicros = rttMicros % 1000;
    step.stampSource = stampSource;
    return step;
}

CScriptedNetwork::CScriptedNetwork()
{
    hostAddress = Ipv4("198.18.0.2");
}

SOCKET CScriptedNetwork::Socket(int, int, int)
{
    ++sockets;
    if (socketError != 0)
    {
        ws::WSASetLastError(socketError);
        return INVALID_SOCKET;
    }
    return SCRIPTED_SOCKET;
}

bool CScriptedNetwork::GetHostByName(const char* name, int family, SocketAddress* firstAddress)
{
    if (family != AF_INET)
    {
        ws::WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    resolvedNames.push_back(name);
    if (!resolves)
    {
        ws::WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    *firstAddress = MakeSocketAddress(hostAddress);
    return true;
}

int CScriptedNetwork::SendTo(SOCKET, const char* buffer, int length, int, const SocketAddress&,
                             SendKey* key)
{
    if (key != nullptr)
        *key = SendKey{};
    if (dontFragment && mtu > 0 && IpHeaderBytes() + static_cast<std::size_t>(length) > size_t(mtu))
    {
        refused.emplace_back(buffer, buffer + length);
        ws::WSASetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    sent.emplace_back(buffer, buffer + length);
    long error = 0;
    if (!sendErrors.empty())
    {
        error = sendErrors.front();
        sendErrors.pop_front();
    }
    if (error != 0)
    {
        ws::WSASetLastError(error);
        return SOCKET_ERROR;
    }
    if (stamps && key != nullptr)
    {
        PacketStamp transmit = ClockNow();
        transmit.source = sendSource;
        key->number = static_cast<std::uint32_t>(m_transmitStamps.size());
        key->recorded = true;
        m_transmitStamps.push_back(transmit);
    }
    return length;
}

int CScriptedNetwork::Select(SOCKET, const timeval* timeout, const CStopSignal* stop)
{
    ++selects;
    if (onSelect)
        onSelect();
    if (stop && stop->IsRaised())
        return 0;
    const DWORD timeoutMs = static_cast<DWORD>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
    if (steps.empty())
    {
        now += timeoutMs;
        return 0;
    }
    m_current = steps.front();
    steps.pop_front();
    switch (m_current.kind)
    {
    case WaitStep::SelectError:
        ws::WSASetLastError(m_current.error);
        return SOCKET_ERROR;
    case WaitStep::Silence:
        now += timeoutMs;
        return 0;
    case WaitStep::Datagram:
    case WaitStep::RecvError:
        if (m_current.delayMs >= timeoutMs)
        {
            // Arrives too late for this wait; it is still on its way for the next one.
            m_current.delayMs -= timeoutMs;
            steps.push_front(m_current);
            now += timeoutMs;
            return 0;
        }
        now += m_current.delayMs;
        m_readable = true;
        return 1;
    }
    return 0;
}

int CScriptedNetwork::RecvFrom(SOCKET, char* buffer, int length, int, SocketAddress* from,
                               PacketStamp* arrival)
{
    if (!m_readable || m_current.kind == WaitStep::RecvError)
    {
        m_readable = false;
        ws::WSASetLastError(m_current.kind == WaitStep::RecvError ? m_current.error
                                                                  : WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    m_readable = false;
    if (arrival != nullptr)
    {
        *arrival = ClockNow();
        if (stamps)
        {
            arrival->micros += m_current.extraMicros;
            arrival->source = m_current.stampSource;
        }
    }
    const Bytes datagram = m_current.datagram(sent.empty() ? Bytes{} : sent.back());
    const int copied = std::min<int>(length, static_cast<int>(datagram.size()));
    std::memcpy(buffer, datagram.data(), static_cast<size_t>(copied));
    if (from != nullptr)
        *from = MakeSocketAddress(m_current.from);
    if (copied < static_cast<int>(datagram.size()))
    {
        ws::WSASetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return copied;
}

bool CScriptedNetwork::TransmitStamp(SOCKET, const SendKey& key, PacketStamp* stamp)
{
    if (!key.recorded || key.number >= m_transmitStamps.size())
        return false;
    *stamp = m_transmitStamps[key.number];
    return true;
}

int CScriptedNetwork::SetDontFragment(SOCKET)
{
    if (dontFragmentError != 0)
    {
        ws::WSASetLastError(dontFragmentError);
        return SOCKET_ERROR;
    }
    dontFragment = true;
    return 0;
}

int CScriptedNetwork::PathMtu(const SocketAddress&)
{
    if (!reportsMtu || mtu <= 0)
    {
        ws::WSASetLastError(WSAENETUNREACH);
        return SOCKET_ERROR;
    }
    return mtu;
}

std::size_t CScriptedNetwork::IpHeaderBytes() const
{
    return IPV4_HEADER.length;
}

int CScriptedNetwork::CloseSocket(SOCKET)
{
    ++closes;
    if (closeError != 0)
    {
        ws::WSASetLastError(closeError);
        return SOCKET_ERROR;
    }
    return 0;
}

PacketStamp CScriptedNetwork::ClockNow()
{
    PacketStamp stamp;
    stamp.micros = stampEpochMicros + std::int64_t(now) * 1000;
    stamp.source = StampSource::UserSpace;
    return stamp;
}

bool CScriptedNetwork::SleepUnlessStopped(DWORD milliseconds, const CStopSignal* stop)
{
    sleeps.push_back(milliseconds);
    if (onSleep)
        onSleep();
    if (stop && stop->IsRaised())
        return true;
    now += milliseconds;
    return false;
}

SOCKET CScriptedIpv6Network::Socket(int family, int type, int protocol)
{
    families.push_back(family);
    if (family == AF_INET6 && ipv6SocketError != 0)
    {
        ws::WSASetLastError(ipv6SocketError);
        return INVALID_SOCKET;
    }
    return CScriptedNetwork::Socket(family, type, protocol);
}

bool CScriptedIpv6Network::GetHostByName(const char* name, int family, SocketAddress* firstAddress)
{
    if (family != AF_INET6)
        return CScriptedNetwork::GetHostByName(name, family, firstAddress);
    resolvedNames.push_back(name);
    in6_addr address{};
    inet_pton(AF_INET6, "2001:db8::2", &address);
    *firstAddress = MakeSocketAddress(address);
    return true;
}

int CScriptedIpv6Network::SendTo(SOCKET s, const char* buffer, int length, int flags,
                                 const SocketAddress& to, SendKey* key)
{
    sentFamilies.push_back(to.Family());
    return CScriptedNetwork::SendTo(s, buffer, length, flags, to, key);
}

std::size_t CScriptedIpv6Network::IpHeaderBytes() const
{
    return IPV6_HEADER.length;
}

int CScriptedIpv6Network::RecvFrom(SOCKET s, char* buffer, int length, int flags,
                                   SocketAddress* from, PacketStamp* arrival)
{
    Bytes ipv4(0x10000);
    SocketAddress sender;
    const int received =
        CScriptedNetwork::RecvFrom(s, reinterpret_cast<char*>(ipv4.data()),
                                   static_cast<int>(ipv4.size()), flags, &sender, arrival);
    if (received < 0)
        return received;
    const size_t header = size_t(ipv4[0] & 0x0F) * 4;
    Bytes message(ipv4.begin() + std::min<size_t>(header, size_t(received)),
                  ipv4.begin() + received);
    if (!message.empty())
        message[0] = Icmpv6Type(message[0]);
    icmp6_datagram::HeaderFields fields;
    fields.hopLimit = ipv4[8];
    const in6_addr source = Ipv6Sender(sender.Ipv4().sin_addr);
    std::memcpy(fields.sourceAddress, &source, 16);
    *from = MakeSocketAddress(source);
    const size_t whole = icmp6_datagram::WriteWithIpv6Header(
        message.data(), message.size(), fields, reinterpret_cast<std::uint8_t*>(buffer),
        size_t(length));
    if (whole > size_t(length))
    {
        ws::WSASetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return int(whole);
}
