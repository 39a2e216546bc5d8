// Who is at the other end of a loopback connection: only a live client socket
// tells, and dual-stack clients of the owner are found.
#include "peer_owner_linux.h"
#include "platform.h"
#include "raw_connection.h"
#include "route_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace veltrix {
namespace {

using platform::ReportedSocket;
using test::ClientSocket;
using test::RawConnection;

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
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::unique_ptr<RawConnection> client;
    int served = -1;

    explicit LoopbackPair(ClientSocket kind) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        client = std::make_unique<RawConnection>(ntohs(address.sin_port), 10, 0, kind);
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

}  // namespace
}  // namespace veltrix
