#include "url.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace veltrix {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlphanumeric(char c) { return isAsciiLetter(c) || isAsciiDigit(c); }

bool isSchemeCharacter(char c) { return isAsciiAlphanumeric(c) || c == '+' || c == '-' || c == '.'; }
bool isHostCharacter(char c) { return isAsciiAlphanumeric(c) || c == '-' || c == '.'; }

// RFC 3986 pchar and '/', without the quote character; '%' passes undecoded.
bool isPathCharacter(char c) { return isAsciiAlphanumeric(c) || (c != '\0' && std::strchr("-._~%!$&()*+,;=:@/", c)); }

bool isScheme(std::string_view text) {
    return !text.empty() && isAsciiLetter(text.front()) && std::all_of(text.begin(), text.end(), isSchemeCharacter);
}

bool isPath(std::string_view text) {
    return text.empty() || (text.front() == '/' && std::all_of(text.begin(), text.end(), isPathCharacter));
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), isAsciiDigit))
        return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return port;
}

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter))
        return std::nullopt;
    Authority authority{std::string(host), std::nullopt};
    if (colon != std::string_view::npos) {
        authority.port = parsePort(text.substr(colon + 1));
        if (!authority.port)
            return std::nullopt;
    }
    return authority;
}

std::optional<Url> parseUrl(std::string_view text) {
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos || !isScheme(text.substr(0, separator)))
        return std::nullopt;
    const std::string_view rest = text.substr(separator + 3);
    const std::size_t pathStart = std::min(rest.find('/'), rest.size());
    auto authority = parseAuthority(rest.substr(0, pathStart));
    const std::string_view path = rest.substr(pathStart);
    if (!authority || !isPath(path))
        return std::nullopt;
    return Url{std::string(text.substr(0, separator)), std::move(*authority), std::string(path)};
}

}  // namespace veltrix
