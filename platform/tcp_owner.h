// Finding the process at the other end of a loopback connection in the
// system's table of TCP connections. The rule is kept free of system calls, so
// that it can be checked on every platform; Windows fills the rows from
// GetExtendedTcpTable.
#pragma once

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

}  // namespace veltrix::platform
