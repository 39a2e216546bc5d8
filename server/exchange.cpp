#include "exchange.h"

#include "text.h"

#include <algorithm>

namespace veltrix {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A token as RFC 9110 defines it: what a header name may be.
bool isTokenCharacter(char c) {
    switch (c) {
        case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
            return false;
        default:
            return c > 0x20 && c < 0x7f;
    }
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

bool isHeaderValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Most answers carry a handful of headers: one allocation for all of them.
constexpr std::size_t usualHeaderCount = 8;

// Calls `visit(name, value)` for each parameter of the query, undecoded,
// until it returns true.
template <typename Visit>
void forEachQueryParameter(std::string_view query, Visit visit) {
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        if (pair.empty())
            continue;
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        if (visit(name, value))
            return;
    }
}

}  // namespace

std::string decodePercentEscapes(std::string_view text, bool plusIsSpace) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            decoded += ' ';
        } else {
            decoded += c;
        }
    }
    return decoded;
}

const std::string* Request::header(std::string_view name) const {
    for (const Header& line : headers)
        if (equalsIgnoringCase(line.name, name))
            return &line.value;
    return nullptr;
}

const std::string& Request::headerValue(std::string_view name) const {
    static const std::string none;
    const std::string* value = header(name);
    return value != nullptr ? *value : none;
}

std::size_t Request::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [name](const Header& line) { return equalsIgnoringCase(line.name, name); }));
}

std::string Request::queryValue(std::string_view name) const {
    std::string found;
    forEachQueryParameter(query, [&](std::string_view key, std::string_view value) {
        if (decodePercentEscapes(key, true) != name)
            return false;
        found = decodePercentEscapes(value, true);
        return true;
    });
    return found;
}

bool Request::hasQueryValue(std::string_view name) const {
    bool found = false;
    forEachQueryParameter(query, [&](std::string_view key, std::string_view) {
        found = decodePercentEscapes(key, true) == name;
        return found;
    });
    return found;
}

void Answer::addHeader(std::string_view name, std::string_view value) {
    if (!isToken(name) || !isHeaderValue(value))
        return;
    if (headers.empty())
        headers.reserve(usualHeaderCount);
    headers.push_back(Header{std::string(name), std::string(value)});
}

bool Answer::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const Header& line) { return equalsIgnoringCase(line.name, name); });
}

void Answer::removeHeaders(std::string_view name) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [name](const Header& line) { return equalsIgnoringCase(line.name, name); }),
                  headers.end());
}

void Answer::setContent(std::string text, const char* contentType) {
    removeHeaders(contentTypeHeader);
    headers.push_back(Header{contentTypeHeader, contentType});
    body = std::move(text);
}

}  // namespace veltrix
