// What is known about the connection whose request this thread is answering.
#pragma once

#include <cstdint>
#include <functional>

namespace veltrix {

struct ConnectionFacts {
    std::uintptr_t socket = 0;
    // The answer ends the connection; nothing after it on the socket is read.
    bool closeAfterAnswer = false;
    // The process at the other end runs as this service's user; looked up as
    // the connection is accepted.
    bool fromOwnUser = false;
    // The client asked to close the connection after this request's answer.
    bool closeRequested = false;
    // A header line of this request holds a control byte.
    bool controlBytesInHead = false;
    // The answer is a stream: what it writes leaves at once instead of when
    // the answer is complete.
    bool streamingAnswer = false;
    // Called when the request's handler starts.
    std::function<void()> answering;
};

// The connection served on this thread (each connection is served start to end
// by one thread), or nullptr outside of one.
ConnectionFacts* currentConnection();
void setCurrentConnection(ConnectionFacts* facts);

}  // namespace veltrix
