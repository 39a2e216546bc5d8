#include "tcp_owner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrix::platform {
namespace {

// The connection under test: a client on 127.0.0.1:50000 to the service on 127.0.0.1:45981.
const TcpAddress loopback = v4MappedAddress(127, 0, 0, 1);
const TcpEnd peer{loopback, 50000};
const TcpEnd service{loopback, 45981};

TEST(ConnectionOwner, OnlyTheLiveRowOfThePeersEndCounts) {
    const TcpEnd otherClient{loopback, 50001};
    const TcpEnd elsewhere{v4MappedAddress(127, 0, 0, 2), 45981};
    struct Case {
        std::string fault;
        std::vector<TcpRow> rows;
        std::uint32_t owner;
    };
    const std::vector<Case> cases{
        {"the peer's established row", {{peer, service, true, 7}}, 7},
        {"the service's own row taken for the peer's", {{service, peer, true, 9}}, 0},
        {"a closed socket's row (TIME_WAIT, FIN_WAIT) counted as the owner", {{peer, service, false, 7}}, 0},
        {"the idle process taken as an owner", {{peer, service, true, 0}}, 0},
        {"another client's connection matched", {{otherClient, service, true, 8}}, 0},
        {"a connection to another address matched", {{peer, elsewhere, true, 8}}, 0},
        {"a closed row hiding the live one behind it",
         {{peer, service, false, 6}, {service, peer, true, 9}, {peer, service, true, 7}},
         7},
        {"no rows at all", {}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(connectionOwner(c.rows, peer, service), c.owner) << c.fault;
}

TEST(ConnectionOwner, DualStackClientsAreFoundUnderTheirMappedAddress) {
    // A dual-stack socket's row in the IPv6 table: ::ffff:127.0.0.1, the same
    // bytes as the IPv4 ends' form, while a native IPv6 loopback row is not it.
    TcpAddress ipv6Loopback{};
    ipv6Loopback[15] = 1;
    EXPECT_EQ(connectionOwner({{{ipv6Loopback, 50000}, {ipv6Loopback, 45981}, true, 5},
                               {{v4MappedAddress(127, 0, 0, 1), 50000}, {v4MappedAddress(127, 0, 0, 1), 45981}, true, 7}},
                              peer, service),
              7u);
}

TEST(ListenerOwner, EveryListenerThatALoopbackClientCanReachMustBeTheOwners) {
    // Holders 1 and 2 run as the service's user; any other is someone else.
    const auto isOwn = [](std::uint32_t holder) { return holder == 1 || holder == 2; };
    TcpAddress ipv6Any{};
    TcpAddress ipv6Loopback{};
    ipv6Loopback[15] = 1;
    TcpAddress ipv6Elsewhere{};
    ipv6Elsewhere[0] = 0xfe;
    ipv6Elsewhere[1] = 0x80;
    ipv6Elsewhere[15] = 1;
    const TcpAddress ipv4Any = v4MappedAddress(0, 0, 0, 0);
    const TcpAddress ipv4Loopback = v4MappedAddress(127, 0, 0, 1);
    const TcpAddress ipv4OtherLoopback = v4MappedAddress(127, 0, 1, 1);
    const TcpAddress ipv4Elsewhere = v4MappedAddress(192, 168, 1, 5);
    constexpr std::uint16_t port = 8081;
    struct Case {
        std::string fault;
        std::vector<TcpListener> rows;
        PortOwner owner;
    };
    const std::vector<Case> cases{
        {"the owner's listener on 127.0.0.1 missed", {{{ipv4Loopback, port}, 1}}, PortOwner::ownUser},
        {"the owner's listener on 0.0.0.0 missed", {{{ipv4Any, port}, 1}}, PortOwner::ownUser},
        {"the owner's listener on ::1 missed", {{{ipv6Loopback, port}, 2}}, PortOwner::ownUser},
        {"the owner's listener on :: missed", {{{ipv6Any, port}, 2}}, PortOwner::ownUser},
        {"the owner's processes in both tables taken for strangers",
         {{{ipv4Loopback, port}, 1}, {{ipv6Loopback, port}, 2}},
         PortOwner::ownUser},
        {"another user on 127.0.0.1 taken for the owner", {{{ipv4Loopback, port}, 9}}, PortOwner::otherUser},
        {"another user on 127.0.x.x taken for the owner", {{{ipv4OtherLoopback, port}, 9}}, PortOwner::otherUser},
        {"another user on 0.0.0.0 taken for the owner", {{{ipv4Any, port}, 9}}, PortOwner::otherUser},
        {"another user on ::1 taken for the owner", {{{ipv6Loopback, port}, 9}}, PortOwner::otherUser},
        {"another user on :: taken for the owner", {{{ipv6Any, port}, 9}}, PortOwner::otherUser},
        {"another user on ::1 hidden behind the owner on 127.0.0.1",
         {{{ipv4Loopback, port}, 1}, {{ipv6Loopback, port}, 9}},
         PortOwner::otherUser},
        {"another user on 0.0.0.0 hidden behind the owner on ::1",
         {{{ipv6Loopback, port}, 1}, {{ipv4Any, port}, 9}},
         PortOwner::otherUser},
        {"the system's idle process (0) taken for the owner", {{{ipv4Loopback, port}, 0}}, PortOwner::otherUser},
        {"another user's listener on another port counted", {{{ipv4Loopback, port + 1}, 9}}, PortOwner::nobody},
        {"a listener on an address loopback cannot reach counted",
         {{{ipv4Elsewhere, port}, 9}, {{ipv6Elsewhere, port}, 9}},
         PortOwner::nobody},
        {"the owner found where another user listens on an unreachable address only",
         {{{ipv4Elsewhere, port}, 9}, {{ipv4Loopback, port}, 1}},
         PortOwner::ownUser},
        {"no listeners at all", {}, PortOwner::nobody},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listenerOwner(c.rows, port, isOwn), c.owner) << c.fault;
}

}  // namespace
}  // namespace veltrix::platform
