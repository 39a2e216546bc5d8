// A request as handlers and the guard see it, and the answer they give: the
// server's own types, whatever reads and writes HTTP beneath them.
#pragma once

#include "stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

inline constexpr char hostHeader[] = "Host";
inline constexpr char originHeader[] = "Origin";
inline constexpr char connectionHeader[] = "Connection";
inline constexpr char keepAliveHeader[] = "Keep-Alive";
inline constexpr char contentTypeHeader[] = "Content-Type";
inline constexpr char contentLengthHeader[] = "Content-Length";
inline constexpr char contentEncodingHeader[] = "Content-Encoding";
inline constexpr char transferEncodingHeader[] = "Transfer-Encoding";
inline constexpr char allowHeader[] = "Allow";
inline constexpr char cacheControlHeader[] = "Cache-Control";

struct Header {
    std::string name;
    std::string value;
};

// How a request's head says its body is delimited.
enum class BodyFraming {
    // No body: no length, or a length of 0.
    none,
    // A body of `contentLength` bytes, within the server's limit.
    length,
    // A transfer coding, or a method that carries a body (POST, PUT, PATCH)
    // without a length: a body without a declared length.
    noLength,
    // A declared length beyond the server's limit.
    tooLarge,
};

// What admission knows of the client.
struct Peer {
    std::string address;
    std::uint16_t port = 0;
};

struct Request {
    // As sent: the method, the target, and the target's query.
    std::string method;
    std::string target;
    std::string query;
    // The target's path, percent escapes decoded; for the absolute form
    // (http://host/path), its path, and `authority` its host and port.
    std::string path;
    std::string authority;
    // 10 or 11.
    int version = 11;
    // Every header line in order, names and values as sent (values without
    // the spaces around them).
    std::vector<Header> headers;
    std::string body;
    Peer peer;

    BodyFraming framing = BodyFraming::none;
    std::size_t contentLength = 0;
    // The client waits for a 100 Continue before it sends the body.
    bool expectsContinue = false;
    // The connection may carry another request after this one: HTTP/1.1
    // without Connection: close, HTTP/1.0 with Connection: keep-alive.
    bool keepAlive = true;

    // Whether the handler runs on the server's loop, where nothing may wait;
    // a handler there that would have to wait sets Answer::runOnWorker.
    bool onLoop = false;
    // Lets a handler on a worker answer with a stream (answerWithStream);
    // empty on the loop.
    StreamOffer streamOffer;

    // The first value of the header (names compare without regard to case);
    // null when the head has none.
    const std::string* header(std::string_view name) const;
    // The same, or the empty text.
    const std::string& headerValue(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
    // The first value of a query parameter, its escapes (and '+') decoded; the
    // empty text when there is none.
    std::string queryValue(std::string_view name) const;
    bool hasQueryValue(std::string_view name) const;
};

struct Answer {
    int status = 200;
    // Written in the order of their names, without regard to case, and in the
    // order added among equal names.
    std::vector<Header> headers;
    std::string body;
    // An answer that goes on after the handler has returned: its head is
    // written, then the loop sends what the source gives.
    OpenStream stream;
    // The connection ends once the answer is out; nothing that follows on it
    // is read as a request.
    bool closeAfter = false;
    // Set by a handler on the loop that cannot answer without waiting: the
    // answer is dropped and the request runs again on a worker.
    bool runOnWorker = false;

    // Adds a header; skips one whose name is not a token or whose value holds
    // a line break or a NUL, as no header line may. Cannot fail.
    void addHeader(std::string_view name, std::string_view value);
    bool hasHeader(std::string_view name) const;
    void removeHeaders(std::string_view name);
    // Sets the body and its type, in place of any type set before. Cannot fail.
    void setContent(std::string text, const char* contentType);
};

// Where a route's handler runs: on the loop (it never waits; it may hand its
// request to a worker with Answer::runOnWorker), or on a worker.
enum class RunsOn { loop, worker };

using RouteHandler = std::function<void(const Request& request, Answer& answer)>;

// Percent escapes decoded; `plusIsSpace` for a query's values. An escape
// that is not two hexadecimal digits stays as it is. Cannot fail.
std::string decodePercentEscapes(std::string_view text, bool plusIsSpace);

}  // namespace veltrix
