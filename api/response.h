// What every answer of the local API has in common: cross-origin headers, the
// preflight, JSON bodies, and the error documents of its refusals.
#pragma once

#include "exchange.h"
#include "server_limits.h"

#include <juce_core/juce_core.h>

#include <string>

namespace veltrix {

inline constexpr char jsonContentType[] = "application/json";
inline constexpr char htmlContentType[] = "text/html";

// Adds the cross-origin headers for the request's Origin. Cannot fail: a value
// that no header line may hold is skipped, the rest is added.
void applyCorsHeaders(const Request& request, Answer& answer);

// 204 with the cross-origin headers and no body. Cannot fail.
void handlePreflight(const Request& request, Answer& answer);

// Sets the document as the body, in the API's JSON layout. Cannot fail.
void setJsonAnswer(Answer& answer, const juce::var& document);

// The status word of an error inside the service (500).
inline constexpr char errorStatusWord[] = "error";
// The status word of a 503 answer's document: try again later.
inline constexpr char unavailableStatusWord[] = "unavailable";
inline constexpr char forbiddenStatusWord[] = "forbidden";

// A refusal of this API: its status, status word and message.
struct Refusal {
    int status;
    const char* statusWord;
    std::string message;
};

Refusal unreadableRequest();
Refusal failedRequest();
// The refusals of a request beyond one of the server's limits, each saying
// the limit. Cannot fail.
Refusal bodyTooLarge(const ServerLimits& limits);
Refusal targetTooLong(const ServerLimits& limits);
Refusal headTooLarge(const ServerLimits& limits);

// The one error document of the API, {"status": statusWord, "message": message}:
// every refusal and error answer that has a body has this one, whoever makes
// it. Cannot fail.
std::string errorDocumentText(const char* statusWord, const std::string& message);
// The status and the error document as the answer. Cannot fail.
void setErrorAnswer(Answer& answer, int status, const char* statusWord, const std::string& message);

// An answer of `status` that ends its connection, with `document` as its
// JSON body (none when empty). Cannot fail.
Answer closingAnswer(int status, std::string document);
// The same with the refusal's document.
Answer refusalAnswer(const Refusal& refusal);

// For the server: gives an error answer without a body (a request it could
// not read or that is beyond a limit, a 500 for an exception inside a
// handler) the error document. Leaves alone the 404 of a path that has no
// route, the callback's pages and the answers that have no body by design.
// Cannot fail.
void completeErrorAnswer(Answer& answer, const ServerLimits& limits);

// The answer to a connection of another user of the machine: 403 with the
// "forbidden" document (none for a preflight), and the connection closes.
// Cannot fail.
Answer otherUserAnswer(bool preflight);

// The answer to a connection whose owner could not be looked up (the system
// had no descriptor or memory to spare): 503 with the "unavailable" document
// (none for a preflight), and the connection closes. A client may try again.
// Cannot fail.
Answer unknownUserAnswer(bool preflight);

}  // namespace veltrix
