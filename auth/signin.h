// Starting a browser sign-in and signing out.
#pragma once

#include "route_context.h"

#include <httplib.h>

#include <cstdint>
#include <string>

namespace veltrix {

inline constexpr std::int64_t pendingAuthLifetimeMs = 600000;

struct SignInStartRequest {
    std::string siteBaseUrl;
    bool openBrowser = false;
};

// Reads a sign-in start body; anything unreadable gives the defaults.
SignInStartRequest parseSignInStartRequest(const std::string& body);

// 32 lowercase hexadecimal characters from the system's secure random source;
// throws when that source fails.
std::string generateChallengeId();

void handleSignInStart(RouteContext& context, const httplib::Request& request, httplib::Response& response);
void handleSignOut(RouteContext& context, const httplib::Request& request, httplib::Response& response);

}  // namespace veltrix
