#include "peer_owner_linux.h"

#include "platform.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrix::platform {

namespace {

// The connection's two ends, seen from the client: its own address and ours.
struct ClientEnds {
    in_addr clientAddress{};
    in_port_t clientPort = 0;
    in_addr serviceAddress{};
    in_port_t servicePort = 0;
};

std::optional<ClientEnds> clientEnds(int fd) {
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0 || local.sin_family != AF_INET ||
        remote.sin_family != AF_INET)
        return std::nullopt;
    return ClientEnds{remote.sin_addr, remote.sin_port, local.sin_addr, local.sin_port};
}

// An IPv4 address as sock_diag spells it in `family`: itself, or its
// v4-mapped IPv6 form (::ffff:a.b.c.d), which dual-stack client sockets hold.
void spellAddress(std::uint32_t (&words)[4], in_addr address, std::uint8_t family) {
    std::memset(words, 0, sizeof words);
    if (family == AF_INET) {
        words[0] = address.s_addr;
        return;
    }
    words[2] = htonl(0x0000ffffu);
    words[3] = address.s_addr;
}

bool sameAddress(const std::uint32_t (&words)[4], in_addr address, std::uint8_t family) {
    std::uint32_t expected[4];
    spellAddress(expected, address, family);
    return family == AF_INET ? words[0] == expected[0] : std::memcmp(words, expected, sizeof expected) == 0;
}

// The client's socket of the connection, asked of the kernel as a socket of
// `family`; nothing when the kernel knows no such socket.
std::optional<ReportedSocket> findClientSocket(const ClientEnds& ends, std::uint8_t family) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.query.sdiag_family = family;
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0u;
    request.query.id.idiag_sport = ends.clientPort;
    request.query.id.idiag_dport = ends.servicePort;
    spellAddress(request.query.id.idiag_src, ends.clientAddress, family);
    spellAddress(request.query.id.idiag_dst, ends.serviceAddress, family);
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char reply[8192];
    ssize_t received = -1;
    if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof request)) {
        do
            received = ::recv(diag, reply, sizeof reply, 0);
        while (received < 0 && errno == EINTR);
    }
    ::close(diag);

    // The netlink macros cast in the C way; their arithmetic, spelled out.
    constexpr std::size_t headerSize = (sizeof(nlmsghdr) + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply);
    if (received < static_cast<ssize_t>(headerSize + sizeof(inet_diag_msg)) ||
        message->nlmsg_len < headerSize + sizeof(inet_diag_msg) || message->nlmsg_len > static_cast<std::size_t>(received) ||
        message->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return std::nullopt;
    const auto* found = reinterpret_cast<const inet_diag_msg*>(reply + headerSize);
    // Only the very connection asked for counts, in whichever family the
    // client's socket has: an IPv4 question can find a dual-stack socket.
    const std::uint8_t foundFamily = found->idiag_family;
    if ((foundFamily != AF_INET && foundFamily != AF_INET6) || found->id.idiag_sport != ends.clientPort ||
        found->id.idiag_dport != ends.servicePort || !sameAddress(found->id.idiag_src, ends.clientAddress, foundFamily) ||
        !sameAddress(found->id.idiag_dst, ends.serviceAddress, foundFamily))
        return std::nullopt;
    return ReportedSocket{found->idiag_uid, found->idiag_inode, found->idiag_state};
}

}  // namespace

bool isLiveSocketOfUser(const ReportedSocket& socket, std::uint32_t ownUid) {
    if (socket.inode == 0)
        return false;
    switch (socket.state) {
        // A client socket that its process still holds: open, or with one
        // side of the connection already shut.
        case TCP_ESTABLISHED:
        case TCP_FIN_WAIT1:
        case TCP_FIN_WAIT2:
        case TCP_CLOSE_WAIT:
        case TCP_CLOSING:
        case TCP_LAST_ACK:
            return socket.uid == ownUid || socket.uid == 0;
        default:
            return false;
    }
}

bool systemPeerUserCheck(std::uintptr_t socketHandle) {
    // The peer's socket is the one whose local end is our remote end: one exact
    // sock_diag lookup by the connection's addresses gives its owner. A client
    // that connected from a dual-stack IPv6 socket is found in the IPv6 table
    // under the v4-mapped addresses.
    const auto ends = clientEnds(static_cast<int>(socketHandle));
    if (!ends)
        return false;
    auto found = findClientSocket(*ends, AF_INET);
    if (!found)
        found = findClientSocket(*ends, AF_INET6);
    return found && isLiveSocketOfUser(*found, ::geteuid());
}

}  // namespace veltrix::platform
