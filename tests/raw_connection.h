// A raw loopback connection, for requests and byte streams that no
// well-behaved client sends.
#pragma once

#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrix::test {

// The socket a client connects from: plain IPv4, or the dual-stack IPv6 one
// that Java's and .NET's HTTP clients open by default, connected to the
// v4-mapped ::ffff:127.0.0.1.
enum class ClientSocket { ipv4, dualStack };

struct RawConnection {
    int fd = -1;

    // `receiveBufferBytes` and `segmentBytes` (the largest segment the client
    // announces, by which the server's end also sizes its send buffer), when
    // positive, are set before connecting.
    explicit RawConnection(int port, int receiveTimeoutSeconds = 10, int receiveBufferBytes = 0,
                           ClientSocket kind = ClientSocket::ipv4, int segmentBytes = 0) {
        fd = ::socket(kind == ClientSocket::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBufferBytes > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
        if (segmentBytes > 0)
            ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segmentBytes, sizeof segmentBytes);
        if (kind == ClientSocket::ipv4) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        const timeval timeout{receiveTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawConnection() { ::close(fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected = false;

    // Sends until done or the peer stops reading; true when all went out.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The status line and headers of the answer; empty when the peer closes
    // the connection without one.
    std::string receiveHead() {
        std::string answer;
        char buffer[4096];
        for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos &&
                        (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
        return answer;
    }

    // Everything until the peer ends the stream. `closed` stays false when the
    // receive timeout came first.
    struct Received {
        std::string bytes;
        bool closed = false;
    };
    Received receiveUntilClosed() {
        Received received;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.bytes.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            received.closed = n == 0 || errno == ECONNRESET;
            return received;
        }
    }
};

// A socket listening on 127.0.0.1:`port`, with the socket option `reuse`
// (SO_REUSEADDR, SO_REUSEPORT, or 0 for none) set before it binds; -1 when it
// cannot be made.
inline int listenOnLoopback(int port, int reuse = 0, int backlog = 16) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    if (reuse != 0)
        ::setsockopt(fd, SOL_SOCKET, reuse, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The local port of a bound socket of either family; 0 when it cannot be told.
inline std::uint16_t boundPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

}  // namespace veltrix::test
