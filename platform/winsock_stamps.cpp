#include "platform/winsock_stamps.h"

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

bool IsStampReport(const cmsghdr* message, std::uint32_t* key)
{
    if (!IsErrorReport(message) || message->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
        return false;
    sock_extended_err report;
    std::memcpy(&report, CMSG_DATA(message), sizeof report);
    if (report.ee_errno != ENOMSG || report.ee_origin != SO_EE_ORIGIN_TIMESTAMPING)
        return false;
    *key = report.ee_data;
    return true;
}

// Reads one message of the error queue; false once it is empty.
bool ReadOneReport(int fd, std::vector<KeyedStamp>* found)
{
    char data[64];
    alignas(cmsghdr) char control[CONTROL_BYTES];
    iovec part{data, sizeof data};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    if (::recvmsg(fd, &header, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return false;
    KeyedStamp reported;
    bool haveStamp = false;
    bool haveKey = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c))
    {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING)
            haveStamp = SoftwareStampOf(c, &reported.stamp);
        else if (IsStampReport(c, &reported.key))
            haveKey = true;
    }
    if (haveStamp && haveKey)
        found->push_back(reported);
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

int DrainTransmitStamps(int fd, std::vector<KeyedStamp>* found)
{
    const int savedErrno = errno;
    int read = 0;
    while (ReadOneReport(fd, found))
        ++read;
    errno = savedErrno;
    return read;
}
} // namespace stamps
