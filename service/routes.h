#pragma once

#include "connection.h"
#include "route_context.h"

#include <httplib.h>

namespace veltrix {

// Server settings that differ from the library's defaults.
void applyServerSettings(ApiServer& server);

// Binds the server as bind_to_port does (bind_to_any_port for port 0) and
// returns the bound port, or -1 on failure. Call after applyServerSettings.
int bindListener(ApiServer& server, const char* host, int port);

// The route table and the request guard in front of it.
void registerRoutes(ApiServer& server, RouteContext& context, int listeningPort);

}  // namespace veltrix
