// The auth status document, the health and status endpoints, and the time text
// of API answers.
#pragma once

#include "route_context.h"
#include "state.h"

#include "exchange.h"
#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace veltrix {

inline constexpr char okStatusWord[] = "ok";
inline constexpr char standaloneRuntime[] = "standalone_service";

// Local time with milliseconds and the UTC offset at that instant ("Z" at zero).
// Cannot fail.
std::string localTimeText(std::int64_t unixMs);

// Adds the member as localTimeText; leaves it out for a time of 0 or below.
// Cannot fail.
void addTimeMember(juce::DynamicObject& object, const char* name, std::int64_t unixMs);

// The website's sign-in page for the pending sign-in, and the service's own
// callback address. Cannot fail.
std::string buildSignInUrl(const PendingAuth& pendingAuth);
std::string callbackUrl();

// A new document that callers may extend with members of their own. Cannot fail.
juce::var buildAuthStatusJson(const std::string& statusWord, const ServiceAuthState& state);
// The auth status document plus "runtime", as text. Cannot fail.
std::string buildServiceStatusJson(const std::string& runtime, const ServiceAuthState& state);

// The handlers always answer 200 with their document. A failed save of an
// expired record is logged by saveAuthState and not reported; only an exception
// (such as exhausted memory) ends in the server's 500.
void handleHealth(const Request& request, Answer& answer);
void handleServiceStatus(RouteContext& context, const Request& request, Answer& answer);
void handleAuthStatus(RouteContext& context, const Request& request, Answer& answer);

}  // namespace veltrix
