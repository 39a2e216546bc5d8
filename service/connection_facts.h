// What is known about the connection whose request this thread is answering.
#pragma once

#include <cstdint>
#include <optional>

namespace veltrix {

struct ConnectionFacts {
    std::uintptr_t socket = 0;
    // The answer ends the connection; nothing after it on the socket is read.
    bool closeAfterAnswer = false;
    // Whether the process at the other end runs as this service's user; looked
    // up once, at the connection's first request.
    std::optional<bool> fromOwnUser;
};

// The connection served on this thread (each connection is served start to end
// by one thread), or nullptr outside of one.
ConnectionFacts* currentConnection();
void setCurrentConnection(ConnectionFacts* facts);

}  // namespace veltrix
