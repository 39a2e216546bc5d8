// What every answer of the local API has in common: cross-origin headers, the
// preflight, JSON bodies, and refusing requests from pages it does not serve.
#pragma once

#include "platform.h"

#include <httplib.h>
#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrix {

inline constexpr char jsonContentType[] = "application/json";

// Bodies of this API are a few hundred bytes; larger ones are refused (413).
inline constexpr std::size_t maximumRequestBodyBytes = 1024 * 1024;
inline constexpr char htmlContentType[] = "text/html";

// Adds the cross-origin headers for the request's Origin. Cannot fail: a value
// the library finds invalid is skipped by its header setter, the rest is added.
void applyCorsHeaders(const httplib::Request& request, httplib::Response& response);

// 204 with the cross-origin headers and no body. Cannot fail.
void handlePreflight(const httplib::Request& request, httplib::Response& response);

// Sets the document as the body, in the API's JSON layout. Cannot fail.
void setJsonAnswer(httplib::Response& response, const juce::var& document);

// The status word of an error inside the service (500).
inline constexpr char errorStatusWord[] = "error";
// The status word of a 503 answer's document: try again later.
inline constexpr char unavailableStatusWord[] = "unavailable";

// The one error document of the API, {"status": statusWord, "message": message}:
// every refusal and error answer that has a body has this one, whoever makes
// it. Cannot fail.
std::string errorDocumentText(const char* statusWord, const char* message);
// The status and the error document as the answer. Cannot fail.
void setErrorAnswer(httplib::Response& response, int status, const char* statusWord, const char* message);

// For the server's error handler: gives an error answer that the HTTP library
// made itself without a body (its 400 for a request line it cannot read, its
// 414, its 500 for an exception inside a handler) the error document. Leaves
// alone the library's 404, the callback's pages and the answers that have no
// body by design (a refused preflight, the 405 for HEAD). True when it set a
// body. Cannot fail.
bool completeErrorAnswer(httplib::Response& response);

// For the server's last look at an answer: removes the headers the HTTP
// library adds that this API does not send. Cannot fail.
void removeLibraryHeaders(httplib::Response& response);

enum class OriginKind {
    // The maker's website or an integrator's origin, exactly.
    listed,
    // A page on this machine: http or https, 127.0.0.1 (any 127/8 address),
    // localhost or [::1].
    loopback,
    // Anything else, and anything unparsable.
    foreign,
};

struct PageOrigin {
    OriginKind kind = OriginKind::foreign;
    // For a loopback origin, where the browser reached it: its address or
    // addresses, and its port (the scheme's default when it names none).
    platform::LoopbackPage page;
};

// What kind of page an Origin value names (parsed by parseOrigin). Never throws.
PageOrigin classifyOrigin(const std::string& origin);

enum class OriginAllowance { allowed, refused, unknown };

// Whether the API serves a page of this origin, as classifyOrigin gives it:
// a listed one always; a loopback one only while the listeners that could
// have served it, at its address and port, are this service user's (another
// user's page on a loopback address runs in the owner's browser all the
// same); `unknown` when that cannot be looked up now. Never throws.
OriginAllowance originAllowance(const PageOrigin& page);

// A Host value that names this service: a loopback name in any case, with no
// port or `listeningPort` (parsed by parseAuthority). False for anything
// unparsable; never throws.
bool isAllowedHost(const std::string& host, int listeningPort);

// The whole answer, status line to body, to a connection of another user of
// the machine: 403 with the "forbidden" document (none for a preflight), and
// the connection closes. Cannot fail.
std::string otherUserAnswer(bool preflight);

// The whole answer to a connection whose owner could not be looked up (the
// system had no descriptor or memory to spare): 503 with the "unavailable"
// document (none for a preflight), and the connection closes. A client may
// try again. Cannot fail.
std::string unknownUserAnswer(bool preflight);

// Refuses, before routing and before its body is read, a request from a
// process of another user of the machine, from a web origin or for a host name
// that the service does not serve; a request with control bytes in its head,
// with a repeated or malformed length (400), whose body comes without a
// declared length (411), in a content coding (415), too large (413) or with a
// method that takes none (400); and a HEAD request for the sign-in callback. Every refusal ends its connection (the
// server's error handler sees to that). Cannot fail: a refusal is its answer.
httplib::Server::HandlerResponse refuseForeignRequest(const httplib::Request& request, httplib::Response& response,
                                                      int listeningPort);

}  // namespace veltrix
