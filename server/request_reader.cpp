#include "request_reader.h"

#include "text.h"

#include <boost/beast/http/error.hpp>

#include <array>
#include <cstring>
#include <string_view>

namespace veltrix {

namespace http = boost::beast::http;

namespace {

constexpr int badRequest = 400;
constexpr int targetTooLong = 414;
constexpr int headTooLarge = 431;

// The methods HTTP/1.1 defines; any other is refused, as strict parsers do.
constexpr std::array<std::string_view, 9> knownMethods{"GET",     "HEAD",  "POST",  "PUT",    "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool isKnownMethod(std::string_view method) {
    for (const std::string_view known : knownMethods)
        if (method == known)
            return true;
    return false;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The request target in its forms (RFC 9112 §3.2): origin (/path?query),
// absolute (http://authority/path?query), and asterisk for OPTIONS. The
// path is decoded for routing; the query stays as sent.
bool readTarget(Request& request) {
    std::string_view rest = request.target;
    if (request.method == "OPTIONS" && rest == "*") {
        request.path = "*";
        return true;
    }
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (!startsWithIgnoringCase(rest, scheme))
            continue;
        rest.remove_prefix(scheme.size());
        const std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
        request.authority = std::string(rest.substr(0, authorityEnd));
        rest.remove_prefix(authorityEnd);
        if (request.authority.empty())
            return false;
        if (rest.empty() || rest.front() == '?') {
            request.path = "/";
            if (!rest.empty())
                request.query = std::string(rest.substr(1));
            return true;
        }
        break;
    }
    if (rest.empty() || rest.front() != '/')
        return false;
    const std::size_t question = rest.find('?');
    request.path = decodePercentEscapes(rest.substr(0, question), false);
    if (question != std::string_view::npos)
        request.query = std::string(rest.substr(question + 1));
    return true;
}

bool isPlainNumber(const std::string& value) {
    if (value.empty() || value.size() > 18)
        return false;
    for (const char c : value)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool carriesBody(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

RequestReader::RequestReader(const ServerLimits& serverLimits) : limits(serverLimits) {}

void RequestReader::start() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits.requestHeadBytes));
    // The body's length is judged with the head (BodyFraming::tooLarge), and a
    // body is read only when the head has passed.
    parser->body_limit(boost::none);
    request = Request{};
    refusal = 0;
    headBytes = 0;
    lines = 0;
    lineLength = 0;
    lineStart = true;
    searched = 0;
}

RequestReader::Step RequestReader::refuse(int status) {
    refusal = status;
    return Step::refused;
}

// Lines the parser has taken, whole, checked against their limits; a line
// that begins with a space or tab continues the one before (obs-fold), which
// RFC 9112 §5.2 lets a server refuse and strict parsers do.
bool RequestReader::withinLimits(const char* taken, std::size_t size) {
    headBytes += size;
    const char* end = taken + size;
    for (const char* at = taken; at < end;) {
        if (lineStart && lines > 0 && (*at == ' ' || *at == '\t')) {
            refusal = badRequest;
            return false;
        }
        lineStart = false;
        const auto* lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* next = lineEnd != nullptr ? lineEnd + 1 : end;
        lineLength += static_cast<std::size_t>(next - at);
        at = next;
        if (lineEnd == nullptr)
            break;
        const bool requestLine = lines == 0;
        if (lineLength > (requestLine ? limits.requestLineBytes : limits.headerLineBytes)) {
            refusal = requestLine ? targetTooLong : headTooLarge;
            return false;
        }
        ++lines;
        lineLength = 0;
        lineStart = true;
    }
    // The request line and the empty line that ends the head are no headers.
    if (lines > limits.headerCount + 2) {
        refusal = headTooLarge;
        return false;
    }
    return true;
}

// A line not yet whole that is already longer than its limit is refused
// without waiting for its end.
bool RequestReader::partialLineWithinLimit(const boost::beast::flat_buffer& input) const {
    const std::size_t limit = (lines == 0 ? limits.requestLineBytes : limits.headerLineBytes) - lineLength;
    if (input.size() < limit)
        return true;
    return std::memchr(input.data().data(), '\n', limit) != nullptr;
}

// Workaround (Boost 1.81): once a head has come in pieces, Beast's parser
// waits for CRLF CRLF before it reads on, so a head whose lines end in bare
// line feeds would wait for the request time; RFC 9112 §2.2 lets a server
// refuse one, and strict parsers do.
bool RequestReader::hasBareLineFeed(const boost::beast::flat_buffer& input) {
    const auto* data = static_cast<const char*>(input.data().data());
    const std::size_t size = input.size();
    for (std::size_t at = searched; at < size;) {
        const auto* found = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
        if (found == nullptr)
            break;
        // What the parser took ends with a line feed, so one at the front
        // ends an empty line of its own.
        if (found == data || found[-1] != '\r')
            return true;
        at = static_cast<std::size_t>(found - data) + 1;
    }
    searched = size;
    return false;
}

RequestReader::Step RequestReader::readHead(boost::beast::flat_buffer& input) {
    // Empty lines before the request line are skipped (RFC 9112 §2.2).
    if (lines == 0 && !parser->got_some()) {
        while (input.size() >= 2 && std::memcmp(input.data().data(), "\r\n", 2) == 0)
            input.consume(2);
        if (input.size() == 0 || (input.size() == 1 && *static_cast<const char*>(input.data().data()) == '\r'))
            return Step::needMore;
    }
    boost::beast::error_code error;
    const std::size_t used = parser->put(input.data(), error);
    if (used > 0) {
        const bool within = withinLimits(static_cast<const char*>(input.data().data()), used);
        input.consume(used);
        searched = searched > used ? searched - used : 0;
        if (!within)
            return Step::refused;
    }
    if (error == http::error::need_more) {
        if (headBytes + input.size() > limits.requestHeadBytes)
            return refuse(headTooLarge);
        if (!partialLineWithinLimit(input))
            return refuse(lines == 0 ? targetTooLong : headTooLarge);
        if (hasBareLineFeed(input))
            return refuse(badRequest);
        return Step::needMore;
    }
    if (error)
        return refuse(error == http::error::header_limit ? headTooLarge : badRequest);
    if (!parser->is_header_done())
        return Step::needMore;
    return finishHead();
}

// The head as the program's own request, and what the parser leaves to the
// server: the method, Host, the target's form and the body's framing.
RequestReader::Step RequestReader::finishHead() {
    // The parser's own limit counts what it has not taken yet; the head's
    // whole size is counted here.
    if (headBytes > limits.requestHeadBytes)
        return refuse(headTooLarge);
    const auto& message = parser->get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = static_cast<int>(message.version());
    request.headers.reserve(lines - 2);
    for (const auto& field : message)
        request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    if (!isKnownMethod(request.method))
        return refuse(badRequest);
    // RFC 9112 §3.2: an HTTP/1.1 request has exactly one Host.
    const std::size_t hosts = request.headerCount(hostHeader);
    if (hosts > 1 || (hosts == 0 && request.version == 11))
        return refuse(badRequest);
    if (!readTarget(request))
        return refuse(badRequest);

    const std::size_t lengths = request.headerCount(contentLengthHeader);
    const std::string* length = request.header(contentLengthHeader);
    if (lengths > 1 || (length != nullptr && !isPlainNumber(*length)))
        return refuse(badRequest);
    if (request.header(transferEncodingHeader) != nullptr || (length == nullptr && carriesBody(request.method))) {
        request.framing = BodyFraming::noLength;
    } else if (length != nullptr) {
        request.contentLength = static_cast<std::size_t>(std::stoull(*length));
        request.framing = request.contentLength > limits.requestBodyBytes ? BodyFraming::tooLarge
                          : request.contentLength > 0                     ? BodyFraming::length
                                                                          : BodyFraming::none;
    }
    // RFC 9110 §10.1.1: an HTTP/1.0 client's expectation is ignored.
    if (const std::string* expect = request.header("Expect"))
        request.expectsContinue = request.version == 11 && equalsIgnoringCase(*expect, "100-continue");
    request.keepAlive = parser->keep_alive();
    return Step::headRead;
}

RequestReader::Step RequestReader::readBody(boost::beast::flat_buffer& input) {
    while (!parser->is_done()) {
        if (input.size() == 0)
            return Step::needMore;
        boost::beast::error_code error;
        const std::size_t used = parser->put(input.data(), error);
        input.consume(used);
        if (error == http::error::need_more)
            return Step::needMore;
        if (error)
            return refuse(badRequest);
    }
    return Step::bodyRead;
}

Request RequestReader::takeRequest() {
    request.body = std::move(parser->get().body());
    return std::move(request);
}

}  // namespace veltrix
