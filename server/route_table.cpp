#include "route_table.h"

namespace veltrix {

namespace {

constexpr int notFound = 404;
constexpr int badRequest = 400;
constexpr int handlerFailed = 500;

// The methods routes are made for; the others (CONNECT, TRACE) are refused as
// requests this server does not read, and a path without a route of its
// method is not found.
bool isRoutedMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" || method == "DELETE" ||
           method == "OPTIONS" || method == "PATCH";
}

}  // namespace

void RouteTable::add(Route route) {
    routes.push_back(std::move(route));
}

const Route* RouteTable::find(std::string_view method, std::string_view path) const {
    const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    for (const Route& route : routes)
        if (route.path == path && route.method == wanted)
            return &route;
    return nullptr;
}

Answer RouteTable::errorAnswer(int status) const {
    Answer answer;
    answer.status = status;
    answer.closeAfter = true;
    if (completeError != nullptr)
        completeError(answer, limits);
    return answer;
}

void RouteTable::answer(const Route* route, const Request& request, Answer& answer) const {
    if (route == nullptr) {
        answer.status = isRoutedMethod(request.method) ? notFound : badRequest;
        if (answer.status == badRequest)
            answer = errorAnswer(badRequest);
        return;
    }
    // A handler that throws (no memory) gets the API's 500, and a stream it
    // opened ends with the answer it had; the loop and the worker go on.
    try {
        route->handler(request, answer);
    } catch (...) {
        answer = errorAnswer(handlerFailed);
    }
}

}  // namespace veltrix
