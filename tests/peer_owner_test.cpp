// Who is at the other end of a loopback connection: only a live client socket
// tells, and dual-stack clients of the owner are found. Who may serve a page
// on a loopback port: every listener that a loopback client can reach counts,
// and every connection held at the page's address.
#include "peer_owner_linux.h"
#include "platform.h"
#include "raw_connection.h"
#include "route_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace veltrix {
namespace {

using platform::ReportedSocket;
using test::ClientSocket;
using test::RawConnection;
using test::boundPort;
using test::listenOnLoopback;

constexpr std::uint32_t owner = 1000;

struct Decision {
    const char* name;
    ReportedSocket reported;
    bool counts;
};

const Decision decisions[] = {
    {"OwnerEstablished", {owner, 4711, TCP_ESTABLISHED}, true},
    {"RootEstablished", {0, 4711, TCP_ESTABLISHED}, true},
    {"OtherUserEstablished", {1001, 4711, TCP_ESTABLISHED}, false},
    {"OwnerHalfClosedWhileHeld", {owner, 4711, TCP_FIN_WAIT2}, true},
    // A time-wait entry reads as uid 0 with no inode.
    {"TimeWait", {0, 0, TCP_TIME_WAIT}, false},
    {"TimeWaitWithInode", {0, 4711, TCP_TIME_WAIT}, false},
    // A socket its process has closed keeps its uid but no longer its inode.
    {"OwnerClosedOrphan", {owner, 0, TCP_FIN_WAIT2}, false},
    {"RootClosedOrphan", {0, 0, TCP_FIN_WAIT1}, false},
    {"Listening", {owner, 4711, TCP_LISTEN}, false},
    {"SynSent", {owner, 4711, TCP_SYN_SENT}, false},
    {"Closed", {0, 4711, TCP_CLOSE}, false},
};

TEST(PeerOwnerDecision, OnlyALiveSocketOfTheOwnerOrRootCounts) {
    for (const Decision& decision : decisions)
        EXPECT_EQ(platform::isLiveSocketOfUser(decision.reported, owner), decision.counts) << decision.name;
}

// A connected pair on loopback: `client` connected from a socket of `kind`, `served` accepted.
struct LoopbackPair {
    int listener = listenOnLoopback(0, 0, 1);
    std::unique_ptr<RawConnection> client;
    int served = -1;

    explicit LoopbackPair(ClientSocket kind) {
        if (listener < 0)
            return;
        client = std::make_unique<RawConnection>(boundPort(listener), 10, 0, kind);
        served = ::accept(listener, nullptr, nullptr);
    }
    ~LoopbackPair() {
        for (int fd : {listener, served})
            if (fd >= 0)
                ::close(fd);
    }
};

TEST(PeerOwnerLookup, LiveClientsOfEitherFamilyAreTheOwnersAndAClosedOneIsNobody) {
    for (ClientSocket kind : {ClientSocket::ipv4, ClientSocket::dualStack}) {
        const auto name = kind == ClientSocket::ipv4 ? "IPv4" : "dual-stack";
        LoopbackPair pair(kind);
        ASSERT_TRUE(pair.client && pair.client->connected) << name;
        ASSERT_GE(pair.served, 0) << name;
        EXPECT_EQ(platform::peerOwner(static_cast<std::uintptr_t>(pair.served)), platform::PeerOwner::ownUser) << name;
        pair.client.reset();
        EXPECT_EQ(platform::peerOwner(static_cast<std::uintptr_t>(pair.served)), platform::PeerOwner::otherUser) << name;
    }
}

struct DualStackClientTest : ::testing::Test, test::RouteFixture {};

TEST_F(DualStackClientTest, OwnersDualStackSocketIsServed) {
    RawConnection connection(port, 10, 0, ClientSocket::dualStack);
    ASSERT_TRUE(connection.connected);
    ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto answer = connection.receiveUntilClosed();
    EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.bytes;
}

// How a listener of the tests binds: alone, IPv6-only, sharing its port
// with listeners of the same user (SO_REUSEPORT), or as development servers
// bind, beside connections that a closed listener left (SO_REUSEADDR).
enum class Binding { plain, ipv6Only, sharedPort, reusedAddress };

// `address` (numeric, IPv4 or IPv6) and `port` as a socket address; 0 when
// the address is not one.
socklen_t socketAddress(const char* address, std::uint16_t port, sockaddr_storage& storage) {
    storage = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof *v4;
    }
    if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof *v6;
    }
    return 0;
}

// A listening socket on `address` and `port` (0: any free one); -1 when it
// cannot be made. Only system calls, so that a forked child of this threaded
// test may run it.
int listenOn(const char* address, std::uint16_t port, Binding binding = Binding::plain) {
    sockaddr_storage storage;
    const socklen_t length = socketAddress(address, port, storage);
    if (length == 0)
        return -1;
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    if (storage.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, binding == Binding::ipv6Only ? &on : &off, sizeof on);
    if (binding == Binding::sharedPort)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (binding == Binding::reusedAddress)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection of the browser to `address` and `port`; -1 when it fails.
int connectTo(const char* address, std::uint16_t port) {
    sockaddr_storage storage;
    const socklen_t length = socketAddress(address, port, storage);
    const int fd = length == 0 ? -1 : ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Where a browser reaches a listener on `address`: a wildcard or v4-mapped
// listener at 127.0.0.1 (over IPv4, so that an IPv6 one accepts a v4-mapped
// connection), any other at its own address.
const char* reachedAt(const char* address) {
    const std::string listened = address;
    if (listened == "0.0.0.0" || listened == "::" || listened == "::ffff:127.0.0.1")
        return "127.0.0.1";
    return address;
}


// A page of http://localhost:port, which its browser may reach at 127.0.0.1 or ::1.
platform::LoopbackPage localhostPage(std::uint16_t port) {
    return platform::LoopbackPage{std::array<std::uint8_t, 4>{127, 0, 0, 1}, true, port};
}

// What the child's server does with the browser's connection that waits in
// its listener's queue, before it closes its listener (but for keepsItListening).
enum class Serving : char {
    keepsIt = 'k',
    keepsItListening = 'l',
    // Reads until the browser has shut its end: CLOSE-WAIT.
    keepsItHalfClosed = 'h',
    closesIt = 'c',
};

// A listener held by a child process that runs as another user, until destroyed.
struct ListenerOfAnotherUser {
    pid_t child = -1;
    int control = -1;  // closing it ends the child
    int replies = -1;
    std::uint16_t port = 0;

    // `count` listeners share the port when more than one.
    ListenerOfAnotherUser(const passwd& account, const char* address, std::uint16_t wanted, int count = 1,
                          Binding single = Binding::plain) {
        int toParent[2];
        int toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0)
            return;
        child = ::fork();
        if (child == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            rlimit descriptors{};
            ::getrlimit(RLIMIT_NOFILE, &descriptors);
            descriptors.rlim_cur = descriptors.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &descriptors);
            if (::setgroups(0, nullptr) != 0 || ::setgid(account.pw_gid) != 0 || ::setuid(account.pw_uid) != 0)
                ::_exit(2);
            const Binding binding = count > 1 ? Binding::sharedPort : single;
            int fd = listenOn(address, wanted, binding);
            const std::uint16_t bound = fd < 0 ? 0 : boundPort(fd);
            for (int more = 1; fd >= 0 && more < count; ++more)
                fd = listenOn(address, bound, binding);
            if (fd < 0) {
                const std::uint16_t none = 0;
                if (::write(toParent[1], &none, sizeof none) != sizeof none)
                    ::_exit(3);
                ::_exit(4);
            }
            if (::write(toParent[1], &bound, sizeof bound) != sizeof bound)
                ::_exit(3);
            char serving;
            while (::read(toChild[0], &serving, 1) > 0) {
                const int served = ::accept(fd, nullptr, nullptr);
                char byte;
                if (serving == static_cast<char>(Serving::keepsItHalfClosed))
                    while (::read(served, &byte, 1) > 0) {
                    }
                if (serving == static_cast<char>(Serving::closesIt))
                    ::close(served);
                if (serving != static_cast<char>(Serving::keepsItListening))
                    ::close(fd);
                const char done = served >= 0 ? 1 : 0;
                if (::write(toParent[1], &done, 1) != 1)
                    ::_exit(3);
            }
            ::_exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        control = toChild[1];
        replies = toParent[0];
        if (::read(replies, &port, sizeof port) != sizeof port)
            port = 0;
    }
    ~ListenerOfAnotherUser() {
        ::close(control);
        ::close(replies);
        if (child > 0)
            ::waitpid(child, nullptr, 0);
    }

    // The child accepts the connection waiting in its listener's queue and
    // does with it and its listener what `serving` says; true once done.
    bool serve(Serving serving) {
        const char command = static_cast<char>(serving);
        char done = 0;
        return ::write(control, &command, 1) == 1 && ::read(replies, &done, 1) == 1 && done == 1;
    }
};

enum class Holder { ownUser, otherUser };

// What a server at the page's address holds besides its listener: nothing;
// for the owner, connections of the browser it has accepted; for another
// user, whose listener closes once it has served the browser, the browser's
// connection kept, kept after the browser shut its end, or closed.
enum class Held { listenerOnly, acceptedConnections, keptConnection, halfClosedConnection, closedConnection };

struct Listening {
    Holder holder;
    const char* address;
    Held held = Held::listenerOnly;
};

TEST(ListenerOwnerLookup, EverySocketALocalhostPageCanComeFromCounts) {
    const passwd* stranger = ::getpwnam("nobody");
    if (::geteuid() != 0 || stranger == nullptr)
        GTEST_SKIP() << "needs root to listen as another user";
    struct Case {
        std::string fault;
        std::vector<Listening> listening;  // the first picks the port, the rest share it
        platform::PortOwner expected;
    };
    constexpr auto other = Holder::otherUser;
    constexpr auto own = Holder::ownUser;
    const std::vector<Case> cases{
        {"the owner's IPv4 loopback listener not found", {{Holder::ownUser, "127.0.0.1"}}, platform::PortOwner::ownUser},
        {"the owner's IPv4 wildcard listener not found", {{Holder::ownUser, "0.0.0.0"}}, platform::PortOwner::ownUser},
        {"the owner's IPv6 loopback listener not found", {{Holder::ownUser, "::1"}}, platform::PortOwner::ownUser},
        {"the owner's IPv6 wildcard listener not found", {{Holder::ownUser, "::"}}, platform::PortOwner::ownUser},
        {"another user's IPv4 loopback listener taken for the owner's", {{Holder::otherUser, "127.0.0.1"}},
         platform::PortOwner::otherUser},
        {"another user's IPv4 wildcard listener taken for the owner's", {{Holder::otherUser, "0.0.0.0"}},
         platform::PortOwner::otherUser},
        {"another user's IPv6 loopback listener taken for the owner's", {{Holder::otherUser, "::1"}},
         platform::PortOwner::otherUser},
        {"another user's dual-stack wildcard listener taken for the owner's", {{Holder::otherUser, "::"}},
         platform::PortOwner::otherUser},
        {"another user's listener on a v4-mapped loopback address missed", {{Holder::otherUser, "::ffff:127.0.0.1"}},
         platform::PortOwner::otherUser},
        {"another user's listener on ::1 hidden by the owner's on 127.0.0.1 (localhost may go to either)",
         {{Holder::ownUser, "127.0.0.1"}, {Holder::otherUser, "::1"}},
         platform::PortOwner::otherUser},
        {"another user's listener on 127.0.0.1 hidden by the owner's on ::1",
         {{Holder::ownUser, "::1"}, {Holder::otherUser, "127.0.0.1"}},
         platform::PortOwner::otherUser},
        {"another user's connection, kept after its listener closed, missed",
         {{other, "127.0.0.1", Held::keptConnection}},
         platform::PortOwner::otherUser},
        {"another user's kept connection hidden by the owner's dev server started beside it",
         {{other, "127.0.0.1", Held::keptConnection}, {own, "127.0.0.1"}},
         platform::PortOwner::otherUser},
        {"another user's kept connection from a dual-stack listener (v4-mapped) missed",
         {{other, "::", Held::keptConnection}, {own, "127.0.0.1"}},
         platform::PortOwner::otherUser},
        {"another user's kept connection on ::1 hidden by the owner's dev server on 127.0.0.1",
         {{other, "::1", Held::keptConnection}, {own, "127.0.0.1"}},
         platform::PortOwner::otherUser},
        {"another user's connection missed once the browser has shut its end (CLOSE-WAIT)",
         {{other, "127.0.0.1", Held::halfClosedConnection}, {own, "127.0.0.1"}},
         platform::PortOwner::otherUser},
        {"another user's connection still counted after it closed",
         {{other, "127.0.0.1", Held::closedConnection}, {own, "127.0.0.1"}},
         platform::PortOwner::ownUser},
        {"another user's kept connection on 127.0.0.2 counted against 127.0.0.1",
         {{other, "127.0.0.2", Held::keptConnection}, {own, "127.0.0.1"}},
         platform::PortOwner::ownUser},
        {"the owner's dev server taken for another user by the connections it has accepted",
         {{own, "127.0.0.1", Held::acceptedConnections}},
         platform::PortOwner::ownUser},
    };
    for (const Case& c : cases) {
        std::vector<int> ownSockets;  // the owner's listeners, its accepted connections and the browser's
        std::vector<std::unique_ptr<ListenerOfAnotherUser>> others;
        std::uint16_t port = 0;
        for (const Listening& listening : c.listening) {
            if (listening.holder == Holder::ownUser) {
                ownSockets.push_back(listenOn(listening.address, port, Binding::reusedAddress));
                ASSERT_GE(ownSockets.back(), 0) << c.fault;
                const int listener = ownSockets.back();
                port = boundPort(listener);
                for (int i = 0; listening.held == Held::acceptedConnections && i < 2; ++i) {
                    ownSockets.push_back(connectTo(reachedAt(listening.address), port));
                    ASSERT_GE(ownSockets.back(), 0) << c.fault;
                    ownSockets.push_back(::accept(listener, nullptr, nullptr));
                    ASSERT_GE(ownSockets.back(), 0) << c.fault;
                }
                continue;
            }
            others.push_back(
                std::make_unique<ListenerOfAnotherUser>(*stranger, listening.address, port, 1, Binding::reusedAddress));
            ASSERT_NE(others.back()->port, 0) << c.fault;
            port = others.back()->port;
            if (listening.held == Held::listenerOnly)
                continue;
            ownSockets.push_back(connectTo(reachedAt(listening.address), port));
            ASSERT_GE(ownSockets.back(), 0) << c.fault;
            if (listening.held == Held::halfClosedConnection)
                ::shutdown(ownSockets.back(), SHUT_WR);
            const Serving serving = listening.held == Held::keptConnection       ? Serving::keepsIt
                                    : listening.held == Held::halfClosedConnection ? Serving::keepsItHalfClosed
                                                                                   : Serving::closesIt;
            ASSERT_TRUE(others.back()->serve(serving)) << c.fault;
        }
        EXPECT_EQ(platform::loopbackListenerOwner(localhostPage(port)), c.expected) << c.fault;
        for (int fd : ownSockets)
            ::close(fd);
    }
}

// A page found the owner's is not walked again while the same listeners of the
// owner stay: once the owner's server has restarted, another user's
// connection kept there meanwhile counts again.
TEST(ListenerOwnerLookup, APageFoundTheOwnersIsLookedAtAgainOnceItsListenerChanges) {
    const passwd* stranger = ::getpwnam("nobody");
    if (::geteuid() != 0 || stranger == nullptr)
        GTEST_SKIP() << "needs root to listen as another user";
    int own = listenOn("127.0.0.1", 0, Binding::reusedAddress);
    ASSERT_GE(own, 0);
    const std::uint16_t port = boundPort(own);
    const platform::LoopbackPage page{std::array<std::uint8_t, 4>{127, 0, 0, 1}, false, port};
    ASSERT_EQ(platform::loopbackListenerOwner(page), platform::PortOwner::ownUser);
    ASSERT_EQ(platform::loopbackListenerOwner(page), platform::PortOwner::ownUser);
    ::close(own);

    ListenerOfAnotherUser other(*stranger, "127.0.0.1", port, 1, Binding::reusedAddress);
    ASSERT_EQ(other.port, port);
    const int browser = connectTo(reachedAt("127.0.0.1"), port);
    ASSERT_GE(browser, 0);
    ASSERT_TRUE(other.serve(Serving::keepsIt));
    own = listenOn("127.0.0.1", port, Binding::reusedAddress);
    ASSERT_GE(own, 0);
    EXPECT_EQ(platform::loopbackListenerOwner(page), platform::PortOwner::otherUser);
    ::close(own);
    ::close(browser);
}

TEST(ListenerOwnerLookup, ALookupStoppedAtAnotherUsersConnectionLeavesTheNextOnesWhole) {
    // The kernel goes on answering a question for as long as it is read: a
    // lookup that stops at the first of many connections of another user must
    // not leave the rest in the way of the lookups after it.
    const passwd* stranger = ::getpwnam("nobody");
    if (::geteuid() != 0 || stranger == nullptr)
        GTEST_SKIP() << "needs root to listen as another user";
    constexpr int kept = 2000;
    ListenerOfAnotherUser other(*stranger, "127.0.0.1", 0, 1, Binding::reusedAddress);
    ASSERT_NE(other.port, 0);
    std::vector<int> browser;
    for (int i = 0; i < kept; ++i) {
        browser.push_back(connectTo("127.0.0.1", other.port));
        ASSERT_GE(browser.back(), 0) << "connection " << i;
        ASSERT_TRUE(other.serve(i + 1 < kept ? Serving::keepsItListening : Serving::keepsIt)) << "connection " << i;
    }
    for (int lookup = 0; lookup < 3; ++lookup)
        EXPECT_EQ(platform::loopbackListenerOwner(localhostPage(other.port)), platform::PortOwner::otherUser)
            << "lookup " << lookup;
    const int own = listenOn("127.0.0.1", 0);
    ASSERT_GE(own, 0);
    EXPECT_EQ(platform::loopbackListenerOwner(localhostPage(boundPort(own))), platform::PortOwner::ownUser);
    ::close(own);
    for (int fd : browser)
        ::close(fd);
}

TEST(ListenerOwnerLookup, AnIpv6WildcardListenerVouchesForIpv4PagesOnlyWhenItTakesIpv4) {
    for (const bool ipv6Only : {false, true}) {
        const int own = listenOn("::", 0, ipv6Only ? Binding::ipv6Only : Binding::plain);
        ASSERT_GE(own, 0);
        const platform::LoopbackPage page{std::array<std::uint8_t, 4>{127, 0, 0, 1}, false, boundPort(own)};
        EXPECT_EQ(platform::loopbackListenerOwner(page),
                  ipv6Only ? platform::PortOwner::nobody : platform::PortOwner::ownUser)
            << (ipv6Only ? "an IPv6-only" : "a dual-stack") << " listener on ::";
        ::close(own);
    }
}

TEST(ListenerOwnerLookup, ManyListenersSharingAPortAreOneAnswer) {
    // The kernel names the one listener a connection would reach, however
    // many share the port: the owner's reuse group is the owner's, another
    // user's is another user's.
    std::vector<int> own{listenOn("127.0.0.1", 0, Binding::sharedPort)};
    ASSERT_GE(own.front(), 0);
    const std::uint16_t port = boundPort(own.front());
    while (own.size() < 2 * platform::maximumListenersOnAPort && own.back() >= 0)
        own.push_back(listenOn("127.0.0.1", port, Binding::sharedPort));
    ASSERT_GE(own.back(), 0) << "listener " << own.size();
    EXPECT_EQ(platform::loopbackListenerOwner(localhostPage(port)), platform::PortOwner::ownUser);
    for (int fd : own)
        ::close(fd);
    const passwd* stranger = ::getpwnam("nobody");
    if (::geteuid() != 0 || stranger == nullptr)
        GTEST_SKIP() << "needs root to listen as another user";
    const ListenerOfAnotherUser many(*stranger, "127.0.0.1", 0, 5000);
    ASSERT_NE(many.port, 0);
    EXPECT_EQ(platform::loopbackListenerOwner(localhostPage(many.port)), platform::PortOwner::otherUser);
}

TEST(ListenerOwnerLookup, APortWithoutAListenerOnItIsNobodys) {
    // The port is held by a socket that does not listen, and the owner's and
    // another user's listeners sit on other ports.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint16_t port = boundPort(bound);
    const int ownElsewhere = listenOn("127.0.0.1", 0);
    ASSERT_GE(ownElsewhere, 0);
    std::unique_ptr<ListenerOfAnotherUser> otherElsewhere;
    if (const passwd* stranger = ::getpwnam("nobody"); ::geteuid() == 0 && stranger != nullptr)
        otherElsewhere = std::make_unique<ListenerOfAnotherUser>(*stranger, "0.0.0.0", 0);
    EXPECT_EQ(platform::loopbackListenerOwner(localhostPage(port)), platform::PortOwner::nobody);
    EXPECT_EQ(platform::loopbackListenerOwner(localhostPage(0)), platform::PortOwner::nobody);
    ::close(ownElsewhere);
    ::close(bound);
}


// A page on a loopback port runs in the owner's browser whoever serves it: it
// is served only while that port's listener is the owner's.
struct LoopbackPageTest : ::testing::Test, test::RouteFixture {};

TEST_F(LoopbackPageTest, APageIsServedOnlyWhileTheOwnerListensWhereItsBrowserReachedIt) {
    const passwd* stranger = ::getpwnam("nobody");
    if (::geteuid() != 0 || stranger == nullptr)
        GTEST_SKIP() << "needs root to listen as another user";
    enum class Listener { ownUser, otherUser, none };
    constexpr std::array<const char*, 3> hosts{"127.0.0.1", "localhost", "[::1]"};
    struct Case {
        Listener listener;
        const char* address;
        std::array<bool, 3> served;  // for a page of each of `hosts`
    };
    const Case cases[] = {
        {Listener::ownUser, "127.0.0.1", {true, true, false}},
        // The owner's dev server on ::1 does not make a page of 127.0.0.1 the
        // owner's: another user may have served it there and closed since.
        {Listener::ownUser, "::1", {false, true, true}},
        {Listener::otherUser, "127.0.0.1", {false, false, false}},
        {Listener::otherUser, "::1", {false, false, false}},
        {Listener::otherUser, "0.0.0.0", {false, false, false}},
        {Listener::none, "127.0.0.1", {false, false, false}},
    };
    for (const Case& c : cases) {
        int own = -1;
        std::unique_ptr<ListenerOfAnotherUser> other;
        std::uint16_t pagePort = 0;
        if (c.listener == Listener::ownUser) {
            own = listenOn(c.address, 0);
            pagePort = boundPort(own);
        } else if (c.listener == Listener::otherUser) {
            other = std::make_unique<ListenerOfAnotherUser>(*stranger, c.address, 0);
            pagePort = other->port;
        } else {
            // Bound and closed again: nothing listens there.
            const int closed = listenOn(c.address, 0);
            pagePort = boundPort(closed);
            ::close(closed);
        }
        ASSERT_NE(pagePort, 0) << c.address;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const bool served = c.served[i];
            const std::string origin = std::string("http://") + hosts[i] + ":" + std::to_string(pagePort);
            const auto status = client().Get("/api/v1/auth/status", {{"Origin", origin}});
            const auto preflight = client().Options(
                "/api/v1/auth/sign-out", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
            ASSERT_TRUE(status && preflight) << origin;
            EXPECT_EQ(status->status, served ? 200 : 403) << origin << " listened on " << c.address;
            EXPECT_EQ(preflight->status, served ? 204 : 403) << origin << " listened on " << c.address;
            EXPECT_EQ(status->get_header_value("Access-Control-Allow-Origin"), served ? origin : "") << origin;
        }
        if (own >= 0)
            ::close(own);
    }
}

}  // namespace
}  // namespace veltrix
