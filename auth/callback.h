// The browser's return from the website, and the page it is shown.
#pragma once

#include "route_context.h"

#include "exchange.h"

#include <string>

namespace veltrix {

// The one-line result page; title and message are escaped for HTML.
std::string renderResultPage(const std::string& title, const std::string& message);

void handleSignInCallback(RouteContext& context, const Request& request, Answer& answer);

}  // namespace veltrix
