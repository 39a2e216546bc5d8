#pragma once

#include "route_context.h"

#include <httplib.h>

namespace veltrix {

// Server settings that differ from the library's defaults.
void applyServerSettings(httplib::Server& server);

// The route table and the request guard in front of it.
void registerRoutes(httplib::Server& server, RouteContext& context, int listeningPort);

}  // namespace veltrix
