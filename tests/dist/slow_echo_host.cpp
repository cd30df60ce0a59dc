// A test host behind a slow link, run inside a network namespace whose kernel ignores echo
// requests (net.ipv4.icmp_echo_ignore_all=1). It answers every echo request itself, after the
// time the request would take to cross a link of the given rate, so that large probes come
// back later than small ones and a measurement has something to measure.
//
//   slow_echo_host RATE_KBIT LIFETIME_SECONDS
//
// Prints "ready" once it listens. Ends by itself after LIFETIME_SECONDS, so that it never
// outlives a test that was killed before it could stop it.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/checksum.h"

namespace
{
constexpr int ICMP_ECHO_REPLY = 0;
constexpr int ICMP_ECHO_REQUEST = 8;
constexpr std::size_t IPV4_MIN_HEADER = 20;
constexpr std::size_t ICMP_HEADER = 8;

// The ICMP message of an echo request turned into its reply, or an empty vector when the
// datagram is anything else.
std::vector<std::uint8_t> ReplyTo(const std::uint8_t* datagram, std::size_t length)
{
    if (length < IPV4_MIN_HEADER)
        return {};
    const std::size_t headerLength = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
    if (headerLength < IPV4_MIN_HEADER || length < headerLength + ICMP_HEADER ||
        datagram[headerLength] != ICMP_ECHO_REQUEST || datagram[headerLength + 1] != 0)
        return {};
    std::vector<std::uint8_t> reply(datagram + headerLength, datagram + length);
    reply[0] = ICMP_ECHO_REPLY;
    reply[2] = 0;
    reply[3] = 0;
    const std::uint16_t checksum = InternetChecksum(reply.data(), reply.size());
    std::memcpy(&reply[2], &checksum, sizeof checksum);
    return reply;
}
} // namespace

int main(int argc, char** argv)
{
    const long rateKbit = argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long lifetimeSeconds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (rateKbit <= 0 || lifetimeSeconds <= 0)
    {
        std::fprintf(stderr, "usage: slow_echo_host RATE_KBIT LIFETIME_SECONDS\n");
        return 2;
    }
    const int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (s < 0)
    {
        std::perror("slow_echo_host: socket");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(lifetimeSeconds);
    std::vector<std::uint8_t> datagram(65536);
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return 0;
        pollfd entry{s, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return 1;
        if (ready <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t received = ::recvfrom(s, datagram.data(), datagram.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received <= 0)
            continue;
        const std::vector<std::uint8_t> reply =
            ReplyTo(datagram.data(), static_cast<std::size_t>(received));
        if (reply.empty())
            continue;
        // The time the request's bits take on the link: bits / (kbit/s) gives milliseconds.
        const long long delayUs = static_cast<long long>(received) * 8 * 1000 / rateKbit;
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        ::sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                 sizeof from);
    }
}
