// The guard in front of the route table: whose page is asking, for which host,
// and whether the request is framed the way this API reads requests.
#pragma once

#include "platform.h"
#include "server.h"

#include <string>

namespace veltrix {

enum class OriginKind {
    // The maker's website or an integrator's origin, exactly.
    listed,
    // A page on this machine: http or https, 127.0.0.1 (any 127/8 address),
    // localhost or [::1].
    loopback,
    // Anything else, and anything unparsable.
    foreign,
};

// An Origin value, parsed once into what it names.
struct PageOrigin {
    OriginKind kind = OriginKind::foreign;
    // For a loopback origin, where the browser reached it: its address or
    // addresses, and its port (the scheme's default when it names none).
    platform::LoopbackPage page;
};

// What kind of page an Origin value names (parsed by parseOrigin). Never throws.
PageOrigin classifyOrigin(const std::string& origin);

enum class OriginAllowance { allowed, refused, unknown };

// Whether the API serves a page of this origin: a listed one always; a
// loopback one only while the listeners that could have served it, at its
// address and port, are this service user's (another user's page on a
// loopback address runs in the owner's browser all the same); `unknown` when
// that cannot be looked up now. For a loopback page this looks in the
// system's tables, which another user can make slow: never on the loop.
// Never throws.
OriginAllowance originAllowance(const PageOrigin& page);

// A Host value that names this service: a loopback name in any case, with no
// port or `listeningPort` (parsed by parseAuthority). False for anything
// unparsable; never throws.
bool isAllowedHost(const std::string& host, int listeningPort);

// Judges a request's head, read and framed by the server, before routing and
// before any of its body is read. Refuses one whose body comes without a
// declared length (411), in a content coding (415), too large (413) or with
// a method that takes none (400); a HEAD request for the sign-in callback
// (405); a request for a host name or from a web origin that the service
// does not serve (403). Whose a loopback page is is looked up last, off the
// loop (HeadVerdict::checkOffTheLoop). Every refusal ends its connection.
// Cannot fail: a refusal is its answer.
HeadVerdict judgeRequestHead(const Request& head, int listeningPort, const ServerLimits& limits);

}  // namespace veltrix
