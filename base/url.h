// Addresses as the service reads them: website base URLs, the origins of web
// pages and the Host of a request, all in one strict grammar. It is a subset of
// RFC 3986 that holds every address the service accepts:
//
//   url       = scheme "://" authority [ path ]
//   authority = host [ ":" port ]
//   scheme    = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
//   host      = 1*( ALPHA / DIGIT / "-" / "." ) / "[" ipv6 "]"
//   ipv6      = 1*( HEXDIG / ":" / "." ), with at least two ":"
//   port      = "0" / %x31-39 *4DIGIT, at most 65535 (no leading zero: one
//               spelling per port, the one browsers write)
//   path      = "/" *( ALPHA / DIGIT / "-._~%!$&()*+,;=:@/" )
//
// So there is no user part, no query, no fragment and no quote character; an
// IPv6 literal keeps its brackets in `host`. Nothing is decoded or folded to lower case: callers
// compare the parts byte for byte, or fold them where a rule says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

struct Authority {
    std::string host;
    std::optional<std::uint16_t> port;
};

struct Url {
    std::string scheme;
    Authority authority;
    std::string path;  // empty, or beginning with '/'
};

// Nothing when the text does not follow the grammar above.
std::optional<Authority> parseAuthority(std::string_view text);
std::optional<Url> parseUrl(std::string_view text);

}  // namespace veltrix
