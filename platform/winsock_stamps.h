// Kernel timestamps of ICMP and ICMPv6 sockets: switching them on, and reading them from the
// control messages of received datagrams and from the socket's error queue. Used by the system's
// socket layer only; no bookkeeping here.
//
// Every time is in microseconds of CLOCK_REALTIME, the clock of the kernel's software
// timestamps, and a time read in user space uses the same clock so that the two can be mixed.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <vector>

#include "platform/winsock.h"

namespace stamps
{
// What the kernel was asked to stamp on a socket.
struct Capabilities
{
    bool receive = false;  // received datagrams carry a software receive stamp
    bool transmit = false; // each send leaves a software transmit stamp on the error queue
};

// Asks for software receive and transmit stamps (SO_TIMESTAMPING), else for receive stamps
// alone (SO_TIMESTAMPNS). A socket that refuses both still works, timed in user space.
Capabilities Enable(int fd);

// The clock read now, in user space.
PacketStamp UserSpaceNow();

// Room for the control messages of one received datagram (TTL, stamp, error report).
constexpr std::size_t CONTROL_BYTES = 512;

// The kernel's receive stamp among the control messages of header; false if there is none.
bool ReceiveStampOf(msghdr* header, PacketStamp* stamp);

// A transmit stamp from the error queue and the number of the send it belongs to (the count
// of timestamped sends on the socket before it).
struct KeyedStamp
{
    std::uint32_t key = 0;
    PacketStamp stamp;
};

// Reads the error queue of fd without blocking until it is empty, appends the transmit stamps
// among its messages to *found, and returns how many messages it read.
int DrainTransmitStamps(int fd, std::vector<KeyedStamp>* found);
} // namespace stamps
