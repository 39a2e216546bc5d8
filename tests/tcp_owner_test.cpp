/*
 * Checks how rows of TCP tables are turned into an answer about who is at the other end.
 * connectionOwner finds the process that holds the client's end of a connection; pageOwner and
 * listenerOwner judge whether a page on a loopback port comes from the service's own user. The
 * tables are built by hand, so no socket is opened and the holder ids are plain numbers, sorted
 * into own and other by a predicate the test passes in. In the large tables a case is named after
 * the mistake it would expose, and that name is printed when it fails.
 */
#include "tcp_owner.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace veltrix::platform {
namespace {

// The connection under test: a client on 127.0.0.1:50000 to the service on 127.0.0.1:45981.
const TcpAddress loopback = v4MappedAddress(127, 0, 0, 1);
// A row gives the socket's own end first and the far end second. A loopback connection therefore
// shows up twice, as {peer, service} for the client's socket and {service, peer} for the
// service's, and only the first names the client's process.
const TcpEnd peer{loopback, 50000};
const TcpEnd service{loopback, 45981};

TEST(ConnectionOwner, OnlyTheLiveRowOfThePeersEndCounts) {
    const TcpEnd otherClient{loopback, 50001};
    const TcpEnd elsewhere{v4MappedAddress(127, 0, 0, 2), 45981};
    struct Case {
        std::string fault;
        std::vector<TcpRow> rows;
        // 0 stands for no owner found. The idle process has the same number, so a live row held by
        // it gives the same answer as no row.
        std::uint32_t owner;
    };
    constexpr auto live = RowState::established;
    // The order within a row is own end, far end, state, process. In the case of the hidden live
    // row, the first row has the right ends but a closed state, the second is the service's side,
    // and the third gives 7; a search that stopped at the first matching pair of ends would answer
    // 0 or 6.
    const std::vector<Case> cases{
        {"the peer's established row", {{peer, service, live, 7}}, 7},
        {"the service's own row taken for the peer's", {{service, peer, live, 9}}, 0},
        {"a closed socket's row (TIME_WAIT) counted as the owner", {{peer, service, RowState::none, 7}}, 0},
        {"a closing socket's row (FIN_WAIT) counted as the owner", {{peer, service, RowState::openingOrClosing, 7}}, 0},
        {"the idle process taken as an owner", {{peer, service, live, 0}}, 0},
        {"another client's connection matched", {{otherClient, service, live, 8}}, 0},
        {"a connection to another address matched", {{peer, elsewhere, live, 8}}, 0},
        {"a closed row hiding the live one behind it",
         {{peer, service, RowState::none, 6}, {service, peer, live, 9}, {peer, service, live, 7}},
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
    // Fifteen zero bytes and a final 1 are ::1, which differs from the mapped form of 127.0.0.1.
    ipv6Loopback[15] = 1;
    // Both rows are established and use the same two ports, so the address alone tells them apart.
    // The native IPv6 row comes first: a match on ports would return 5 instead of 7.
    EXPECT_EQ(connectionOwner({{{ipv6Loopback, 50000}, {ipv6Loopback, 45981}, RowState::established, 5},
                               {{v4MappedAddress(127, 0, 0, 1), 50000},
                                {v4MappedAddress(127, 0, 0, 1), 45981},
                                RowState::established,
                                7}},
                              peer, service),
              7u);
}

// Holders 1 and 2 run as the service's user; any other is someone else.
bool isOwnHolder(std::uint32_t holder) {
    // Two ids count as own because a user can run several processes. 0 is not among them, so a
    // listener held by the idle process is judged as another user's.
    return holder == 1 || holder == 2;
}

constexpr std::uint16_t pagePort = 5173;

// The pages of the table's columns, as their browser reaches them.
LoopbackPage pageAt(std::optional<std::array<std::uint8_t, 4>> ipv4, bool ipv6) {
    // An empty ipv4 means the browser does not reach the page over IPv4. Localhost sets both
    // parts, so a listener in either family matters to it.
    return LoopbackPage{ipv4, ipv6, pagePort};
}

// The answer is otherUser as soon as one listener or kept connection that could serve the page
// belongs to someone else, ownUser if those that could are all the owner's, and nobody if there
// are none. An own listener can thus never outweigh a foreign one.
TEST(PageOwner, APageIsTheOwnersOnlyWhereTheOwnerCouldHaveServedItAndNoOtherUserCould) {
    const LoopbackPage first = pageAt(std::array<std::uint8_t, 4>{127, 0, 0, 1}, false);   // http://127.0.0.1:5173
    const LoopbackPage second = pageAt(std::array<std::uint8_t, 4>{127, 0, 0, 2}, false);  // http://127.0.0.2:5173
    const LoopbackPage ipv6 = pageAt(std::nullopt, true);                                   // http://[::1]:5173
    const LoopbackPage localhost = pageAt(std::array<std::uint8_t, 4>{127, 0, 0, 1}, true); // http://localhost:5173

    const TcpAddress ipv4Loopback = v4MappedAddress(127, 0, 0, 1);
    const TcpAddress ipv4Second = v4MappedAddress(127, 0, 0, 2);
    // The IPv4 wildcard in mapped form keeps its ::ffff: prefix, so it is a different address from
    // the IPv6 wildcard below and covers IPv4 pages only.
    const TcpAddress ipv4Any = v4MappedAddress(0, 0, 0, 0);
    const TcpAddress ipv4Elsewhere = v4MappedAddress(192, 168, 1, 5);
    const TcpAddress ipv6Any{};
    const TcpAddress ipv6Loopback = ipv6LoopbackAddress();
    // A wildcard of unknown kind is the default, and it is read against the page in both
    // directions: held by the owner, :: does not vouch for IPv4 pages, but held by another user it
    // counts against them.
    const auto listener = [](const TcpAddress& address, std::uint32_t holder,
                             WildcardFamilies wildcard = WildcardFamilies::notKnown) {
        return TcpListener{{address, pagePort}, holder, wildcard};
    };
    // The server's end of a connection of the browser, which came from port 50000.
    const auto served = [&ipv4Loopback](const TcpAddress& address, std::uint32_t holder,
                                        RowState state = RowState::established) {
        // The far end is put in the same family as the near one: ::1 talks to ::1, and an IPv4
        // address to 127.0.0.1. Port 50000 is on the browser's side, so the row belongs to the
        // server.
        return TcpRow{{address, pagePort}, {address == ipv6LoopbackAddress() ? address : ipv4Loopback, 50000}, state,
                      holder};
    };
    constexpr auto own = PortOwner::ownUser;
    constexpr auto other = PortOwner::otherUser;
    constexpr auto none = PortOwner::nobody;
    constexpr auto dual = WildcardFamilies::ipv4AndIpv6;
    constexpr auto v6only = WildcardFamilies::ipv6Only;

    struct Case {
        std::string fault;
        std::vector<TcpListener> listeners;
        // For the pages of 127.0.0.1, 127.0.0.2, [::1] and localhost.
        std::array<PortOwner, 4> owners;
        // Server ends that can outlive their listener. Closed rows and rows of process 0 are
        // passed over, half-closed ones still count, and a row whose own port is not the page's
        // belongs to a client or another server. Cases about listeners leave this out and get an
        // empty table.
        std::vector<TcpRow> connections{};
    };
    const std::vector<Case> cases{
        {"the owner's dev server on ::1 vouching for another user's page on 127.0.0.1, whose listener has closed",
         {listener(ipv6Loopback, 1)},
         {none, none, own, own}},
        {"the owner on 127.0.0.1 vouching for 127.0.0.2 or ::1", {listener(ipv4Loopback, 1)}, {own, none, none, own}},
        {"the owner on 127.0.0.2 missed, or vouching for 127.0.0.1", {listener(ipv4Second, 2)}, {none, own, none, none}},
        {"the owner's IPv4 wildcard missed, or vouching for ::1", {listener(ipv4Any, 1)}, {own, own, none, own}},
        {"the owner's dual-stack :: missed", {listener(ipv6Any, 1, dual)}, {own, own, own, own}},
        {"the owner's IPv6-only :: vouching for IPv4 pages", {listener(ipv6Any, 1, v6only)}, {none, none, own, own}},
        {"a :: of unknown kind vouching for IPv4 pages", {listener(ipv6Any, 1)}, {none, none, own, own}},
        {"another user on 127.0.0.1 hidden by the owner on ::1",
         {listener(ipv6Loopback, 1), listener(ipv4Loopback, 9)},
         {other, none, own, other}},
        {"another user on ::1 hidden by the owner on 127.0.0.1",
         {listener(ipv4Loopback, 1), listener(ipv6Loopback, 9)},
         {own, none, other, other}},
        {"another user on 127.0.0.2 counted against 127.0.0.1",
         {listener(ipv4Loopback, 1), listener(ipv4Second, 9)},
         {own, other, none, own}},
        {"another user's IPv4 wildcard hidden by the owner on 127.0.0.1",
         {listener(ipv4Loopback, 1), listener(ipv4Any, 9)},
         {other, other, none, other}},
        {"another user's dual-stack :: missed for IPv4 pages",
         {listener(ipv4Loopback, 1), listener(ipv6Any, 9, dual)},
         {other, other, other, other}},
        {"another user's IPv6-only :: counted against IPv4 pages",
         {listener(ipv4Loopback, 1), listener(ipv6Any, 9, v6only)},
         {own, none, other, other}},
        {"another user's :: of unknown kind not counted against IPv4 pages",
         {listener(ipv4Loopback, 1), listener(ipv6Any, 9)},
         {other, other, other, other}},
        {"another user's v4-mapped listener missed",
         {listener(ipv4Loopback, 1), listener(ipv4Loopback, 9)},
         {other, none, none, other}},
        {"the system's idle process (0) taken for the owner", {listener(ipv4Loopback, 0)}, {other, none, none, other}},
        {"another user on an address loopback cannot reach counted",
         {listener(ipv4Loopback, 1), listener(ipv4Elsewhere, 9)},
         {own, none, none, own}},
        {"another user's listener on another port counted",
         {listener(ipv4Loopback, 1), TcpListener{{ipv4Loopback, pagePort + 1}, 9, WildcardFamilies::notKnown}},
         {own, none, none, own}},
        {"no listeners at all", {}, {none, none, none, none}},
        {"another user's connection, kept after its listener closed, missed",
         {},
         {other, none, none, other},
         {served(ipv4Loopback, 9)}},
        {"another user's kept connection hidden by the owner's listener started beside it",
         {listener(ipv6Any, 1, dual)},
         {other, own, own, other},
         {served(ipv4Loopback, 9)}},
        {"another user's kept connection on ::1 hidden by the owner's listener on 127.0.0.1",
         {listener(ipv4Loopback, 1)},
         {own, none, other, other},
         {served(ipv6Loopback, 9)}},
        {"another user's half-closed connection (CLOSE_WAIT) not counted",
         {listener(ipv4Loopback, 1)},
         {other, none, none, other},
         {served(ipv4Loopback, 9, RowState::openingOrClosing)}},
        {"the owner's accepted connections counted against its page",
         {listener(ipv4Loopback, 1)},
         {own, none, none, own},
         {served(ipv4Loopback, 1), served(ipv4Loopback, 2), served(ipv4Loopback, 1, RowState::openingOrClosing)}},
        {"another user's closed connection counted: TIME_WAIT, or no process (0)",
         {listener(ipv4Loopback, 1)},
         {own, none, none, own},
         {served(ipv4Loopback, 9, RowState::none), served(ipv4Loopback, 0)}},
        {"another user's client, connected to the owner's server, counted",
         {listener(ipv4Loopback, 1)},
         {own, none, none, own},
         {served(ipv4Loopback, 1), TcpRow{{ipv4Loopback, 50000}, {ipv4Loopback, pagePort}, RowState::established, 9}}},
        {"another user's connections on another address or port counted against 127.0.0.1",
         {listener(ipv4Loopback, 1)},
         {own, other, none, own},
         {served(ipv4Second, 9), TcpRow{{ipv4Loopback, pagePort + 1}, {ipv4Loopback, 50000}, RowState::established, 9}}},
    };
    // The origins, the pages and the owners of a case are matched by index, so the three must keep
    // the same order.
    const std::array<const char*, 4> origins{"127.0.0.1", "127.0.0.2", "[::1]", "localhost"};
    const std::array<LoopbackPage, 4> pages{first, second, ipv6, localhost};
    for (const Case& c : cases)
        for (std::size_t i = 0; i < pages.size(); ++i)
            EXPECT_EQ(pageOwner(c.listeners, c.connections, pages[i], isOwnHolder), c.owners[i])
                << c.fault << ", for a page of " << origins[i];
}

TEST(ListenerOwner, APortWithMoreListenersThanAnyDevelopmentServerIsRefused) {
    const LoopbackPage page = pageAt(std::array<std::uint8_t, 4>{127, 0, 0, 1}, true);
    const TcpListener owners{{v4MappedAddress(127, 0, 0, 1), pagePort}, 1, WildcardFamilies::notKnown};
    // The limit itself is still accepted; one listener more gives crowded, even though every entry
    // belongs to the owner. The refusal rests on the count and not on who holds the listeners.
    EXPECT_EQ(listenerOwner(std::vector<TcpListener>(maximumListenersOnAPort, owners), page, isOwnHolder),
              PortOwner::ownUser);
    EXPECT_EQ(listenerOwner(std::vector<TcpListener>(maximumListenersOnAPort + 1, owners), page, isOwnHolder),
              PortOwner::crowded);
}

TEST(PageOwner, AServerIsAskedAboutOnceHoweverManyConnectionsItHolds) {
    // Another user who connects to the owner's dev server again and again
    // must not make a lookup ask who runs it for each connection.
    const LoopbackPage page = pageAt(std::array<std::uint8_t, 4>{127, 0, 0, 1}, true);
    const TcpAddress loopbackAddress = v4MappedAddress(127, 0, 0, 1);
    const std::vector<TcpListener> listeners{{{loopbackAddress, pagePort}, 1, WildcardFamilies::notKnown}};
    std::vector<TcpRow> connections;
    // Ports 40000 to 59999 make 20,000 server ends, all held by the process that also holds the
    // listener. The upper bound fits in 16 bits, so the counter cannot wrap and the loop ends.
    for (std::uint16_t client = 40000; client < 60000; ++client)
        connections.push_back({{loopbackAddress, pagePort}, {loopbackAddress, client}, RowState::established, 1});
    std::size_t questions = 0;
    // Answers like isOwnHolder and counts the calls, since in real use finding out who runs a
    // process is the costly part of a lookup.
    const auto countedIsOwn = [&questions](std::uint32_t holder) {
        ++questions;
        return isOwnHolder(holder);
    };
    EXPECT_EQ(pageOwner(listeners, connections, page, countedIsOwn), PortOwner::ownUser);
    // Two allows one question for the listener and one for the connections' shared holder. Asking
    // per row would take 20,001.
    EXPECT_LE(questions, 2u) << "for one listener and " << connections.size() << " connections of one process";
}

}  // namespace
}  // namespace veltrix::platform
