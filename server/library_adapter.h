// The HTTP library behind one adapter: its request and answer types for the
// handlers, made from the server's one reading of a request's head and
// written the way the library writes them, and its listening socket. Nothing
// else in the server names the library's server.
#pragma once

#include "request_head.h"
#include "server_limits.h"

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

// Where a route's handler runs: on the loop (it never waits; it may hand its
// request to a worker with answerOnWorkerInstead), or on a worker.
enum class RunsOn { loop, worker };

using RouteHandler = std::function<void(const httplib::Request& request, httplib::Response& response)>;

struct Route {
    std::string method;
    std::string path;
    RunsOn runsOn = RunsOn::loop;
    RouteHandler handler;
};

// One request's answer.
struct LibraryAnswer {
    // The whole answer, status line to body (the head alone for a stream).
    std::string output;
    // The connection may carry the next request: neither the client nor the
    // answer asked to close.
    bool keepsConnection = false;
};

// The reason phrase the library writes for a status.
const char* reasonPhrase(int status);

class LibraryAdapter {
public:
    // What the library says of the keep-alive in its answers follows `limits`.
    explicit LibraryAdapter(const ServerLimits& limits);
    ~LibraryAdapter();
    LibraryAdapter(const LibraryAdapter&) = delete;
    LibraryAdapter& operator=(const LibraryAdapter&) = delete;

    // Binds a listening socket (port 0: any free port) that no second program
    // can share, with the system's longest listen queue. The bound port, or -1.
    int bind(const char* host, int port);
    // The bound socket; invalid before bind() and once handed over.
    std::uintptr_t listener() const;
    // The caller now owns the socket and closes it.
    void handOverListener();

    void addRoute(Route route);
    // The route for a method and path: HEAD finds the GET route. Null when none.
    const Route* findRoute(std::string_view method, std::string_view path) const;

    // Gives an error answer without a body (404, a handler's exception) the
    // API's body: true when it set one.
    void completeErrorAnswersWith(bool (*complete)(httplib::Response& response));

    // Answers a request that has arrived whole, its head read as `head` and
    // its route found for it (null: none), with the facts of the current
    // request set on this thread: the library's request made from the head,
    // the route's handler, and the answer written as the library writes it
    // (404 for no route, 500 for a handler that throws). False, with nothing written, only when a handler on the loop
    // hands the request to a worker. Runs on the loop or on a worker.
    bool answer(const Route* route, const RequestHead& head, std::string body, bool lastRequest,
                LibraryAnswer& answer) const;

private:
    LibraryAnswer writeAnswer(const RequestHead& head, httplib::Response& response, bool lastRequest) const;

    struct Library;
    std::string keepAliveValue;
    std::unique_ptr<Library> library;
    std::vector<Route> routes;
    bool (*completeErrorAnswer)(httplib::Response& response) = nullptr;
};

}  // namespace veltrix
