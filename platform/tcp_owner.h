// Finding the process at the other end of a loopback connection in the
// system's table of TCP connections, and who may have served a page of a
// loopback address. The rules are kept free of system calls, so that they can
// be checked on every platform; Windows fills the rows from GetExtendedTcpTable.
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

// What a row's state says of its socket: an established connection; one
// still opening or half-closed (SYN-SENT, SYN-RECEIVED, FIN-WAIT-1/2,
// CLOSE-WAIT, CLOSING, LAST-ACK), on which the process that holds it may
// still send or receive; or no connection (listening, closed, TIME-WAIT).
enum class RowState { none, established, openingOrClosing };

struct TcpRow {
    TcpEnd local;
    TcpEnd remote;
    RowState state = RowState::none;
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
        return row.state == RowState::established && row.owningProcess != 0 && same(row.local, peer) && same(row.remote, service);
    });
    return match == rows.end() ? 0 : match->owningProcess;
}

// Whether a socket listening on the IPv6 wildcard address (::) also takes
// IPv4 connections; Windows' tables do not tell.
enum class WildcardFamilies { ipv4AndIpv6, ipv6Only, notKnown };

// A listening socket as the system lists it: its local end and who holds it
// (a user id on Linux, a process id on Windows).
struct TcpListener {
    TcpEnd local;
    std::uint32_t holder = 0;
    WildcardFamilies wildcard = WildcardFamilies::notKnown;
};

inline TcpAddress ipv6LoopbackAddress() {
    TcpAddress address{};
    address[15] = 1;
    return address;
}

enum class Reach { no, yes, perhaps };

// Whether a browser that connects to `target` (a v4-mapped 127/8 address or
// ::1) on the listener's port reaches this listener: one bound to the target
// itself or to its family's wildcard. A :: listener takes IPv4 only when it is
// not IPv6-only; where that is not known, it perhaps does.
inline Reach reachOf(const TcpListener& listener, const TcpAddress& target) {
    const TcpAddress& bound = listener.local.address;
    if (bound == target)
        return Reach::yes;
    const bool targetIsIpv6 = target == ipv6LoopbackAddress();
    if (!targetIsIpv6 && bound == v4MappedAddress(0, 0, 0, 0))
        return Reach::yes;
    if (bound != TcpAddress{})
        return Reach::no;
    if (targetIsIpv6)
        return Reach::yes;
    switch (listener.wildcard) {
        case WildcardFamilies::ipv4AndIpv6:
            return Reach::yes;
        case WildcardFamilies::ipv6Only:
            return Reach::no;
        case WildcardFamilies::notKnown:
            break;
    }
    return Reach::perhaps;
}

// The addresses a browser may have connected to for a page of `page`.
inline std::vector<TcpAddress> pageTargets(const LoopbackPage& page) {
    std::vector<TcpAddress> targets;
    if (page.ipv4) {
        const auto& a = *page.ipv4;
        targets.push_back(v4MappedAddress(a[0], a[1], a[2], a[3]));
    }
    if (page.ipv6)
        targets.push_back(ipv6LoopbackAddress());
    return targets;
}

// Who may have served a page of `page`, from the whole table of the system's
// listeners (Windows lists them all; it cannot be asked for the one listener
// a connection would reach). A page is the owner's only when a listener of
// the owner could have served it and no listener of anyone else could have:
// the owner's listener on another address vouches for nothing, and one
// listener of another user that a browser may reach for the page's host makes
// it that user's page. `isOwn(holder)` tells whether a holder runs as the
// service's user; it is asked about the listeners of the page's port only,
// and about no more of them than maximumListenersOnAPort.
template <typename IsOwn>
PortOwner listenerOwner(const std::vector<TcpListener>& listeners, const LoopbackPage& page, IsOwn isOwn) {
    const std::vector<TcpAddress> targets = pageTargets(page);
    std::size_t onPort = 0;
    bool vouched = false;
    for (const TcpListener& listener : listeners) {
        if (listener.local.port != page.port)
            continue;
        if (++onPort > maximumListenersOnAPort)
            return PortOwner::crowded;
        Reach reach = Reach::no;
        for (const TcpAddress& target : targets) {
            const Reach toTarget = reachOf(listener, target);
            if (toTarget == Reach::yes || (toTarget == Reach::perhaps && reach == Reach::no))
                reach = toTarget;
        }
        if (reach == Reach::no)
            continue;
        if (!isOwn(listener.holder))
            return PortOwner::otherUser;
        vouched = vouched || reach == Reach::yes;
    }
    return vouched ? PortOwner::ownUser : PortOwner::nobody;
}

// Whether anyone but the owner holds a connection whose local end is where a
// browser reached a page of `page`: the server's end of a connection that the
// browser keeps alive answers it, and takes its requests, whoever listens
// there now (a listener closed after serving the page leaves the connection,
// and a dev server bound with SO_REUSEADDR starts beside it). Only the local
// end counts: the owner's browser connects to the page from a port of its
// own, and another user's client that connects to the owner's server holds
// nothing at the page's address. Process 0, the idle process, holds no
// socket: the system names it for rows in TIME-WAIT. `isOwn(holder)` is asked
// once per holder, however many connections it holds: another user who
// connects to the owner's server again and again adds rows, not questions.
template <typename IsOwn>
bool connectionOfAnotherUser(const std::vector<TcpRow>& connections, const LoopbackPage& page, IsOwn isOwn) {
    const std::vector<TcpAddress> targets = pageTargets(page);
    std::vector<std::uint32_t> ownHolders;
    for (const TcpRow& row : connections) {
        if (row.state == RowState::none || row.owningProcess == 0 || row.local.port != page.port ||
            std::find(targets.begin(), targets.end(), row.local.address) == targets.end())
            continue;
        if (std::find(ownHolders.begin(), ownHolders.end(), row.owningProcess) != ownHolders.end())
            continue;
        if (!isOwn(row.owningProcess))
            return true;
        ownHolders.push_back(row.owningProcess);
    }
    return false;
}

// Who may serve a page of `page`, from the system's listeners and
// connections: listenerOwner's answer, unless another user holds a
// connection at the page's address, which makes it that user's page.
template <typename IsOwn>
PortOwner pageOwner(const std::vector<TcpListener>& listeners, const std::vector<TcpRow>& connections,
                    const LoopbackPage& page, IsOwn isOwn) {
    const PortOwner byListeners = listenerOwner(listeners, page, isOwn);
    if (byListeners == PortOwner::otherUser || byListeners == PortOwner::crowded)
        return byListeners;
    return connectionOfAnotherUser(connections, page, isOwn) ? PortOwner::otherUser : byListeners;
}

}  // namespace veltrix::platform
