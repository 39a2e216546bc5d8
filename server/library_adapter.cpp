#include "library_adapter.h"

#include "platform.h"
#include "request_facts.h"
#include "stream.h"

namespace veltrix {

namespace {

constexpr char connectionHeader[] = "Connection";
constexpr char keepAliveHeader[] = "Keep-Alive";
constexpr char contentTypeHeader[] = "Content-Type";
constexpr char contentLengthHeader[] = "Content-Length";
constexpr char transferEncodingHeader[] = "Transfer-Encoding";

// The request as the library would have parsed it, from the one reading of
// its head, with its body.
httplib::Request requestOf(const RequestHead& head, std::string body) {
    httplib::Request request;
    request.method = head.method;
    request.version = head.version;
    request.target = head.target;
    request.path = head.path;
    if (!head.query.empty())
        httplib::detail::parse_query_text(head.query, request.params);
    for (const auto& [name, value] : head.headers)
        request.headers.emplace(name, value);
    request.body = std::move(body);
    return request;
}

// The methods the library routes; it refuses the others it reads (CONNECT,
// TRACE, PRI) as unreadable (400), and a path without a route of its method
// is not found (404).
bool routesMethod(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" || method == "DELETE" ||
           method == "OPTIONS" || method == "PATCH";
}

// A stream that a handler opened before it threw: it never begins.
void dropStream(RequestFacts* facts) {
    if (facts == nullptr || !facts->streamSource)
        return;
    facts->streamSource->ended();
    facts->streamSource.reset();
    if (facts->openStreams != nullptr)
        --*facts->openStreams;
}

}  // namespace

// Workaround (cpp-httplib 0.11.4): the library's server gives its bound
// socket only to a class of its own, and never closes it.
struct LibraryAdapter::Library : httplib::Server {
    socket_t listening() const { return svr_sock_; }
    void forgetListener() { svr_sock_ = INVALID_SOCKET; }
};

LibraryAdapter::LibraryAdapter(const ServerLimits& limits) : library(std::make_unique<Library>()) {
    keepAliveValue = "timeout=" +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveTime).count()) +
                     ", max=" + std::to_string(limits.requestsPerConnection);
    // Workaround (cpp-httplib 0.11.4): its default socket options also set
    // SO_REUSEPORT (SO_REUSEADDR on Windows), which would let a second copy of
    // the service take the same port.
    library->set_socket_options([](socket_t socket) { platform::useExclusiveAddress(socket); });
}

LibraryAdapter::~LibraryAdapter() {
    const socket_t listening = library->listening();
    if (listening != INVALID_SOCKET)
        platform::closeConnection(static_cast<std::uintptr_t>(listening));
}

int LibraryAdapter::bind(const char* host, int port) {
    const int boundPort = port == 0 ? library->bind_to_any_port(host) : (library->bind_to_port(host, port) ? port : -1);
    // Workaround (cpp-httplib 0.11.4): it listens with a queue of 5 connections
    // (CPPHTTPLIB_LISTEN_BACKLOG): clients that connect together overflow it
    // and wait a second for the retransmission.
    if (boundPort > 0)
        platform::lengthenListenQueue(static_cast<std::uintptr_t>(library->listening()));
    return boundPort;
}

std::uintptr_t LibraryAdapter::listener() const {
    return static_cast<std::uintptr_t>(library->listening());
}

void LibraryAdapter::handOverListener() {
    library->forgetListener();
}

void LibraryAdapter::addRoute(Route route) {
    routes.push_back(std::move(route));
}

const Route* LibraryAdapter::findRoute(std::string_view method, std::string_view path) const {
    const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    for (const Route& route : routes)
        if (route.path == path && route.method == wanted)
            return &route;
    return nullptr;
}

void LibraryAdapter::completeErrorAnswersWith(bool (*complete)(httplib::Response& response)) {
    completeErrorAnswer = complete;
}

bool LibraryAdapter::answer(const Route* route, const RequestHead& head, std::string body, bool lastRequest,
                            LibraryAnswer& answer) const {
    const httplib::Request request = requestOf(head, std::move(body));
    httplib::Response response;
    RequestFacts* facts = currentRequest();
    if (route != nullptr) {
        // A handler that throws (no memory) gets the API's 500; the loop and
        // the worker go on.
        try {
            route->handler(request, response);
        } catch (...) {
            dropStream(facts);
            response = httplib::Response();
            response.status = 500;
        }
    } else {
        response.status = routesMethod(head.method) ? 404 : 400;
    }
    if (facts != nullptr && facts->movedToWorker)
        return false;
    answer = writeAnswer(head, response, lastRequest);
    return true;
}

// What the library adds to an answer and how it writes it: every error
// answer closes its connection and gets the API's body; a kept connection
// says for how long; a body says its type and length, a stream that it comes
// in chunks; the headers in the order of their names.
LibraryAnswer LibraryAdapter::writeAnswer(const RequestHead& head, httplib::Response& response,
                                          bool lastRequest) const {
    if (response.status == -1)
        response.status = 200;
    bool closes = lastRequest || head.closeRequested;
    if (response.status >= 400) {
        closes = true;
        closeConnectionAfterAnswer();
        if (completeErrorAnswer != nullptr)
            completeErrorAnswer(response);
    }
    response.headers.erase(connectionHeader);
    if (closes)
        response.headers.emplace(connectionHeader, "close");
    else
        response.headers.emplace(keepAliveHeader, keepAliveValue);
    const bool provided = static_cast<bool>(response.content_provider_);
    if ((!response.body.empty() || provided) && !response.has_header(contentTypeHeader))
        response.headers.emplace(contentTypeHeader, "text/plain");
    if (provided) {
        if (response.is_chunked_content_provider_)
            response.headers.emplace(transferEncodingHeader, "chunked");
    } else if (!response.has_header(contentLengthHeader)) {
        response.headers.emplace(contentLengthHeader, std::to_string(response.body.size()));
    }
    LibraryAnswer answer;
    std::string& output = answer.output;
    output.reserve(256 + response.body.size());
    output += "HTTP/1.1 ";
    output += std::to_string(response.status);
    output += ' ';
    output += reasonPhrase(response.status);
    output += "\r\n";
    for (const auto& [name, value] : response.headers) {
        output += name;
        output += ": ";
        output += value;
        output += "\r\n";
    }
    output += "\r\n";
    if (head.method != "HEAD" && !provided)
        output += response.body;
    const RequestFacts* facts = currentRequest();
    answer.keepsConnection = !closes && (facts == nullptr || !facts->closeAfterAnswer);
    return answer;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "Internal Server Error";
    }
}

}  // namespace veltrix
