#include "platform/winsock_stamps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>

namespace stamps
{
namespace
{
// Only the software stamps: hardware stamps use the card's clock, not the system's.
// OPT_TSONLY keeps the packet's bytes off the error queue; OPT_ID numbers the stamps so that
// one is never taken for the send after it.
constexpr int SOFTWARE_STAMPS = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                                SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY |
                                SOF_TIMESTAMPING_OPT_ID;

std::int64_t Micros(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

bool IsZero(const timespec& time)
{
    return time.tv_sec == 0 && time.tv_nsec == 0;
}

PacketStamp KernelStamp(const timespec& time)
{
    PacketStamp stamp;
    stamp.micros = Micros(time);
    stamp.source = StampSource::Kernel;
    return stamp;
}

// The software stamp of an SCM_TIMESTAMPING message (the first of its three times).
bool SoftwareStampOf(const cmsghdr* message, PacketStamp* stamp)
{
    if (message->cmsg_len < CMSG_LEN(sizeof(scm_timestamping)))
        return false;
    scm_timestamping times;
    std::memcpy(&times, CMSG_DATA(message), sizeof times);
    if (IsZero(times.ts[0]))
        return false;
    *stamp = KernelStamp(times.ts[0]);
    return true;
}

// The report travels at the level of the socket's family.
bool IsErrorReport(const cmsghdr* message)
{
    return (message->cmsg_level == SOL_IP && message->cmsg_type == IP_RECVERR) ||
           (message->cmsg_level == SOL_IPV6 && message->cmsg_type == IPV6_RECVERR);
}

// The report of an error queue message, with the offender's address behind it.
bool ReadReport(const cmsghdr* message, sock_extended_err* report, SocketAddress* offender)
{
    if (!IsErrorReport(message) || message->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
        return false;
    std::memcpy(report, CMSG_DATA(message), sizeof *report);
    const std::size_t behind = message->cmsg_len - CMSG_LEN(sizeof *report);
    const std::size_t addressBytes = std::min(behind, sizeof offender->storage);
    std::memcpy(offender->Get(), CMSG_DATA(message) + sizeof *report, addressBytes);
    offender->length = static_cast<socklen_t>(addressBytes);
    return true;
}

bool IsIcmpOrigin(const sock_extended_err& report)
{
    return report.ee_origin == SO_EE_ORIGIN_ICMP || report.ee_origin == SO_EE_ORIGIN_ICMP6;
}

// The TTL or hop limit among the control messages of an error queue message; 0 if none.
std::uint8_t HopLimitOf(const cmsghdr* message)
{
    const bool hopLimit = (message->cmsg_level == SOL_IP && message->cmsg_type == IP_TTL) ||
                          (message->cmsg_level == SOL_IPV6 && message->cmsg_type == IPV6_HOPLIMIT);
    if (!hopLimit || message->cmsg_len < CMSG_LEN(sizeof(int)))
        return 0;
    int value = 0;
    std::memcpy(&value, CMSG_DATA(message), sizeof value);
    return static_cast<std::uint8_t>(value);
}

// Room for the quote of an ICMP error: far more than any error quotes of a probe (an IPv4
// router at most 548 bytes, an IPv6 one 1232).
constexpr std::size_t QUOTE_BYTES = 4096;

// Reads one message of the error queue; false once it is empty.
bool ReadOneReport(int fd, ErrorQueue* found)
{
    std::uint8_t data[QUOTE_BYTES];
    alignas(cmsghdr) char control[CONTROL_BYTES];
    iovec part{data, sizeof data};
    QueuedIcmpError error;
    msghdr header{};
    header.msg_name = error.destination.Get();
    header.msg_namelen = sizeof error.destination.storage;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(fd, &header, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (length < 0)
        return false;
    ++found->messages;
    error.destination.length = header.msg_namelen;
    KeyedStamp reported;
    bool haveStamp = false;
    sock_extended_err report{};
    bool haveReport = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c))
    {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING)
            haveStamp = SoftwareStampOf(c, &reported.stamp);
        else if (ReadReport(c, &report, &error.offender))
            haveReport = true;
        else if (const std::uint8_t hopLimit = HopLimitOf(c))
            error.hopLimit = hopLimit;
    }
    if (!haveReport)
        return true;
    if (report.ee_errno == ENOMSG && report.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && haveStamp)
    {
        reported.key = report.ee_data;
        found->stamps.push_back(reported);
    }
    else if (IsIcmpOrigin(report))
    {
        error.type = report.ee_type;
        error.code = report.ee_code;
        error.quote.assign(data, data + length);
        // An error's own stamp is a receive stamp, as a datagram's is.
        error.arrival = haveStamp ? reported.stamp : UserSpaceNow();
        found->errors.push_back(std::move(error));
    }
    return true;
}
} // namespace

Capabilities Enable(int fd)
{
    Capabilities capabilities;
    const int flags = SOFTWARE_STAMPS;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0)
    {
        capabilities.receive = true;
        capabilities.transmit = true;
        return capabilities;
    }
    const int on = 1;
    capabilities.receive = ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    return capabilities;
}

PacketStamp UserSpaceNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    PacketStamp stamp;
    stamp.micros = Micros(now);
    stamp.source = StampSource::UserSpace;
    return stamp;
}

bool ReceiveStampOf(msghdr* header, PacketStamp* stamp)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c))
    {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_TIMESTAMPING && SoftwareStampOf(c, stamp))
            return true;
        if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec)))
        {
            timespec time;
            std::memcpy(&time, CMSG_DATA(c), sizeof time);
            *stamp = KernelStamp(time);
            return true;
        }
    }
    return false;
}

void DrainErrorQueue(int fd, ErrorQueue* found)
{
    const int savedErrno = errno;
    while (ReadOneReport(fd, found))
    {
    }
    errno = savedErrno;
}
} // namespace stamps
