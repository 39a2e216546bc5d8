// The routes the server serves: a handler per method and exact path, each
// with where it runs.
#pragma once

#include "exchange.h"
#include "server_limits.h"

#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

struct Route {
    std::string method;
    std::string path;
    RunsOn runsOn = RunsOn::loop;
    RouteHandler handler;
};

// Gives an error answer without a body of its own (a 400, 413, 414 or 431
// of the reading, a handler's exception) the API's body, which may say the
// limit that refused it. Cannot fail.
using ErrorCompleter = void (*)(Answer& answer, const ServerLimits& limits);

class RouteTable {
public:
    explicit RouteTable(const ServerLimits& serverLimits) : limits(serverLimits) {}

    void add(Route route);
    // The route for a method and path: HEAD finds the GET route. Null when none.
    const Route* find(std::string_view method, std::string_view path) const;

    // The answer to a request that has arrived whole, by its route (null:
    // none): the handler's, 404 for a path without a route of its method,
    // 400 for a method that no route takes, and 500 with the error document
    // for a handler that throws. Runs on the loop or on a worker; never throws.
    void answer(const Route* route, const Request& request, Answer& answer) const;

    void completeErrorsWith(ErrorCompleter completer) { completeError = completer; }
    // An answer of `status` that ends its connection, completed with its body.
    Answer errorAnswer(int status) const;

private:
    const ServerLimits& limits;
    std::vector<Route> routes;
    ErrorCompleter completeError = nullptr;
};

}  // namespace veltrix
