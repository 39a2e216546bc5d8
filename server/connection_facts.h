// What is known about the connection whose request this thread is answering.
#pragma once

#include <cstdint>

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
    // Only the guard is asked, before any of the body is read: the answer is
    // kept only when it refuses.
    bool checkingHead = false;
    // The guard let the request through.
    bool guardPassed = false;
    // The client waits for a 100 Continue before it sends the body.
    bool expectsContinue = false;
};

// The connection whose request this thread is answering (set around each
// request, on the loop or on a worker), or nullptr outside of one.
ConnectionFacts* currentConnection();
void setCurrentConnection(ConnectionFacts* facts);

}  // namespace veltrix
