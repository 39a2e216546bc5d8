// The auth status as a stream of events (text/event-stream): the current
// document at once, then a new one at every change of the record, including an
// expiry at the moment it falls due.
#pragma once

#include "route_context.h"

#include "exchange.h"

#include <chrono>
#include <cstddef>

namespace veltrix {

// Proxies and clients drop a stream that stays silent for long; a comment line
// goes out after this much silence, and at no other time.
inline constexpr auto eventStreamKeepAliveInterval = std::chrono::seconds(30);

inline constexpr char eventStreamContentType[] = "text/event-stream";

// GET: 200 and the stream, or 503 with a JSON document when the server's
// streams are all open (ServerLimits::streams) or the streams have been stopped. Never throws
// from the stream itself: a failed write or a client that hangs up ends it.
void handleAuthEvents(RouteContext& context, const Request& request, Answer& answer);

// Ends the streams open now; streams opened later run as usual. Cannot fail.
void endAuthEventStreams();

// Ends every stream, now and later: the process stops. Cannot fail.
void stopAuthEventStreams();

}  // namespace veltrix
