// The HTTP server: one event loop for every connection, a session per
// connection in named phases, one reading of each request's head, a route
// table that says where each handler runs, and workers for the handlers that
// wait.
#pragma once

#include "exchange.h"
#include "route_table.h"
#include "server_limits.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veltrix {

struct ServerLoop;
struct Listener;

// What the guard makes of a request's head.
struct HeadVerdict {
    // The answer of a refusal. A refused request's body is never read, and
    // its connection closes after the answer.
    std::optional<Answer> refusal;
    // A last check that may wait (a lookup in the system's tables): it runs
    // off the loop, before a 100 Continue is sent and before any of the body
    // is read, and gives a refusal or nothing.
    std::function<std::optional<Answer>()> checkOffTheLoop;
};

using HeadGuard = std::function<HeadVerdict(const Request& head)>;

// What it does:
// - admission: connections are taken from the listen queue in batches; one
//   from a process of another user of the machine is refused as it is
//   accepted, with one read, one write of its 403 and a close: it takes no
//   place among the connections, no timer and no drain; one whose owner
//   cannot be looked up is turned away as unavailable (503), drained like any
//   refusal, since it may be the owner's;
// - a request's head is read once, framed as RFC 9112 frames it and judged
//   by the guard before any of its body is read; a request arrives whole
//   within the request time, its head within its limits;
// - a connection ends after a refusal or an error answer (what the client
//   still sends is drained for a moment), after the keep-alive time idle, and
//   on shutdown(): at once when it waits for or reads a request; an answer
//   begun and a stream (what it has queued, then its last chunk) first go out,
//   within a bound of under a second;
// - at the connection limit, the connection that has waited longest for its
//   next request is dropped for the new one; while none can be, no further
//   connection is accepted;
// - transient accept() errors are waited out.
class ApiServer {
public:
    explicit ApiServer(const ServerLimits& limits = ServerLimits{});
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Binds the listener (port 0: any free port) so that no second program can
    // share it, with the system's longest listen queue; the bound port, or -1.
    int bind(const char* host, int port);
    // Serves on a listening socket bound already (one the user's service
    // manager holds): the server owns this descriptor from now on and closes
    // it at the end, which leaves the socket itself listening wherever else it
    // is held. False when it cannot be taken.
    bool adopt(std::uintptr_t listeningSocket);

    // Accepts and serves connections on the bound listener until shutdown().
    // False when the listener failed for good.
    bool serve();
    bool isServing() const { return serving.load(); }

    // Ends serve() and every connection, within a bound of under a second;
    // safe from any thread, also before serve() has begun.
    void shutdown();

    // The answer that a connection of another user gets, whatever it asks;
    // `preflight` when its request is an OPTIONS one. It closes the connection.
    void answerOtherUsersWith(Answer (*answer)(bool preflight)) { otherUserAnswer = answer; }
    // The same, to a connection whose owner could not be looked up.
    void answerUnknownUsersWith(Answer (*answer)(bool preflight)) { unknownUserAnswer = answer; }
    // Judges every request's head before routing and before any of its body is read.
    void guardWith(HeadGuard judge) { guard = std::move(judge); }
    // Gives error answers without a body of their own (a request that cannot
    // be read, a handler's exception) a body.
    void completeErrorAnswersWith(ErrorCompleter complete) { routes.completeErrorsWith(complete); }
    // Adds a route: its method, exact path, and where its handler runs.
    void route(const char* method, const char* path, RunsOn runsOn, RouteHandler handler);

    const ServerLimits& limits() const { return serverLimits; }

private:
    friend struct ServerLoop;

    const ServerLimits serverLimits;
    RouteTable routes;
    HeadGuard guard;
    Answer (*otherUserAnswer)(bool preflight) = nullptr;
    Answer (*unknownUserAnswer)(bool preflight) = nullptr;
    // The loop's context and the bound listener, made by bind().
    std::unique_ptr<Listener> listener;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> serving{false};
    // Guards `activeLoop`: shutdown() reaches the loop from another thread
    // while serve() creates and ends it.
    std::mutex loopMutex;
    ServerLoop* activeLoop = nullptr;
};

}  // namespace veltrix
