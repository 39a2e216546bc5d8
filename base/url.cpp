/*
 * Splits an address into scheme, host, port and path by searching for the delimiters between them.
 * parseUrl cuts off the scheme and the path and gives the middle to parseAuthority, which also
 * serves alone for text without a scheme. A piece that is refused empties the whole result, so
 * callers get no half-filled value. The work is done on views of the caller's text, but the result
 * holds copies and may outlive it.
 */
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
    // Empty passes because parseUrl hands over an empty path when nothing follows the authority.
    // '?' and '#' are not path characters, so a query or fragment fails here.
    return text.empty() || (text.front() == '/' && std::all_of(text.begin(), text.end(), isPathCharacter));
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), isAsciiDigit) ||
        (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint16_t port = 0;
    // Five digits can still exceed 16 bits: "65536" passes the check above, and from_chars reports
    // it as out of range.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return port;
}

bool isAddressCharacter(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "[" IPv6 address "]" at the start of the text: hexadecimal digits, colons
// and dots (an embedded IPv4 address), with at least two colons.
bool isBracketedAddress(std::string_view text) {
    if (text.empty() || text.front() != '[')
        return false;
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos)
        return false;
    // For "[::1]", `close` is 4, so this takes the 3 characters "::1".
    const std::string_view address = text.substr(1, close - 1);
    return std::count(address.begin(), address.end(), ':') >= 2 &&
           std::all_of(address.begin(), address.end(), isAddressCharacter);
}

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
    // An IPv6 literal keeps its brackets: it is compared as browsers write it.
    const std::size_t hostEnd = isBracketedAddress(text) ? text.find(']') + 1 : text.find(':');
    const std::string_view host = text.substr(0, hostEnd);
    if (host.empty() || (host.front() != '[' && !std::all_of(host.begin(), host.end(), isHostCharacter)))
        return std::nullopt;
    Authority authority{std::string(host), std::nullopt};
    // Without a ':' hostEnd is npos, and for a bare "[::1]" it equals the size, so both skip this
    // and leave the port unset. "localhost:" does enter and fails, since parsePort refuses empty
    // text.
    if (hostEnd < text.size()) {
        if (text[hostEnd] != ':')
            return std::nullopt;
        authority.port = parsePort(text.substr(hostEnd + 1));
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
    // Without a '/', find gives npos; min turns that into the length, so the substr for the path
    // yields empty text instead of throwing. For "localhost:80/a" it is 12, giving "localhost:80"
    // and "/a".
    const std::size_t pathStart = std::min(rest.find('/'), rest.size());
    auto authority = parseAuthority(rest.substr(0, pathStart));
    const std::string_view path = rest.substr(pathStart);
    if (!authority || !isPath(path))
        return std::nullopt;
    return Url{std::string(text.substr(0, separator)), std::move(*authority), std::string(path)};
}

}  // namespace veltrix
