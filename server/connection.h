// The HTTP server: one event loop for every connection, the library's parser
// and router for each request once it has arrived whole.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltrix {

// Handlers that may block (the state lock with its file writes, the call to
// the website, an event stream) run on workers; far above any real number of
// such requests at a time, a bound all the same.
inline constexpr std::size_t maximumWorkerThreads = 256;

struct ServerLoop;

// Workaround (cpp-httplib 0.11.4): the library gives each connection a thread
// for its whole life, keeps a connection alive after any answer (also after a
// refusal made before the body was read, so that what follows would be parsed
// as the next request), wakes every 10 ms in its keep-alive wait, and ends its
// accept loop at one accept() error. This server keeps the library's request
// parser and router (process_request), fed from memory once a request has
// arrived whole, and runs everything else on one event loop:
// - admission: connections are taken from the listen queue in batches; one
//   from a process of another user of the machine is refused as it is
//   accepted, with one read, one write of its 403 and a close: it takes no
//   place among the connections, no timer and no drain; one whose owner
//   cannot be looked up is turned away as unavailable (503), drained like any
//   refusal, since it may be the owner's;
// - a request must arrive whole, head and body, within a deadline, and its
//   head within a size; the guard (the pre-routing handler) sees the head
//   before any of a body is read;
// - a connection ends after an answer marked with closeConnectionAfterAnswer
//   (what the client still sends is drained for a moment), after the
//   keep-alive time idle, and on shutdown(): at once when it waits for or
//   reads a request; an answer begun and a stream (what it has queued, then its
//   last chunk) first go out, within a bound of under a second;
// - at the connection limit, the connection that has waited longest for its
//   next request is dropped for the new one; while none can be, no further
//   connection is accepted;
// - transient accept() errors are waited out.
class ApiServer : public httplib::Server {
public:
    ApiServer();
    ~ApiServer() override;

    // Accepts and serves connections on the bound listener until shutdown().
    // False when the listener failed for good.
    bool serve();
    bool isServing() const { return serving.load(); }

    // Ends serve() and every connection, within a bound of under a second;
    // safe from any thread, also before serve() has begun.
    void shutdown();

    // The whole answer (status line to body) that a connection of another user
    // gets; `preflight` when its request is an OPTIONS one.
    void answerOtherUsersWith(std::string (*answer)(bool preflight)) { otherUserAnswer = answer; }
    // The same, to a connection whose owner could not be looked up.
    void answerUnknownUsersWith(std::string (*answer)(bool preflight)) { unknownUserAnswer = answer; }

    // The guard that sees every request before routing, and before any of its
    // body is read. Hides the library's setter of the same name.
    ApiServer& set_pre_routing_handler(HandlerWithResponse handler);

    // The listening socket once bound; invalid before.
    socket_t listeningSocket() const { return svr_sock_; }

private:
    friend struct ServerLoop;

    // The library's parser and router over a request that has arrived whole.
    bool answerRequest(httplib::Stream& stream, bool lastRequest, bool& closedByClient);

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> serving{false};
    std::string (*otherUserAnswer)(bool preflight) = nullptr;
    std::string (*unknownUserAnswer)(bool preflight) = nullptr;
    HandlerWithResponse guard;
    // Guards `activeLoop`: shutdown() reaches the loop from another thread
    // while serve() creates and ends it.
    std::mutex loopMutex;
    ServerLoop* activeLoop = nullptr;
};

struct StreamSource;

// Makes the answer a stream with no thread of its own: the library writes its
// head (chunked for HTTP/1.1, for HTTP/1.0 without a length, ending with the
// connection), and the loop then sends what `source` gives. False, leaving
// the answer alone, for a request that runs on the loop (no wakeStream), and
// when the descriptors the system allows now leave no room for a stream.
bool answerWithStream(const httplib::Request& request, httplib::Response& response, const char* contentType,
                      std::shared_ptr<StreamSource> source);

// Ends the connection of the request being answered on this thread once the
// answer is out; nothing that follows on it is read as a request.
void closeConnectionAfterAnswer();

}  // namespace veltrix
