// What every answer of the local API has in common: cross-origin headers, the
// preflight, JSON bodies, and refusing requests from pages it does not serve.
#pragma once

#include <httplib.h>
#include <juce_core/juce_core.h>

#include <string>

namespace veltrix {

inline constexpr char jsonContentType[] = "application/json";
inline constexpr char htmlContentType[] = "text/html";

// Adds the cross-origin headers for the request's Origin. Cannot fail: a value
// the library finds invalid is skipped by its header setter, the rest is added.
void applyCorsHeaders(const httplib::Request& request, httplib::Response& response);

// 204 with the cross-origin headers and no body. Cannot fail.
void handlePreflight(const httplib::Request& request, httplib::Response& response);

// Sets the document as the body, in the API's JSON layout. Cannot fail.
void setJsonAnswer(httplib::Response& response, const juce::var& document);

// A page origin the API serves: a website origin or an integrator's origin
// (integratorOrigins) exactly, or http on a loopback name with any port (parsed
// by parseOrigin). False for anything unparsable; never throws.
bool isAllowedOrigin(const std::string& origin);
// A Host value that names this service: a loopback name in any case, with no
// port or `listeningPort` (parsed by parseAuthority). False for anything
// unparsable; never throws.
bool isAllowedHost(const std::string& host, int listeningPort);

// Refuses, before routing and before its body is read, a request from a
// process of another user of the machine, from a web origin or for a host name
// that the service does not serve, a request whose
// body comes without a declared length or with a method that takes none, and a
// HEAD request for the sign-in callback. Every refusal ends its connection (the
// server's error handler sees to that). Cannot fail: a refusal is its answer.
httplib::Server::HandlerResponse refuseForeignRequest(const httplib::Request& request, httplib::Response& response,
                                                      int listeningPort);

}  // namespace veltrix
