// Starting a browser sign-in and signing out.
#pragma once

#include "route_context.h"

#include "exchange.h"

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

void handleSignInStart(RouteContext& context, const Request& request, Answer& answer);
void handleSignOut(RouteContext& context, const Request& request, Answer& answer);

}  // namespace veltrix
