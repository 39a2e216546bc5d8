#include "library_adapter.h"

#include "platform.h"
#include "request_facts.h"
#include "text.h"

#include <algorithm>
#include <cstring>

namespace veltrix {

namespace {

constexpr char connectionHeader[] = "Connection";
constexpr char keepAliveHeader[] = "Keep-Alive";
constexpr char acceptRangesHeader[] = "Accept-Ranges";
constexpr char acceptEncodingHeader[] = "Accept-Encoding";
constexpr char expectHeader[] = "Expect";
constexpr char rangeHeader[] = "Range";

// A request that has arrived whole, as the library's parser reads it, and its
// answer gathered for the loop to send.
class BufferedStream final : public httplib::Stream {
public:
    BufferedStream(const std::string& requestBytes, const Endpoints& endpoints, std::uintptr_t socketHandle)
        : request(requestBytes), ends(endpoints), handle(socketHandle) {}

    bool is_readable() const override { return at < request.size(); }
    bool is_writable() const override { return true; }

    ssize_t read(char* destination, size_t size) override {
        const std::size_t count = std::min(size, request.size() - at);
        // The library's line reader asks for one byte at a time.
        if (count == 1)
            *destination = request[at];
        else
            std::memcpy(destination, request.data() + at, count);
        at += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* data, size_t size) override {
        output.append(data, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = ends.peerIp;
        port = ends.peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = ends.localIp;
        port = ends.localPort;
    }
    socket_t socket() const override { return static_cast<socket_t>(handle); }

    // What follows the part read so far: the body, once the head is parsed.
    std::string rest() const { return request.substr(at); }

    std::string output;

private:
    const std::string& request;
    std::size_t at = 0;
    const Endpoints& ends;
    const std::uintptr_t handle;
};

// Removes the Range header lines from the request's head.
// Workaround (cpp-httplib 0.11.4): the library parses Range with a regular
// expression before any handler runs (416 for what it cannot read) and applies
// the ranges to every answer, refusals included; this API serves no ranges.
void dropRangeLines(std::string& bytes) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return;
    std::string kept;
    kept.reserve(bytes.size());
    std::size_t at = 0;
    while (at < headEnd + 2) {
        const std::size_t next = bytes.find("\r\n", at) + 2;
        const std::string_view line(bytes.data() + at, next - at);
        const bool isRange = line.size() > sizeof rangeHeader && line[sizeof rangeHeader - 1] == ':' &&
                             equalsIgnoringCase(line.substr(0, sizeof rangeHeader - 1), rangeHeader);
        if (at == 0 || !isRange)
            kept.append(line);
        at = next;
    }
    kept.append(bytes, headEnd + 2, std::string::npos);
    bytes.swap(kept);
}

// The headers the library adds that this API does not send.
void removeLibraryHeaders(httplib::Response& response) {
    // Workaround (cpp-httplib 0.11.4): it offers byte ranges on HEAD answers,
    // though this API serves none.
    response.headers.erase(acceptRangesHeader);
    const auto connection = response.headers.find(connectionHeader);
    if (connection == response.headers.end() || !equalsIgnoringCase(connection->second, "close"))
        return;
    // Workaround (cpp-httplib 0.11.4): it adds Keep-Alive to every answer whose
    // request did not ask to close, also beside the Connection: close of an
    // error answer; and its own Connection: close beside the error handler's.
    response.headers.erase(keepAliveHeader);
    response.headers.erase(connectionHeader);
    response.headers.emplace(connectionHeader, "close");
}

}  // namespace

// Workaround (cpp-httplib 0.11.4): the library's parser and router over one
// request (process_request) is reachable only from a class of its own, and
// it never closes its listening socket.
struct LibraryAdapter::Library : httplib::Server {
    using httplib::Server::process_request;
    socket_t listening() const { return svr_sock_; }
    void forgetListener() { svr_sock_ = INVALID_SOCKET; }
};

LibraryAdapter::LibraryAdapter(const ServerLimits& limits) : library(std::make_unique<Library>()) {
    // The library parses and answers from memory and never waits on a socket;
    // it writes these two into every kept-alive answer.
    library->set_keep_alive_max_count(limits.requestsPerConnection);
    const auto keepAliveSeconds = std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveTime).count();
    library->set_keep_alive_timeout(keepAliveSeconds);
    keepAliveValue =
        "timeout=" + std::to_string(keepAliveSeconds) + ", max=" + std::to_string(limits.requestsPerConnection);
    // Workaround (cpp-httplib 0.11.4): its default socket options also set
    // SO_REUSEPORT (SO_REUSEADDR on Windows), which would let a second copy of
    // the service take the same port.
    library->set_socket_options([](socket_t socket) { platform::useExclusiveAddress(socket); });
    // Routes are found here, once, by their exact path: the library's router
    // tries a regular expression for every route.
    library->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const Route* route = findRoute(request.method, request.path);
        if (route == nullptr)
            return httplib::Server::HandlerResponse::Unhandled;
        route->handler(request, response);
        return httplib::Server::HandlerResponse::Handled;
    });
    // Every error answer ends its connection: bytes behind a refused request
    // (its unread body, pipelined requests) are never read as a request.
    library->set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& response) {
            response.set_header(connectionHeader, "close");
            closeConnectionAfterAnswer();
            // Handled has the library set the length of the body given here.
            return completeErrorAnswer != nullptr && completeErrorAnswer(response)
                       ? httplib::Server::HandlerResponse::Handled
                       : httplib::Server::HandlerResponse::Unhandled;
        }));
    // Runs once the library has added its own headers, just before the answer is written.
    library->set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& response) { removeLibraryHeaders(response); });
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

LibraryAnswer LibraryAdapter::answer(std::string& bytes, const RequestHead& head, const Endpoints& endpoints,
                                     std::uintptr_t socket, bool lastRequest) const {
    if (head.header(rangeHeader) != nullptr)
        dropRangeLines(bytes);
    BufferedStream stream(bytes, endpoints, socket);
    // Called once the head is parsed, before the body and the handler.
    const auto setUp = [&stream, &head](httplib::Request& request) {
        // Workaround (cpp-httplib 0.11.4): it compresses every text or JSON
        // answer whose request accepts br or gzip, without Vary:
        // Accept-Encoding, and with brotli at its slowest setting (milliseconds
        // for a few hundred bytes). Answers here go over loopback uncompressed.
        request.headers.erase(acceptEncodingHeader);
        // The loop has sent the 100 Continue the client waited for; the
        // library must not send one of its own.
        request.headers.erase(expectHeader);
        // Workaround (cpp-httplib 0.11.4): it knows only the exact "close", and
        // says so in the answer only for it.
        if (head.closeRequested) {
            request.headers.erase(connectionHeader);
            request.headers.emplace(connectionHeader, "close");
        }
        // The body has arrived with the head; a route found before routing
        // gets it here, since the library reads one only for its own routes.
        if (head.framing == BodyFraming::length)
            request.body = stream.rest();
    };
    // Workaround (cpp-httplib 0.11.4): it ends an HTTP/1.0 connection whose
    // request asks to keep it in another case than "Keep-Alive", while its
    // answer says Keep-Alive; whether the connection goes on is the head's.
    bool closedByLibrary = false;
    const bool written = library->process_request(stream, lastRequest, closedByLibrary, setUp);
    LibraryAnswer answer;
    answer.output = std::move(stream.output);
    const RequestFacts* facts = currentRequest();
    answer.keepsConnection =
        written && !head.closeRequested && !lastRequest && (facts == nullptr || !facts->closeAfterAnswer);
    return answer;
}

bool LibraryAdapter::answerFromHead(const RequestHead& head, const Route& route, bool lastRequest,
                                    LibraryAnswer& answer) const {
    httplib::Request request;
    request.method = head.method;
    request.version = head.version;
    request.target = head.target;
    request.path = head.path;
    if (!head.query.empty())
        httplib::detail::parse_query_text(head.query, request.params);
    for (const auto& [name, value] : head.headers)
        request.headers.emplace(name, value);
    httplib::Response response;
    // A handler that throws (no memory) is run again by the library, which
    // answers 500; the loop goes on either way.
    try {
        route.handler(request, response);
    } catch (...) {
        return false;
    }
    const RequestFacts* facts = currentRequest();
    if (response.status == -1)
        response.status = 200;
    const char* reason = response.status == 200 ? "OK" : response.status == 204 ? "No Content" : nullptr;
    if ((facts != nullptr && (facts->movedToWorker || facts->closeAfterAnswer)) || reason == nullptr ||
        response.content_provider_ || response.content_length_ > 0)
        return false;
    // What the library adds to every answer, in its order of names.
    const bool keepsConnection = !lastRequest && !head.closeRequested;
    if (keepsConnection)
        response.headers.emplace(keepAliveHeader, keepAliveValue);
    else
        response.headers.emplace(connectionHeader, "close");
    if (!response.body.empty() && !response.has_header("Content-Type"))
        response.headers.emplace("Content-Type", "text/plain");
    if (!response.has_header("Content-Length"))
        response.headers.emplace("Content-Length", std::to_string(response.body.size()));
    std::string& output = answer.output;
    output.reserve(256 + response.body.size());
    output += "HTTP/1.1 ";
    output += std::to_string(response.status);
    output += ' ';
    output += reason;
    output += "\r\n";
    for (const auto& [name, value] : response.headers) {
        output += name;
        output += ": ";
        output += value;
        output += "\r\n";
    }
    output += "\r\n";
    if (head.method != "HEAD")
        output += response.body;
    answer.keepsConnection = keepsConnection;
    return true;
}

}  // namespace veltrix
