// Addresses of either family: which one a host name gives, literals in brackets, the text
// of an address and when two addresses are the same host.
#include <arpa/inet.h>
#include <cctype>
#include <net/if.h>

#include <gtest/gtest.h>

#include "platform/winsock.h"

namespace
{
SocketAddress Ipv4(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return MakeSocketAddress(address);
}

SocketAddress Ipv6(const char* text, std::uint32_t scope = 0)
{
    in6_addr address{};
    inet_pton(AF_INET6, text, &address);
    return MakeSocketAddress(address, scope);
}

// Names with the addresses each family has; counts what was asked.
class CNameTable : public CSocketApi
{
public:
    SOCKET Socket(int, int, int) override { return INVALID_SOCKET; }
    bool GetHostByName(const char* name, int family, SocketAddress* firstAddress) override
    {
        return family == AF_INET6 ? LookUpIpv6(name, firstAddress) : LookUpIpv4(name, firstAddress);
    }
    int SendTo(SOCKET, const char*, int, int, const SocketAddress&, SendKey*) override
    {
        return -1;
    }
    int Select(SOCKET, const timeval*, const CStopSignal*) override { return -1; }
    int RecvFrom(SOCKET, char*, int, int, SocketAddress*, PacketStamp*) override { return -1; }
    bool TransmitStamp(SOCKET, const SendKey&, PacketStamp*) override { return false; }
    int SetDontFragment(SOCKET) override { return -1; }
    int PathMtu(const SocketAddress&) override { return -1; }
    int CloseSocket(SOCKET) override { return 0; }

    int ipv4Lookups = 0;
    int ipv6Lookups = 0;

private:
    bool LookUpIpv4(const char* name, SocketAddress* firstAddress)
    {
        ++ipv4Lookups;
        const std::string text = name;
        if (text == "dual" || text == "v4only")
        {
            *firstAddress = Ipv4("198.18.0.2");
            return true;
        }
        ws::WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    bool LookUpIpv6(const char* name, SocketAddress* firstAddress)
    {
        ++ipv6Lookups;
        const std::string text = name;
        if (text == "dual" || text == "v6only" || text.find(':') != std::string::npos)
        {
            *firstAddress = Ipv6("2001:db8::2");
            return true;
        }
        if (text == "mapped")
        {
            *firstAddress = Ipv6("::ffff:198.18.0.9");
            return true;
        }
        ws::WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
};

struct FamilyCase
{
    const char* name;
    int family;
    const char* expected; // "" when the name must not resolve
    int ipv4Lookups;
    int ipv6Lookups;
};

class HostFamily : public ::testing::TestWithParam<FamilyCase>
{
};
} // namespace

TEST_P(HostFamily, Ipv4FirstUnlessAFamilyIsForced)
{
    const FamilyCase& c = GetParam();
    CNameTable table;
    SocketAddress address;
    const bool resolved = ws::ResolveHost(table, c.name, c.family, &address);
    EXPECT_EQ(*c.expected != '\0', resolved);
    EXPECT_EQ(std::string(c.expected), std::string(AddressText(address)));
    if (!resolved)
    {
        EXPECT_EQ(WSAHOST_NOT_FOUND, ws::WSAGetLastError());
    }
    EXPECT_EQ(c.ipv4Lookups, table.ipv4Lookups);
    EXPECT_EQ(c.ipv6Lookups, table.ipv6Lookups);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostFamily,
    ::testing::Values(FamilyCase{"dual", AF_UNSPEC, "198.18.0.2", 1, 0},
                      FamilyCase{"v6only", AF_UNSPEC, "2001:db8::2", 1, 1},
                      FamilyCase{"none", AF_UNSPEC, "", 1, 1},
                      FamilyCase{"dual", AF_INET, "198.18.0.2", 1, 0},
                      FamilyCase{"v6only", AF_INET, "", 1, 0},
                      FamilyCase{"dual", AF_INET6, "2001:db8::2", 0, 1},
                      FamilyCase{"v4only", AF_INET6, "", 0, 1},
                      // No IPv4 lookup of a bracketed literal, which would go to a name server.
                      FamilyCase{"[2001:db8::5]", AF_UNSPEC, "2001:db8::2", 0, 1},
                      FamilyCase{"[2001:db8::5]", AF_INET, "", 0, 0},
                      // Nor of a bare one, with or without the interface it lies on.
                      FamilyCase{"2001:db8::5", AF_UNSPEC, "2001:db8::2", 0, 1},
                      FamilyCase{"fe80::5%eth9", AF_UNSPEC, "2001:db8::2", 0, 1},
                      FamilyCase{"[fe80::5%eth9]", AF_UNSPEC, "2001:db8::2", 0, 1},
                      FamilyCase{"2001:db8::5", AF_INET, "", 0, 0},
                      // An IPv4-mapped address names an IPv4 host.
                      FamilyCase{"mapped", AF_UNSPEC, "198.18.0.9", 1, 1},
                      FamilyCase{"mapped", AF_INET6, "", 0, 1},
                      // Its literal needs no lookup at all.
                      FamilyCase{"[::ffff:198.18.0.7]", AF_UNSPEC, "198.18.0.7", 0, 0},
                      FamilyCase{"::ffff:198.18.0.7", AF_INET, "198.18.0.7", 0, 0},
                      FamilyCase{"[::ffff:198.18.0.7]", AF_INET6, "", 0, 0}),
    [](const ::testing::TestParamInfo<FamilyCase>& info)
    {
        const char* family = info.param.family == AF_INET    ? "ipv4"
                             : info.param.family == AF_INET6 ? "ipv6"
                                                             : "any";
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name + "_" + family;
    });

// Literals resolve without asking any server, through the system's resolver. (Only literals:
// any other text would be sent to the machine's name servers.)
TEST(SystemResolver, LiteralsOfBothFamiliesAlsoInBrackets)
{
    const struct
    {
        const char* name;
        int family;
        const char* expected;
    } cases[] = {
        {"127.0.0.1", AF_UNSPEC, "127.0.0.1"},
        {"::1", AF_UNSPEC, "::1"},
        {"2001:db8::2", AF_UNSPEC, "2001:db8::2"},
        {"[2001:db8::2]", AF_UNSPEC, "2001:db8::2"},
        {"2001:DB8:0:0::2", AF_UNSPEC, "2001:db8::2"},
        {"[2001:db8::2]", AF_INET6, "2001:db8::2"},
        {"2001:db8::2", AF_INET, ""},
        {"127.0.0.1", AF_INET6, ""},
        {"[2001:db8::2]", AF_INET, ""},
        {"::ffff:127.0.0.1", AF_UNSPEC, "127.0.0.1"},
        {"[::ffff:127.0.0.1]", AF_UNSPEC, "127.0.0.1"},
        {"[::ffff:127.0.0.1]", AF_INET, "127.0.0.1"},
        {"[::ffff:127.0.0.1]", AF_INET6, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
        SocketAddress address;
        EXPECT_EQ(*c.expected != '\0',
                  ws::ResolveHost(SystemSocketApi(), c.name, c.family, &address));
        EXPECT_EQ(std::string(c.expected), std::string(AddressText(address)));
        // An IPv4 address is probed over IPv4.
        if (std::string(c.expected).find(':') == std::string::npos && *c.expected != '\0')
        {
            EXPECT_EQ(AF_INET, address.Family());
        }
    }
}

// The interface of a link-local address (its zone) is kept, written after the address or
// inside the brackets; lo is in every network namespace.
TEST(SystemResolver, LinkLocalLiteralKeepsItsInterface)
{
    const unsigned loopback = if_nametoindex("lo");
    ASSERT_NE(0u, loopback);
    for (const char* name : {"fe80::1%lo", "[fe80::1%lo]"})
    {
        SCOPED_TRACE(name);
        SocketAddress address;
        ASSERT_TRUE(ws::ResolveHost(SystemSocketApi(), name, AF_UNSPEC, &address));
        EXPECT_EQ("fe80::1", std::string(AddressText(address)));
        EXPECT_EQ(loopback, address.Ipv6().sin6_scope_id);
        EXPECT_FALSE(LacksZone(address));
    }
}

TEST(SocketAddresses, OnlyALinkLocalAddressWithoutItsInterfaceLacksAZone)
{
    EXPECT_TRUE(LacksZone(Ipv6("fe80::1")));
    EXPECT_TRUE(LacksZone(Ipv6("ff02::1")));
    EXPECT_FALSE(LacksZone(Ipv6("fe80::1", 2)));
    EXPECT_FALSE(LacksZone(Ipv6("2001:db8::2")));
    EXPECT_FALSE(LacksZone(Ipv6("::1")));
    EXPECT_FALSE(LacksZone(Ipv4("169.254.0.1")));
    EXPECT_FALSE(LacksZone(SocketAddress()));
}

TEST(SocketAddresses, SameHostComparesFamilyAndAddressOnly)
{
    EXPECT_TRUE(SameHost(Ipv6("2001:db8::2"), Ipv6("2001:db8::2", 3)));
    EXPECT_FALSE(SameHost(Ipv6("2001:db8::2"), Ipv6("2001:db8::3")));
    EXPECT_TRUE(SameHost(Ipv4("198.18.0.2"), Ipv4("198.18.0.2")));
    EXPECT_FALSE(SameHost(Ipv4("198.18.0.2"), Ipv4("198.18.0.3")));
    // The same four bytes in both families are still two hosts.
    EXPECT_FALSE(SameHost(Ipv4("0.0.0.0"), Ipv6("::")));
    EXPECT_FALSE(SameHost(Ipv6("::ffff:198.18.0.2"), Ipv4("198.18.0.2")));
    EXPECT_FALSE(SameHost(SocketAddress(), SocketAddress()));
}

TEST(SocketAddresses, TextOfEachFamily)
{
    EXPECT_EQ("198.18.0.2", std::string(AddressText(Ipv4("198.18.0.2"))));
    EXPECT_EQ("2001:db8::2", std::string(AddressText(Ipv6("2001:0db8:0000::0002"))));
    EXPECT_EQ("::1", std::string(AddressText(Ipv6("::1"))));
    EXPECT_EQ("", std::string(AddressText(SocketAddress())));
}

TEST(SocketAddresses, BracketsComeOffIpv6LiteralsOnly)
{
    EXPECT_EQ("2001:db8::2", std::string(WithoutBrackets("[2001:db8::2]")));
    EXPECT_EQ("::1", std::string(WithoutBrackets("[::1]")));
    EXPECT_EQ("[127.0.0.1]", std::string(WithoutBrackets("[127.0.0.1]")));
    EXPECT_EQ("[host]", std::string(WithoutBrackets("[host]")));
    EXPECT_EQ("[::1", std::string(WithoutBrackets("[::1")));
    EXPECT_EQ("fe80::1%eth0", std::string(WithoutBrackets("[fe80::1%eth0]")));
    EXPECT_EQ("fe80::1%2", std::string(WithoutBrackets("[fe80::1%2]")));
    EXPECT_EQ("[fe80::1%]", std::string(WithoutBrackets("[fe80::1%]")));
    EXPECT_EQ("[host%eth0]", std::string(WithoutBrackets("[host%eth0]")));
    EXPECT_EQ("host", std::string(WithoutBrackets("host")));
    EXPECT_EQ("", std::string(WithoutBrackets(nullptr)));
}
