// The auth status document, the health and status endpoints, and the time text
// of API answers.
#pragma once

#include "route_context.h"
#include "state.h"

#include <httplib.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace veltrix {

inline constexpr char okStatusWord[] = "ok";
inline constexpr char standaloneRuntime[] = "standalone_service";

// Local time with milliseconds and the UTC offset at that instant ("Z" at zero).
std::string localTimeText(std::int64_t unixMs);

void addTimeMember(juce::DynamicObject& object, const char* name, std::int64_t unixMs);

std::string buildSignInUrl(const PendingAuth& pendingAuth);
std::string callbackUrl();

// A new document that callers may extend with members of their own.
juce::var buildAuthStatusJson(const std::string& statusWord, const ServiceAuthState& state);
std::string buildServiceStatusJson(const std::string& runtime, const ServiceAuthState& state);

void handleHealth(const httplib::Request& request, httplib::Response& response);
void handleServiceStatus(RouteContext& context, const httplib::Request& request, httplib::Response& response);
void handleAuthStatus(RouteContext& context, const httplib::Request& request, httplib::Response& response);

}  // namespace veltrix
