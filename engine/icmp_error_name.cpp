#include "engine/icmp_error_name.h"

#include <sys/socket.h>

std::string IcmpErrorName(int family, int type, int code)
{
    // ICMP (RFC 792, 1812) and ICMPv6 (RFC 4443) number their errors apart.
    if (family == AF_INET6)
    {
        const char* const unreachable[] = {"no route",
                                           "administratively prohibited",
                                           "beyond the source's scope",
                                           "address unreachable",
                                           "port unreachable",
                                           "source address failed policy",
                                           "route rejected"};
        switch (type)
        {
        case 1:
            return std::string("destination unreachable (") +
                   (code >= 0 && code < 7 ? unreachable[code] : "code " + std::to_string(code)) +
                   ")";
        case 2:
            return "packet too big";
        case 3:
            return "hop limit exceeded";
        case 4:
            return "parameter problem";
        }
        return "ICMPv6 error " + std::to_string(type);
    }
    switch (type)
    {
    case 3:
    {
        const char* const unreachable[] = {"net unreachable",
                                           "host unreachable",
                                           "protocol unreachable",
                                           "port unreachable",
                                           "fragmentation needed",
                                           "source route failed",
                                           "net unknown",
                                           "host unknown",
                                           "source host isolated",
                                           "net administratively prohibited",
                                           "host administratively prohibited",
                                           "net unreachable for its service",
                                           "host unreachable for its service",
                                           "communication administratively prohibited",
                                           "host precedence violation",
                                           "precedence cutoff"};
        return std::string("destination unreachable (") +
               (code >= 0 && code < 16 ? unreachable[code] : "code " + std::to_string(code)) + ")";
    }
    case 11:
        return "time exceeded";
    case 12:
        return "parameter problem";
    }
    return "ICMP error " + std::to_string(type);
}
