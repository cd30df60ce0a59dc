// The names the lines give ICMP errors, for the probe runs and the capacity runs alike.
#pragma once

#include <string>

// The name of an ICMP error of family (AF_INET or AF_INET6, whose numberings differ):
// "destination unreachable (communication administratively prohibited)", "time exceeded", ...
// Any thread.
std::string IcmpErrorName(int family, int type, int code);
