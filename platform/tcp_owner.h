// Finding the process at the other end of a loopback connection in the
// system's table of TCP connections, and who listens on a loopback port. The
// rules are kept free of system calls, so that they can be checked on every
// platform; Windows fills the rows from GetExtendedTcpTable, Linux the
// listeners from sock_diag.
#pragma once

#include "platform.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace veltrix::platform {

// An address in its IPv6 form: an IPv4 address as its v4-mapped address
// (::ffff:a.b.c.d), which is also how a dual-stack socket's table row shows it.
using TcpAddress = std::array<std::uint8_t, 16>;

struct TcpEnd {
    TcpAddress address{};
    std::uint16_t port = 0;  // host order
};

struct TcpRow {
    TcpEnd local;
    TcpEnd remote;
    bool established = false;
    std::uint32_t owningProcess = 0;
};

inline TcpAddress v4MappedAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// The process that owns the peer's end of the connection whose ends are `peer`
// and `service`: the row whose local end is the peer. Only a live connection
// counts: a row in any other state may be a closed socket whose port a process
// of another user holds next, and process 0 is the system's idle process, which
// no client is. 0 when there is no such row.
inline std::uint32_t connectionOwner(const std::vector<TcpRow>& rows, const TcpEnd& peer, const TcpEnd& service) {
    const auto same = [](const TcpEnd& left, const TcpEnd& right) {
        return left.port == right.port && left.address == right.address;
    };
    const auto match = std::find_if(rows.begin(), rows.end(), [&](const TcpRow& row) {
        return row.established && row.owningProcess != 0 && same(row.local, peer) && same(row.remote, service);
    });
    return match == rows.end() ? 0 : match->owningProcess;
}

// A listening socket as the system lists it: its local end and who holds it
// (a user id on Linux, a process id on Windows).
struct TcpListener {
    TcpEnd local;
    std::uint32_t holder = 0;
};

// Whether a client of the loopback interface (127.0.0.0/8, ::1) can reach a
// listener bound to `address`: one bound there itself, or to a wildcard
// (0.0.0.0, :: or ::ffff:0.0.0.0).
inline bool isReachableFromLoopback(const TcpAddress& address) {
    const bool v4Mapped = std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
                          address[10] == 0xff && address[11] == 0xff;
    if (v4Mapped)
        return address[12] == 127 || v4MappedAddress(0, 0, 0, 0) == address;
    TcpAddress ipv6Loopback{};
    ipv6Loopback[15] = 1;
    return address == TcpAddress{} || address == ipv6Loopback;
}

// Who listens on `port` where a loopback client can reach it; `isOwn(holder)`
// tells whether a holder runs as the service's user. A page is only the
// owner's when no other user can answer on its port by any address a browser
// may take for it (127.0.0.1 or ::1 for "localhost"), so a single listener of
// another user makes the port another user's.
template <typename IsOwn>
PortOwner listenerOwner(const std::vector<TcpListener>& listeners, std::uint16_t port, IsOwn isOwn) {
    bool listened = false;
    for (const TcpListener& listener : listeners) {
        if (listener.local.port != port || !isReachableFromLoopback(listener.local.address))
            continue;
        if (!isOwn(listener.holder))
            return PortOwner::otherUser;
        listened = true;
    }
    return listened ? PortOwner::ownUser : PortOwner::nobody;
}

}  // namespace veltrix::platform
