// A request's line and headers, read once as they arrive: the loop frames the
// request with it and the guard judges it, before any of a body is read.
#pragma once

#include "server_limits.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrix {

// How the head says its body is delimited.
enum class BodyFraming {
    // No body: no length, or a length of 0.
    none,
    // A body of `contentLength` bytes, within the server's limit.
    length,
    // A length that is repeated or not a plain number.
    badLength,
    // A transfer coding, or a method that carries a body (POST, PUT, PATCH,
    // PRI) without a length: a body without a declared length.
    noLength,
    // A declared length beyond the server's limit.
    tooLarge,
};

enum class HeadProblem {
    none,
    // No request line of a known method and version, a header line longer
    // than the library reads, or a head cut at the server's size limit.
    unreadable,
    // A request line too long for the library's parser.
    requestLineTooLong,
};

struct RequestHead {
    std::string method;
    std::string target;
    // The target's path, percent escapes decoded (as the library routes it),
    // and its query as sent.
    std::string path;
    std::string query;
    std::string version;
    // Each header line in order, its value with percent escapes decoded and
    // cut at an escaped NUL, as the library's lookup gives handlers the same
    // head.
    std::vector<std::pair<std::string, std::string>> headers;
    // What keeps the head from being read as a request at all.
    HeadProblem problem = HeadProblem::none;
    // A header line holds a control byte.
    bool controlBytes = false;
    BodyFraming framing = BodyFraming::none;
    bool escapedLength = false;
    std::size_t contentLength = 0;
    // The client waits for a 100 Continue before it sends the body.
    bool expectsContinue = false;
    // The client asked that the connection close after this answer
    // (Connection: close in any case, or HTTP/1.0 without keep-alive).
    bool closeRequested = false;

    // The first value of the header, as the library's lookup gives it; null
    // when the head has none.
    const std::string* header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

// Reads a whole head (request line to the empty line, `head` ending with
// it), or the start of a head cut at the size limit. Never throws for any
// bytes; what it cannot read it says in `problem`.
RequestHead readRequestHead(std::string_view head, const ServerLimits& limits);

// What the guard makes of a head.
struct HeadVerdict {
    // The whole answer of a refusal, status line to body; empty when the
    // request goes on. A refused request's body is never read, and its
    // connection closes after the answer.
    std::string refusal;
    // A last check that may wait (a lookup in the system's tables): it runs on
    // a worker once the body has arrived, before the handler, and gives a
    // refusal or nothing.
    std::function<std::string()> checkOnWorker;
};

using HeadGuard = std::function<HeadVerdict(const RequestHead& head)>;

}  // namespace veltrix
