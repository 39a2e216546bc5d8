// What is known about the connection whose request this thread is answering.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace veltrix {

// What an answer that goes on after its handler has returned (an event
// stream) hands the loop each time the loop asks.
struct StreamParts {
    // Sent as it is (in a chunk of its own on HTTP/1.1); may be empty.
    std::string text;
    // The answer ends after `text`: its last chunk goes out and the connection closes.
    bool end = false;
    // The loop asks again at the latest after this long, woken or not; 0: only when woken.
    std::chrono::milliseconds askAgainWithin{0};
};

// The source of such an answer. The loop calls both on its own thread, so
// they must not block.
struct StreamSource {
    // Called once the head is out, after each wake, and when askAgainWithin has passed.
    std::function<StreamParts()> next;
    // Called once when the stream has ended, however it ended (also when it
    // never began: a HEAD request, a stop).
    std::function<void()> ended;
};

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
    // Makes the loop ask this connection's stream source for its next parts
    // soon. Any thread; never blocks; does nothing once the connection or the
    // loop is gone. Set for the requests that run on workers.
    std::function<void()> wakeStream;
    // Set by answerWithStream: the library's answer is the head alone, the
    // loop sends the rest.
    std::shared_ptr<StreamSource> streamSource;
    bool chunkedStream = false;
    // The server's count of open connections, for answerWithStream.
    const std::atomic<std::size_t>* openConnections = nullptr;
    // Only the guard is asked, before any of the body is read: the answer is
    // kept only when it refuses.
    bool checkingHead = false;
    // The guard let the request through.
    bool guardPassed = false;
    // The client waits for a 100 Continue before it sends the body.
    bool expectsContinue = false;
    // The request runs on the loop, where nothing may wait; its handler may
    // hand it to a worker instead (answerOnWorkerInstead).
    bool onLoop = false;
    bool movedToWorker = false;
};

// The connection whose request this thread is answering (set around each
// request, on the loop or on a worker), or nullptr outside of one.
ConnectionFacts* currentConnection();
void setCurrentConnection(ConnectionFacts* facts);

// Whether the handler now running may wait (for a lock, a file, the network):
// false on the loop.
bool handlerMayWait();
// Called by a handler on the loop that cannot answer without waiting: what it
// wrote is dropped and the whole request runs again on a worker, where it may
// wait. The handler returns at once after it.
void answerOnWorkerInstead();

}  // namespace veltrix
