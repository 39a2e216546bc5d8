// The HTTP server with the service's own accept loop and connection loop.
#pragma once

#include "platform.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace veltrix {

// Far above any real number of local clients; a bound all the same, so that a
// flood of connections cannot make threads without limit. Each open connection
// holds one worker.
inline constexpr std::size_t maximumWorkerThreads = 256;

// Workaround (cpp-httplib 0.11.4): the library keeps a connection alive after
// any answer, also after a refusal made before the body was read, so what
// follows on the socket would be parsed as the next request; its keep-alive
// wait wakes every 10 ms, and one accept() error ends its accept loop. This
// server keeps the library's request parser and router (process_request) and
// its settings, and runs its own loops:
// - a connection ends after an answer marked with closeConnectionAfterAnswer,
//   after the keep-alive time idle, and at once on shutdown();
// - a request must arrive whole, head and body, within a deadline, and its
//   head within a size; writes wait for the client within the write timeout;
// - transient accept() errors are waited out;
// - at the connection limit, the connection that has waited longest for its
//   next request is dropped for the new one;
// - a connection from a process of another user of the machine is refused as
//   it is accepted: it takes no worker and no place among the connections; one
//   whose owner cannot be looked up is turned away the same way, as unavailable.
class ApiServer : public httplib::Server {
public:
    ApiServer();
    ~ApiServer() override;

    // Accepts and serves connections on the bound listener until shutdown().
    // False when the listener failed for good.
    bool serve();
    bool isServing() const { return serving.load(); }

    // Ends serve() and every connection's wait; safe before serve() has begun.
    void shutdown();

    // The whole answer (status line to body) that a connection of another user
    // gets; `preflight` when its request is an OPTIONS one.
    void answerOtherUsersWith(std::string (*answer)(bool preflight)) { otherUserAnswer = answer; }
    // The same, to a connection whose owner could not be looked up.
    void answerUnknownUsersWith(std::string (*answer)(bool preflight)) { unknownUserAnswer = answer; }

    // The listening socket once bound; invalid before.
    socket_t listeningSocket() const { return svr_sock_; }

private:
    // An open connection, for the choice of which one to drop at the limit.
    struct Tracked {
        socket_t socket;
        // Waiting for its next request or reading it, not answering one.
        bool waiting = true;
        bool dropped = false;
        std::chrono::steady_clock::time_point waitingSince = std::chrono::steady_clock::now();
        // A new connection may take its place.
        bool mayBeDropped() const { return waiting && !dropped; }
    };

    // A refused connection whose answer is out: what the client still sends is
    // dropped until it closes or the deadline passes.
    struct Lingering {
        socket_t socket;
        std::chrono::steady_clock::time_point deadline;
        std::size_t discarded = 0;
    };

    void serveConnection(socket_t socket, std::list<Tracked>::iterator tracked);
    std::list<Tracked>::iterator admit(socket_t socket);
    void setWaiting(std::list<Tracked>::iterator tracked, bool waiting);
    bool waitForRoom();
    void refuseOtherUser(socket_t socket, std::string (*answer)(bool preflight));
    void linger(socket_t socket);
    void drainLingering();

    platform::Waker waker;
    std::atomic<bool> serving{false};
    std::size_t connectionLimit;
    std::size_t lingeringLimit;
    std::mutex trackedMutex;
    std::list<Tracked> tracked;
    std::condition_variable roomChanged;
    std::string (*otherUserAnswer)(bool preflight) = nullptr;
    std::string (*unknownUserAnswer)(bool preflight) = nullptr;
    // Refused connections, handed from the accept loop to the one thread that drains them.
    std::mutex lingeringMutex;
    std::condition_variable lingeringAdded;
    std::vector<Lingering> newlyLingering;
    std::atomic<std::size_t> lingeringCount{0};
};

// Ends the connection of the request being answered on this thread once the
// answer is out; nothing that follows on it is read as a request.
void closeConnectionAfterAnswer();

// The request on this thread is whole and its handler runs: from now on its
// connection is no longer one to drop for a new one.
void startAnswering();

}  // namespace veltrix
