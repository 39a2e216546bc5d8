#pragma once

#include "route_context.h"
#include "server.h"

namespace veltrix {

// The answers the server makes without a handler: to another user's
// connections, to those whose owner is not known, and the bodies of its own
// error answers (a request it cannot read or that is beyond a limit, a
// handler that threw).
void applyServerSettings(ApiServer& server);

// The route table, each route with where it runs, and the guard in front of it.
void registerRoutes(ApiServer& server, RouteContext& context, int listeningPort);

}  // namespace veltrix
