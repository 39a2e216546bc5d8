// What every answer of the local API has in common: cross-origin headers, the
// preflight, JSON bodies, and the error documents of its refusals.
#pragma once

#include <httplib.h>
#include <juce_core/juce_core.h>

#include <string>

namespace veltrix {

inline constexpr char jsonContentType[] = "application/json";
inline constexpr char htmlContentType[] = "text/html";

// Adds the cross-origin headers for the request's Origin. Cannot fail: a value
// the library finds invalid is skipped by its header setter, the rest is added.
void applyCorsHeaders(const httplib::Request& request, httplib::Response& response);

// 204 with the cross-origin headers and no body. Cannot fail.
void handlePreflight(const httplib::Request& request, httplib::Response& response);

// Sets the document as the body, in the API's JSON layout. Cannot fail.
void setJsonAnswer(httplib::Response& response, const juce::var& document);

// The status word of an error inside the service (500).
inline constexpr char errorStatusWord[] = "error";
// The status word of a 503 answer's document: try again later.
inline constexpr char unavailableStatusWord[] = "unavailable";
inline constexpr char forbiddenStatusWord[] = "forbidden";

// A refusal of this API: its status, status word and message.
struct Refusal {
    int status;
    const char* statusWord;
    const char* message;
};

inline constexpr Refusal unreadableRequest{400, "bad_request", "Veltrix Service could not read this request."};
inline constexpr Refusal bodyTooLarge{413, "payload_too_large",
                                      "Veltrix Service accepts request bodies of at most 1 MiB."};
inline constexpr Refusal targetTooLong{414, "uri_too_long",
                                       "Veltrix Service accepts request targets of at most 8 KiB."};
inline constexpr Refusal failedRequest{500, errorStatusWord, "Veltrix Service could not answer this request."};

// The one error document of the API, {"status": statusWord, "message": message}:
// every refusal and error answer that has a body has this one, whoever makes
// it. Cannot fail.
std::string errorDocumentText(const char* statusWord, const char* message);
// The status and the error document as the answer. Cannot fail.
void setErrorAnswer(httplib::Response& response, int status, const char* statusWord, const char* message);

// A whole answer, status line to body, that ends its connection: the headers
// `extraHeaderLines` (each ending with CRLF, names sorting before
// "Connection"), then Connection, the length and type of `body`; the body
// itself only when `withBody` (not for HEAD). Cannot fail.
std::string closingAnswer(int status, const std::string& extraHeaderLines, const std::string& body, bool withBody);
// The same with the refusal's document.
std::string refusalAnswer(const Refusal& refusal, bool withBody);

// For the server: gives an error answer without a body (a 500 for an
// exception inside a handler) the error document. Leaves alone the 404 of a
// path that has no route, the callback's pages and the answers that have no
// body by design. True when it set a body. Cannot fail.
bool completeErrorAnswer(httplib::Response& response);

// The whole answer, status line to body, to a connection of another user of
// the machine: 403 with the "forbidden" document (none for a preflight), and
// the connection closes. Cannot fail.
std::string otherUserAnswer(bool preflight);

// The whole answer to a connection whose owner could not be looked up (the
// system had no descriptor or memory to spare): 503 with the "unavailable"
// document (none for a preflight), and the connection closes. A client may
// try again. Cannot fail.
std::string unknownUserAnswer(bool preflight);

}  // namespace veltrix
