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

}  // namespace
}  // namespace veltrix::platform
