// The owner of the other end of a loopback connection, as the kernel's socket
// diagnostics report it (Linux).
#pragma once

#include <cstdint>

namespace veltrix::platform {

// One socket as sock_diag describes it.
struct ReportedSocket {
    std::uint32_t uid = 0;
    // 0 when no process holds the socket any more: a time-wait entry (which
    // also reads as uid 0) or a socket its process has closed.
    std::uint32_t inode = 0;
    // The kernel's TCP state number (TCP_ESTABLISHED, TCP_TIME_WAIT, ...).
    std::uint8_t state = 0;
};

// Whether the reported peer socket belongs to a live client that runs as
// `ownUid` or as root. A socket that no process holds, or that is in no state
// a connected client socket can be in, tells nothing about its owner.
bool isLiveSocketOfUser(const ReportedSocket& socket, std::uint32_t ownUid);

}  // namespace veltrix::platform
