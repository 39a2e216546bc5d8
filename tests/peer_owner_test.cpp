// Who is at the other end of a loopback connection: only a live client socket
// tells, and dual-stack clients of the owner are found.
#include "peer_owner_linux.h"
#include "platform.h"
#include "route_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrix {
namespace {

using platform::ReportedSocket;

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

// A connected pair on loopback: `client` connected from `family`, `served` accepted.
struct LoopbackPair {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = -1;
    int served = -1;

    explicit LoopbackPair(int family) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        client = connectFrom(family, address.sin_port);
        served = ::accept(listener, nullptr, nullptr);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, served})
            if (fd >= 0)
                ::close(fd);
    }

    static int connectFrom(int family, in_port_t port) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET) {
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = port;
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ? fd : -1;
        }
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = port;
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &target.sin6_addr);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ? fd : -1;
    }
};

TEST(PeerOwnerLookup, LiveClientsOfEitherFamilyAreTheOwnersAndAClosedOneIsNobody) {
    for (int family : {AF_INET, AF_INET6}) {
        LoopbackPair pair(family);
        ASSERT_GE(pair.client, 0) << family;
        ASSERT_GE(pair.served, 0) << family;
        EXPECT_TRUE(platform::isPeerOfCurrentUser(static_cast<std::uintptr_t>(pair.served))) << family;
        ::close(pair.client);
        pair.client = -1;
        EXPECT_FALSE(platform::isPeerOfCurrentUser(static_cast<std::uintptr_t>(pair.served))) << family;
    }
}

struct DualStackClientTest : ::testing::Test, test::RouteFixture {};

// What Java's and .NET's HTTP clients open by default, also for 127.0.0.1.
TEST_F(DualStackClientTest, OwnersDualStackSocketIsServed) {
    const int fd = LoopbackPair::connectFrom(AF_INET6, htons(static_cast<std::uint16_t>(port)));
    ASSERT_GE(fd, 0);
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

}  // namespace
}  // namespace veltrix
