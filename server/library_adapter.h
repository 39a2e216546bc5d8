// The HTTP library behind one adapter: its parser, router and writer of
// answers, fed from memory once a request has arrived whole. Nothing else in
// the server names the library's server.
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

// Where a route's handler runs: on the loop, or on a worker. A handler on the
// loop never waits and changes nothing, so that an answer the adapter does not
// write from the head alone can be made by running it again through the
// library; it may hand its request to a worker (answerOnWorkerInstead).
enum class RunsOn { loop, worker };

using RouteHandler = std::function<void(const httplib::Request& request, httplib::Response& response)>;

struct Route {
    std::string method;
    std::string path;
    RunsOn runsOn = RunsOn::loop;
    RouteHandler handler;
};

// The two ends of a connection, as the library gives them to handlers.
struct Endpoints {
    std::string peerIp;
    int peerPort = 0;
    std::string localIp;
    int localPort = 0;
};

// What the library made of one request.
struct LibraryAnswer {
    // The whole answer, status line to body (the head alone for a stream).
    std::string output;
    // The connection may carry the next request: the answer was written, and
    // neither the client nor the library asked to close.
    bool keepsConnection = false;
};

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

    // Gives an error answer that the library made itself without a body (its
    // 400, 404, 414, 500) the API's body: true when it set one.
    void completeErrorAnswersWith(bool (*complete)(httplib::Response& response));

    // Parses, routes and answers a request that has arrived whole (`bytes`,
    // its head read as `head`), with the facts of the current request set on
    // this thread. Runs on the loop or on a worker; touches no socket.
    LibraryAnswer answer(std::string& bytes, const RequestHead& head, const Endpoints& endpoints,
                         std::uintptr_t socket, bool lastRequest) const;

    // Answers a request without a body on a route that runs on the loop from
    // its head alone, and writes the answer itself, the way the library
    // writes it: a document or nothing, 200 or 204. False, with nothing
    // written, when the answer is anything else (an error, a stream) or the
    // handler moved the request to a worker; the library answers it then.
    bool answerFromHead(const RequestHead& head, const Route& route, bool lastRequest, LibraryAnswer& answer) const;

private:
    struct Library;
    std::string keepAliveValue;
    std::unique_ptr<Library> library;
    std::vector<Route> routes;
    bool (*completeErrorAnswer)(httplib::Response& response) = nullptr;
};

}  // namespace veltrix
