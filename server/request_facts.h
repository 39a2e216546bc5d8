// What a handler knows of, and may ask of, the connection whose request this
// thread is answering.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace veltrix {

struct StreamSource;

struct RequestFacts {
    // The answer ends the connection; nothing after it on the socket is read.
    bool closeAfterAnswer = false;
    // The request runs on the loop, where nothing may wait; its handler may
    // hand it to a worker instead (answerOnWorkerInstead).
    bool onLoop = false;
    bool movedToWorker = false;
    // Makes the loop ask this connection's stream source for its next parts
    // soon. Any thread; never blocks; does nothing once the connection or the
    // loop is gone. Set for the requests that run on workers.
    std::function<void()> wakeStream;
    // Set by answerWithStream: the answer written is the head alone, the loop
    // sends the rest. The stream holds one of the server's stream places.
    std::shared_ptr<StreamSource> streamSource;
    bool chunkedStream = false;
    // The server's count of open streams and its limit, and its count of open
    // connections with the descriptors it keeps free, for answerWithStream.
    std::atomic<std::size_t>* openStreams = nullptr;
    std::size_t streamLimit = 0;
    const std::atomic<std::size_t>* openConnections = nullptr;
    std::size_t reservedDescriptors = 0;
};

// The request this thread is answering (set around each request, on the loop
// or on a worker), or nullptr outside of one.
RequestFacts* currentRequest();
void setCurrentRequest(RequestFacts* facts);

// Whether the handler now running may wait (for a lock, a file, the network):
// false on the loop.
bool handlerMayWait();
// Called by a handler on the loop that cannot answer without waiting: what it
// wrote is dropped and the whole request runs again on a worker, where it may
// wait. The handler returns at once after it.
void answerOnWorkerInstead();

// Ends the connection of the request being answered on this thread once the
// answer is out; nothing that follows on it is read as a request.
void closeConnectionAfterAnswer();

}  // namespace veltrix
