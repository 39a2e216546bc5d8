#include "request_head.h"

#include "text.h"

#include <httplib.h>

#include <array>

namespace veltrix {

namespace {

constexpr std::string_view lineEnd = "\r\n";
// A request line longer than this, with its line end, gets 414, and one of a
// method or version the HTTP library does not know 400, as when its parser
// read the heads (cpp-httplib 0.11.4, CPPHTTPLIB_REQUEST_URI_MAX_LENGTH).
constexpr std::size_t longestRequestLine = 8192;
// A header line longer than this, with its line end, gets 400, as when the
// library's parser read the heads (CPPHTTPLIB_HEADER_MAX_LENGTH).
constexpr std::size_t longestHeaderLine = 8192;
constexpr std::array<std::string_view, 10> knownMethods{"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                        "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpaceOrTab(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpaceOrTab(text.back()))
        text.remove_suffix(1);
    return text;
}

// Calls `part` with each non-empty piece of `text` between `separator`s,
// trimmed, and returns how many there were: the library's splitting.
template <typename Part>
std::size_t forEachPart(std::string_view text, char separator, Part part) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(separator, at);
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view piece = trimmed(text.substr(at, end - at));
        if (!piece.empty())
            part(count++, piece);
        at = end + 1;
    }
    return count;
}

bool readRequestLine(std::string_view line, RequestHead& head) {
    if (line.find('\n') != std::string_view::npos || line.find('\0') != std::string_view::npos)
        return false;
    std::string_view target;
    const std::size_t parts = forEachPart(line, ' ', [&](std::size_t index, std::string_view piece) {
        if (index == 0)
            head.method = std::string(piece);
        else if (index == 1)
            target = piece;
        else if (index == 2)
            head.version = std::string(piece);
    });
    if (parts != 3)
        return false;
    bool known = false;
    for (const std::string_view method : knownMethods)
        known = known || head.method == method;
    if (!known || (head.version != "HTTP/1.1" && head.version != "HTTP/1.0"))
        return false;
    head.target = std::string(target);
    const std::size_t pieces = forEachPart(target, '?', [&](std::size_t index, std::string_view piece) {
        if (index == 0)
            head.path = httplib::detail::decode_url(std::string(piece), false);
        else if (index == 1)
            head.query = std::string(piece);
    });
    return pieces <= 2;
}

// A header line as the library takes it: the name up to the colon, the value
// without the spaces around it and percent escapes decoded; a line without a
// colon or without a value is skipped.
void readHeaderLine(std::string_view line, RequestHead& head) {
    head.controlBytes = head.controlBytes || hasControlByte(line);
    while (!line.empty() && isSpaceOrTab(line.back()))
        line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && isSpaceOrTab(value.front()))
        value.remove_prefix(1);
    if (value.empty())
        return;
    // A length is digits as sent: one the library would read only once
    // decoded is no plain number.
    const std::string_view name = line.substr(0, colon);
    if (equalsIgnoringCase(name, "Content-Length") && value.find('%') != std::string_view::npos)
        head.escapedLength = true;
    std::string decoded = httplib::detail::decode_url(std::string(value), false);
    // Workaround (cpp-httplib 0.11.4): its header lookup gives a value as a C
    // string, up to an escaped NUL (%00); handlers see no more of it, and
    // neither do the rules here. A Host or Origin so cut is refused.
    if (const std::size_t nul = decoded.find('\0'); nul != std::string::npos) {
        head.controlBytes = head.controlBytes || equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Origin");
        decoded.resize(nul);
    }
    head.headers.emplace_back(std::string(name), std::move(decoded));
}

bool isPlainNumber(const std::string& value) {
    if (value.empty() || value.size() > 18)
        return false;
    for (const char c : value)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Connection options are tokens without regard to case.
bool hasCloseOption(const std::string& value) {
    bool close = false;
    forEachPart(value, ',', [&](std::size_t, std::string_view token) {
        close = close || equalsIgnoringCase(token, "close");
    });
    return close;
}

void frameBody(RequestHead& head, const ServerLimits& limits) {
    const std::size_t lengths = head.headerCount("Content-Length");
    const std::string* length = head.header("Content-Length");
    const bool bodyWithoutLengthRead = head.method == "POST" || head.method == "PUT" || head.method == "PATCH" ||
                                       head.method == "PRI";
    if (lengths > 1 || head.escapedLength || (length != nullptr && !isPlainNumber(*length))) {
        head.framing = BodyFraming::badLength;
    } else if (head.header("Transfer-Encoding") != nullptr || (length == nullptr && bodyWithoutLengthRead)) {
        head.framing = BodyFraming::noLength;
    } else if (length != nullptr) {
        head.contentLength = std::stoull(*length);
        head.framing = head.contentLength > limits.requestBodyBytes ? BodyFraming::tooLarge
                       : head.contentLength > 0                     ? BodyFraming::length
                                                                    : BodyFraming::none;
    }
}

}  // namespace

const std::string* RequestHead::header(std::string_view name) const {
    for (const auto& [headerName, value] : headers)
        if (equalsIgnoringCase(headerName, name))
            return &value;
    return nullptr;
}

std::size_t RequestHead::headerCount(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& line : headers)
        count += equalsIgnoringCase(line.first, name) ? 1 : 0;
    return count;
}

RequestHead readRequestHead(std::string_view text, const ServerLimits& limits) {
    RequestHead head;
    std::size_t lineStart = 0;
    bool requestLine = true;
    while (lineStart < text.size()) {
        std::size_t end = text.find(lineEnd, lineStart);
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = text.substr(lineStart, end - lineStart);
        lineStart = end + lineEnd.size();
        if (requestLine) {
            requestLine = false;
            if (line.size() + lineEnd.size() > longestRequestLine) {
                head.problem = HeadProblem::requestLineTooLong;
                return head;
            }
            if (!readRequestLine(line, head)) {
                head.problem = HeadProblem::unreadable;
                return head;
            }
            continue;
        }
        if (line.size() + lineEnd.size() > longestHeaderLine) {
            head.problem = HeadProblem::unreadable;
            return head;
        }
        if (!line.empty())
            readHeaderLine(line, head);
    }
    if (requestLine)
        head.problem = HeadProblem::unreadable;
    frameBody(head, limits);
    if (const std::string* expect = head.header("Expect"))
        head.expectsContinue = equalsIgnoringCase(*expect, "100-continue");
    const std::string* connection = head.header("Connection");
    head.closeRequested = (connection != nullptr && hasCloseOption(*connection)) ||
                          (head.version == "HTTP/1.0" &&
                           (connection == nullptr || !equalsIgnoringCase(*connection, "keep-alive")));
    return head;
}

}  // namespace veltrix
