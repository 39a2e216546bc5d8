#include "peer_owner_linux.h"

#include "platform.h"
#include "tcp_owner.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// The ends of a connected IPv4 socket. Without them, `otherwise` tells what
// that says of the client: a connection that the client has already reset,
// or one not from IPv4, has no client of ours behind it.
std::optional<ClientEnds> clientEnds(int fd, PeerOwner& otherwise) {
    otherwise = PeerOwner::unknown;
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
        if (errno == ENOTCONN)
            otherwise = PeerOwner::otherUser;
        return std::nullopt;
    }
    if (local.sin_family != AF_INET || remote.sin_family != AF_INET) {
        otherwise = PeerOwner::otherUser;
        return std::nullopt;
    }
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

// The netlink macros cast in the C way; their arithmetic, spelled out.
constexpr std::size_t alignedSize(std::size_t size) {
    return (size + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
}
constexpr std::size_t headerSize = alignedSize(sizeof(nlmsghdr));

// Dumps come in parts of at most a page or two; a part that does not fit
// would be cut short, and is taken as a failed lookup.
constexpr std::size_t replyBufferSize = 32 * 1024;

// A reply that does not come within this time (it is made while the request
// is sent, so it never should) fails the socket rather than the lookup's thread.
constexpr int replyTimeoutSeconds = 1;

// Each thread that looks up owners has a netlink socket of its own, opened at
// its first lookup and kept: a lookup then needs no descriptor of its own and
// still runs when the process has none left to open, and no thread waits for
// another's lookup (the loop's owner lookups never wait behind a worker's
// listener lookup). It is opened again after it fails.
struct DiagChannel {
    int fd = -1;
    std::uint32_t sequence = 0;
    std::unique_ptr<char[]> reply;

    DiagChannel() = default;
    DiagChannel(const DiagChannel&) = delete;
    DiagChannel& operator=(const DiagChannel&) = delete;
    ~DiagChannel() {
        if (fd >= 0)
            ::close(fd);
    }
};

thread_local DiagChannel channel;

int openDiagSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    const timeval timeout{replyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool openChannel() {
    if (channel.fd >= 0)
        return true;
    if (!channel.reply)
        channel.reply.reset(new (std::nothrow) char[replyBufferSize]);
    if (!channel.reply)
        return false;
    channel.fd = openDiagSocket();
    return channel.fd >= 0;
}

void closeChannel() {
    if (channel.fd >= 0)
        ::close(channel.fd);
    channel.fd = -1;
}

// A dump left before its end goes on in the kernel, which starts no other
// dump on that socket meanwhile and queues the rest ahead of later answers.
// The socket is replaced by a new one under the same descriptor number, so
// that the thread keeps a descriptor it already has; when no new one can be
// opened, it is closed and opened again at the next lookup.
void abandonDump() {
    const int fresh = openDiagSocket();
    if (fresh >= 0 && ::dup3(fresh, channel.fd, O_CLOEXEC) == channel.fd) {
        ::close(fresh);
        return;
    }
    if (fresh >= 0)
        ::close(fresh);
    closeChannel();
}

// How one request to the kernel ended.
enum class Exchange { complete, refused, failed };
struct ExchangeResult {
    Exchange outcome = Exchange::failed;
    int error = 0;  // the kernel's error number when refused
};

// Sends the request (its sequence number is set here) and hands the socket of
// the reply to `take`, which returns true once it needs no more; the rest of
// a dump is then abandoned unread. Messages of an earlier request that failed
// half-way are skipped by their sequence number.
template <typename Take>
ExchangeResult exchange(nlmsghdr& request, Take take) {
    if (!openChannel())
        return {};
    request.nlmsg_seq = ++channel.sequence;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = ::sendto(channel.fd, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.nlmsg_len))
        return {};
    char* const reply = channel.reply.get();
    for (;;) {
        iovec part{reply, replyBufferSize};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        ssize_t received;
        do
            received = ::recvmsg(channel.fd, &header, 0);
        while (received < 0 && errno == EINTR);
        if (received <= 0 || (header.msg_flags & MSG_TRUNC) != 0)
            return {};
        std::size_t at = 0;
        const auto size = static_cast<std::size_t>(received);
        while (size - at >= sizeof(nlmsghdr)) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(reply + at);
            if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - at)
                return {};
            const char* payload = reply + at + headerSize;
            const std::size_t payloadSize = message->nlmsg_len > headerSize ? message->nlmsg_len - headerSize : 0;
            at += alignedSize(message->nlmsg_len);
            if (message->nlmsg_seq != request.nlmsg_seq)
                continue;
            if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_DONE) {
                // Both carry an error number first: negative for an error,
                // 0 at the end of a dump that went well.
                int error = 0;
                if (payloadSize >= sizeof error)
                    std::memcpy(&error, payload, sizeof error);
                if (error < 0)
                    return {Exchange::refused, -error};
                return {Exchange::complete};
            }
            if (message->nlmsg_type == request.nlmsg_type && payloadSize >= sizeof(inet_diag_msg) &&
                take(*reinterpret_cast<const inet_diag_msg*>(payload))) {
                if ((request.nlmsg_flags & NLM_F_DUMP) != 0)
                    abandonDump();
                return {Exchange::complete};
            }
        }
    }
}

// Runs an exchange; a socket that failed is closed and the exchange tried
// once more on a new one. `reset` empties what an earlier attempt took.
template <typename Reset, typename Take>
ExchangeResult exchangeWithRetry(nlmsghdr& request, Reset reset, Take take) {
    ExchangeResult result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        reset();
        result = exchange(request, take);
        if (result.outcome != Exchange::failed)
            return result;
        closeChannel();
    }
    return result;
}

// A sock_diag question about TCP sockets of `family` in `states`; the caller
// fills in the addresses and ports it asks about.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 query;
};

DiagRequest tcpDiagRequest(std::uint8_t family, std::uint16_t flags, std::uint32_t states) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = flags;
    request.query.sdiag_family = family;
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = states;
    return request;
}

// What the kernel said about one connection's client socket.
struct ClientSocketLookup {
    bool ran = false;
    std::optional<ReportedSocket> found;
};

// The client's socket of the connection, asked of the kernel as a socket of
// `family`; `found` is empty when the kernel knows no such socket.
ClientSocketLookup findClientSocket(const ClientEnds& ends, std::uint8_t family) {
    DiagRequest request = tcpDiagRequest(family, NLM_F_REQUEST, ~0u);
    request.query.id.idiag_sport = ends.clientPort;
    request.query.id.idiag_dport = ends.servicePort;
    spellAddress(request.query.id.idiag_src, ends.clientAddress, family);
    spellAddress(request.query.id.idiag_dst, ends.serviceAddress, family);
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    ClientSocketLookup lookup;
    const auto result = exchangeWithRetry(
        request.header, [&lookup] { lookup.found.reset(); },
        [&ends, &lookup](const inet_diag_msg& found) {
            // Only the very connection asked for counts, in whichever family
            // the client's socket has: an IPv4 question can find a dual-stack socket.
            const std::uint8_t foundFamily = found.idiag_family;
            if ((foundFamily == AF_INET || foundFamily == AF_INET6) && found.id.idiag_sport == ends.clientPort &&
                found.id.idiag_dport == ends.servicePort && sameAddress(found.id.idiag_src, ends.clientAddress, foundFamily) &&
                sameAddress(found.id.idiag_dst, ends.serviceAddress, foundFamily))
                lookup.found = ReportedSocket{found.idiag_uid, found.idiag_inode, found.idiag_state};
            return true;
        });
    // "No such socket" is an answer too.
    lookup.ran = result.outcome == Exchange::complete || (result.outcome == Exchange::refused && result.error == ENOENT);
    return lookup;
}

// The kernel's loopback interface, which every loopback connection arrives on.
constexpr std::uint32_t loopbackInterface = 1;

// What the kernel said about the listener at one address.
struct ListenerLookup {
    bool ran = false;
    std::optional<std::uint32_t> uid;
    std::uint32_t inode = 0;
    // Names the socket once for as long as the system runs.
    std::uint64_t cookie = 0;
};

// The listener that a connection to `address` (a v4-mapped 127/8 address or
// ::1) and `port` would reach now, asked of the kernel as it finds it for an
// arriving connection: its socket lookup prefers the most specific address,
// takes :: for IPv4 only when it is not IPv6-only, and picks one of a group
// sharing the port (which are all of one user). One question whatever else
// listens, on that port or any other. A client end on port 0, which no
// connection has, makes sure that no connection is found instead.
ListenerLookup findListener(const TcpAddress& address, std::uint16_t port) {
    const bool ipv4 = address != ipv6LoopbackAddress();
    const std::uint8_t family = ipv4 ? AF_INET : AF_INET6;
    DiagRequest request = tcpDiagRequest(family, NLM_F_REQUEST, 1u << TCP_LISTEN);
    request.query.id.idiag_sport = htons(port);
    request.query.id.idiag_dport = 0;
    request.query.id.idiag_if = loopbackInterface;
    if (ipv4) {
        std::memcpy(&request.query.id.idiag_src[0], address.data() + 12, 4);
        std::memcpy(&request.query.id.idiag_dst[0], address.data() + 12, 4);
    } else {
        std::memcpy(request.query.id.idiag_src, address.data(), address.size());
        std::memcpy(request.query.id.idiag_dst, address.data(), address.size());
    }
    request.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    ListenerLookup lookup;
    const auto result = exchangeWithRetry(
        request.header, [&lookup] { lookup.uid.reset(); },
        [&lookup, port](const inet_diag_msg& found) {
            if (found.idiag_state == TCP_LISTEN && ntohs(found.id.idiag_sport) == port) {
                lookup.uid = found.idiag_uid;
                lookup.inode = found.idiag_inode;
                lookup.cookie = found.id.idiag_cookie[0] | (std::uint64_t{found.id.idiag_cookie[1]} << 32);
            }
            return true;
        });
    // "No such socket" is an answer too: nothing listens there; nor on ::1
    // where the kernel has no IPv6.
    const bool noSuchFamily = !ipv4 && (result.error == EINVAL || result.error == EAFNOSUPPORT);
    lookup.ran = result.outcome == Exchange::complete ||
                 (result.outcome == Exchange::refused && (result.error == ENOENT || noSuchFamily));
    return lookup;
}

// The states of a connection whose socket a process may hold and still send
// or receive on: established, opening, or shut by one side only (a browser
// that has shut its end still reads the answer in CLOSE-WAIT). A TIME-WAIT
// entry has no process, and a listener is the listener lookup's.
constexpr std::uint32_t connectedStates = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) |
                                          (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE_WAIT) |
                                          (1u << TCP_CLOSING) | (1u << TCP_LAST_ACK);

// One local end that a connection of the browser to a page may have on the
// server's side: an IPv4 address (4 bytes) or an IPv6 one (16).
struct LocalEnd {
    std::uint8_t family = AF_INET;
    TcpAddress address{};  // v4-mapped for IPv4
};

constexpr std::size_t conditionSize(std::uint8_t family) {
    return sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + (family == AF_INET ? 4 : 16);
}

// Writes at `at` the condition that a socket's local end is `end` and
// `port`, and returns its size. Where it holds, the filter goes on right
// after it: at the end, which takes the socket, or at a jump there; where it
// fails, four bytes further: past that jump to the next condition, or past
// the end, which drops the socket.
std::size_t writeLocalEndCondition(unsigned char* at, const LocalEnd& end, std::uint16_t port) {
    const bool ipv4 = end.family == AF_INET;
    const std::size_t addressSize = ipv4 ? 4 : 16;
    const std::size_t size = conditionSize(end.family);
    const inet_diag_bc_op op{INET_DIAG_BC_S_COND, static_cast<unsigned char>(size),
                             static_cast<unsigned short>(size + 4)};
    std::memcpy(at, &op, sizeof op);
    unsigned char* const condition = at + sizeof op;
    condition[offsetof(inet_diag_hostcond, family)] = end.family;
    condition[offsetof(inet_diag_hostcond, prefix_len)] = static_cast<std::uint8_t>(addressSize * 8);
    const int hostPort = port;
    std::memcpy(condition + offsetof(inet_diag_hostcond, port), &hostPort, sizeof hostPort);
    std::memcpy(condition + sizeof(inet_diag_hostcond), end.address.data() + (ipv4 ? 12 : 0), addressSize);
    return size;
}

// At most three ends: an IPv4 address in both spellings, and ::1.
constexpr std::size_t maximumEnds = 3;
constexpr std::size_t maximumFilterSize = maximumEnds * (conditionSize(AF_INET6) + sizeof(inet_diag_bc_op));

// Writes at `at` the filter that takes a socket whose local end is one of
// `ends` and `port`: their conditions, each but the last followed by a jump
// to the end. Returns its size.
std::size_t writeFilter(unsigned char* at, const std::vector<LocalEnd>& ends, std::uint16_t port) {
    std::size_t total = 0;
    for (const LocalEnd& end : ends)
        total += conditionSize(end.family) + sizeof(inet_diag_bc_op);
    total -= sizeof(inet_diag_bc_op);
    std::size_t length = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        length += writeLocalEndCondition(at + length, ends[i], port);
        if (i + 1 == ends.size())
            break;
        const inet_diag_bc_op jump{INET_DIAG_BC_JMP, sizeof(inet_diag_bc_op), static_cast<unsigned short>(total - length)};
        std::memcpy(at + length, &jump, sizeof jump);
        length += sizeof jump;
    }
    return length;
}

// A dump of the TCP sockets of every family with a filter that the kernel
// runs on each socket before it answers. The kernel walks its whole table of
// connections for each dump, whatever the filter: a cost set by the table's
// size (fixed at boot from the memory) and by every socket in it. This older
// form of the question, which the kernel keeps, is the one that takes IPv4
// and IPv6 sockets in one walk, where the newer one asks for one family at a
// time.
struct FilteredDiagRequest {
    nlmsghdr header;
    inet_diag_req query;
    nlattr filter;
    unsigned char bytecode[maximumFilterSize];
};

// What the kernel said about the connections at some ends.
struct ConnectionLookup {
    bool ran = false;
    bool heldByAnotherUser = false;
};

// Whether a process of a user other than `ownUid` holds a connected socket
// whose local end is one of `targets` (v4-mapped 127/8 addresses or ::1) and
// `port`: an IPv4 socket, or an IPv6 one at ::1 or at the v4-mapped address
// (accepted by a dual-stack or v4-mapped listener). The kernel answers only
// for sockets at those ends, so sockets on other ports and addresses cost no
// message; the answers are read as they come and dropped, and the first
// socket of another user ends the lookup.
ConnectionLookup findConnectionOfAnotherUser(const std::vector<TcpAddress>& targets, std::uint16_t port,
                                             std::uint32_t ownUid) {
    std::vector<LocalEnd> ends;
    for (const TcpAddress& target : targets) {
        if (target != ipv6LoopbackAddress())
            ends.push_back({AF_INET, target});
        ends.push_back({AF_INET6, target});
    }
    if (ends.empty() || ends.size() > maximumEnds)
        return {};
    FilteredDiagRequest request{};
    const std::size_t length = writeFilter(request.bytecode, ends, port);
    request.header.nlmsg_len = static_cast<std::uint32_t>(offsetof(FilteredDiagRequest, bytecode) + length);
    request.header.nlmsg_type = TCPDIAG_GETSOCK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.query.idiag_family = AF_UNSPEC;
    request.query.idiag_states = connectedStates;
    // The kernel compares the port before it runs the filter, which is
    // cheaper for each socket elsewhere.
    request.query.id.idiag_sport = htons(port);
    request.filter.nla_type = INET_DIAG_REQ_BYTECODE;
    request.filter.nla_len = static_cast<std::uint16_t>(sizeof request.filter + length);

    const auto atEnd = [&ends](const inet_diag_msg& found) {
        return std::any_of(ends.begin(), ends.end(), [&found](const LocalEnd& end) {
            return end.family == found.idiag_family &&
                   (end.family == AF_INET ? std::memcmp(found.id.idiag_src, end.address.data() + 12, 4) == 0
                                          : std::memcmp(found.id.idiag_src, end.address.data(), 16) == 0);
        });
    };
    ConnectionLookup lookup;
    const auto result = exchangeWithRetry(
        request.header, [&lookup] { lookup.heldByAnotherUser = false; },
        [&](const inet_diag_msg& found) {
            // A socket that no process holds (inode 0: one its process has
            // closed, or a TIME-WAIT entry) can answer nobody.
            if (found.idiag_inode == 0 || found.idiag_uid == ownUid || ntohs(found.id.idiag_sport) != port ||
                (connectedStates & (1u << found.idiag_state)) == 0 || !atEnd(found))
                return false;
            lookup.heldByAnotherUser = true;
            return true;
        });
    lookup.ran = result.outcome == Exchange::complete;
    return lookup;
}

// Where a symbolic link of /proc points; empty when it cannot be read.
std::string linkTarget(const std::string& path) {
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    return length > 0 && static_cast<std::size_t>(length) < sizeof target
               ? std::string(target, static_cast<std::size_t>(length))
               : std::string();
}

// The process holding the socket `inode` open, found among the descriptors
// of the processes this one may look into; 0 when none is found.
std::uint32_t processHoldingSocket(std::uint32_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr)
        return 0;
    std::uint32_t found = 0;
    while (const dirent* process = ::readdir(processes)) {
        const std::string name = process->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string descriptors = "/proc/" + name + "/fd";
        DIR* open = ::opendir(descriptors.c_str());
        if (open == nullptr)
            continue;
        while (const dirent* descriptor = ::readdir(open)) {
            if (descriptor->d_name[0] != '.' && linkTarget(descriptors + "/" + descriptor->d_name) == wanted) {
                found = static_cast<std::uint32_t>(std::stoul(name));
                break;
            }
        }
        ::closedir(open);
        if (found != 0)
            break;
    }
    ::closedir(processes);
    return found;
}

std::string userName(std::uint32_t uid) {
    passwd entry{};
    passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr)
        return result->pw_name;
    return "uid " + std::to_string(uid);
}

// Pages found the owner's while the owner's listeners were at every one of
// their addresses. While those same listeners stay, nobody else can have a
// socket there: a listener at an address and port keeps every other user from
// binding it (the kernel keeps a port's reuse group to one user, and picks no
// port a listener holds for an outgoing connection), so what connects there
// is accepted by the owner's listener; another user's connection there from
// before would have refused the page when it was found. The walk of every
// connection on the machine (a millisecond and more, longer the more sockets
// anyone holds) is then not made again for the page.
struct VouchedPage {
    std::vector<TcpAddress> targets;
    std::uint16_t port = 0;
    std::vector<std::uint64_t> listeners;
};
constexpr std::size_t vouchedPagesKept = 32;
std::mutex vouchedMutex;
std::vector<VouchedPage> vouchedPages;

bool isVouched(const std::vector<TcpAddress>& targets, std::uint16_t port, const std::vector<std::uint64_t>& listeners) {
    std::lock_guard<std::mutex> lock(vouchedMutex);
    return std::any_of(vouchedPages.begin(), vouchedPages.end(), [&](const VouchedPage& page) {
        return page.port == port && page.targets == targets && page.listeners == listeners;
    });
}

void rememberVouched(const std::vector<TcpAddress>& targets, std::uint16_t port, std::vector<std::uint64_t> listeners) {
    std::lock_guard<std::mutex> lock(vouchedMutex);
    const auto same = std::find_if(vouchedPages.begin(), vouchedPages.end(), [&](const VouchedPage& page) {
        return page.port == port && page.targets == targets;
    });
    if (same != vouchedPages.end())
        vouchedPages.erase(same);
    else if (vouchedPages.size() >= vouchedPagesKept)
        vouchedPages.erase(vouchedPages.begin());
    vouchedPages.push_back(VouchedPage{targets, port, std::move(listeners)});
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

PeerOwner systemPeerUserCheck(std::uintptr_t socketHandle) {
    // The peer's socket is the one whose local end is our remote end: one exact
    // sock_diag lookup by the connection's addresses gives its owner. A client
    // that connected from a dual-stack IPv6 socket is found in the IPv6 table
    // under the v4-mapped addresses.
    PeerOwner otherwise = PeerOwner::unknown;
    const auto ends = clientEnds(static_cast<int>(socketHandle), otherwise);
    if (!ends)
        return otherwise;
    auto lookup = findClientSocket(*ends, AF_INET);
    if (lookup.ran && !lookup.found)
        lookup = findClientSocket(*ends, AF_INET6);
    if (!lookup.ran)
        return PeerOwner::unknown;
    return lookup.found && isLiveSocketOfUser(*lookup.found, ::geteuid()) ? PeerOwner::ownUser : PeerOwner::otherUser;
}

PortHolder loopbackPortHolder(std::uint16_t port) {
    PortHolder holder;
    const ListenerLookup lookup = findListener(v4MappedAddress(127, 0, 0, 1), port);
    if (!lookup.ran)
        return holder;
    if (!lookup.uid) {
        holder.kind = PortHolderKind::nobody;
        return holder;
    }
    holder.processId = lookup.inode != 0 ? processHoldingSocket(lookup.inode) : 0;
    if (holder.processId != 0)
        holder.program = linkTarget("/proc/" + std::to_string(holder.processId) + "/exe");
    if (*lookup.uid != ::geteuid()) {
        holder.kind = PortHolderKind::otherUser;
        holder.user = userName(*lookup.uid);
    } else if (!holder.program.empty() && holder.program == linkTarget("/proc/self/exe")) {
        holder.kind = PortHolderKind::thisProgram;
    } else {
        holder.kind = PortHolderKind::otherProgram;
    }
    return holder;
}

PortOwner loopbackListenerOwner(const LoopbackPage& page) {
    const std::vector<TcpAddress> targets = pageTargets(page);
    if (page.port == 0 || targets.empty())
        return PortOwner::nobody;
    const std::uint32_t ownUid = ::geteuid();
    std::vector<std::uint64_t> listeners;
    for (const TcpAddress& target : targets) {
        const ListenerLookup lookup = findListener(target, page.port);
        if (!lookup.ran)
            return PortOwner::unknown;
        if (!lookup.uid)
            continue;
        if (*lookup.uid != ownUid)
            return PortOwner::otherUser;
        listeners.push_back(lookup.cookie);
    }
    const bool atEveryAddress = listeners.size() == targets.size();
    if (atEveryAddress && isVouched(targets, page.port, listeners))
        return PortOwner::ownUser;
    const ConnectionLookup connections = findConnectionOfAnotherUser(targets, page.port, ownUid);
    if (!connections.ran)
        return PortOwner::unknown;
    if (connections.heldByAnotherUser)
        return PortOwner::otherUser;
    if (listeners.empty())
        return PortOwner::nobody;
    if (atEveryAddress)
        rememberVouched(targets, page.port, std::move(listeners));
    return PortOwner::ownUser;
}

}  // namespace veltrix::platform
