// Kernel timestamps of ICMP and ICMPv6 sockets: switching them on, and reading them from the
// control messages of received datagrams and from the socket's error queue, which also holds
// the ICMP errors of a socket that asked for them. Used by the system's socket layer only; no
// bookkeeping here.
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

// An ICMP error that the kernel queued for a socket with IP_RECVERR or IPV6_RECVERR: the only
// way an ICMP datagram socket hands errors over.
struct QueuedIcmpError
{
    std::uint8_t type = 0; // of the family's numbering
    std::uint8_t code = 0;
    SocketAddress offender;          // who sent the error
    SocketAddress destination;       // where the datagram it quotes was sent
    std::vector<std::uint8_t> quote; // the quoted message, from its ICMP header on
    std::uint8_t hopLimit = 0;       // of the error itself; 0 when the socket does not say
    PacketStamp arrival;
};

// What the error queue of a socket held.
struct ErrorQueue
{
    int messages = 0; // read, of any kind
    std::vector<KeyedStamp> stamps;
    std::vector<QueuedIcmpError> errors;
};

// Reads the error queue of fd without blocking until it is empty: the transmit stamps and the
// ICMP errors among its messages are appended to *found; anything else (a local error) is read
// and dropped. Reading an ICMP error also clears the socket error it left behind.
void DrainErrorQueue(int fd, ErrorQueue* found);
} // namespace stamps
