/*
 * Builds the answers that the guard, the server and the route handlers send. A limit or failure
 * becomes a Refusal, errorDocumentText turns its status word and message into JSON, and
 * closingAnswer or setErrorAnswer puts that text into an Answer. Successful answers take the other
 * path, through applyCorsHeaders and setJsonAnswer. Nothing here keeps state between calls: limits
 * are passed in and results are returned or written to the caller's Answer.
 */
#include "response.h"

#include "json.h"

namespace veltrix {

namespace {

constexpr char requestPrivateNetworkHeader[] = "Access-Control-Request-Private-Network";
constexpr char allowOriginHeader[] = "Access-Control-Allow-Origin";
constexpr char varyHeader[] = "Vary";
constexpr char allowMethodsHeader[] = "Access-Control-Allow-Methods";
constexpr char allowHeadersHeader[] = "Access-Control-Allow-Headers";
constexpr char allowPrivateNetworkHeader[] = "Access-Control-Allow-Private-Network";

constexpr char otherUserMessage[] = "Veltrix Service does not accept requests from another user of this machine.";
constexpr char unknownUserMessage[] = "Veltrix Service cannot tell who is connecting right now.";

// A size as people read it: whole MiB or KiB where it is one, else bytes.
std::string sizeText(std::size_t bytes) {
    constexpr std::size_t kib = 1024;
    // Zero divides evenly by everything, so without the check it would read "0 MiB" and not "0
    // bytes". The larger unit is tried first: 2097152 gives "2 MiB", 8192 gives "8 KiB" and 1536,
    // whole in neither, "1536 bytes".
    if (bytes > 0 && bytes % (kib * kib) == 0)
        return std::to_string(bytes / (kib * kib)) + " MiB";
    if (bytes > 0 && bytes % kib == 0)
        return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

Refusal unreadableRequest() {
    return {400, "bad_request", "Veltrix Service could not read this request."};
}

Refusal failedRequest() {
    return {500, errorStatusWord, "Veltrix Service could not answer this request."};
}

Refusal bodyTooLarge(const ServerLimits& limits) {
    return {413, "payload_too_large",
            "Veltrix Service accepts request bodies of at most " + sizeText(limits.requestBodyBytes) + "."};
}

Refusal targetTooLong(const ServerLimits& limits) {
    return {414, "uri_too_long",
            "Veltrix Service accepts request targets of at most " + sizeText(limits.requestLineBytes) + "."};
}

Refusal headTooLarge(const ServerLimits& limits) {
    // Three limits share this one status, so the message names them all.
    return {431, "request_header_fields_too_large",
            "Veltrix Service accepts request heads of at most " + sizeText(limits.requestHeadBytes) + ", with at most " +
                std::to_string(limits.headerCount) + " header lines of at most " + sizeText(limits.headerLineBytes) +
                " each."};
}

std::string errorDocumentText(const char* statusWord, const std::string& message) {
    juce::var document = newJsonObject();
    members(document).setProperty("status", statusWord);
    // Decoded explicitly, because a juce::String built from a plain char pointer expects ASCII.
    members(document).setProperty("message", juce::String::fromUTF8(message.c_str()));
    return toJsonText(document);
}

// Unlike refusalAnswer, this leaves closeAfter as the caller set it.
void setErrorAnswer(Answer& answer, int status, const char* statusWord, const std::string& message) {
    answer.status = status;
    answer.setContent(errorDocumentText(statusWord, message), jsonContentType);
}

Answer closingAnswer(int status, std::string document) {
    Answer answer;
    answer.status = status;
    // A refusal can come before the request's body is read; on a kept connection the leftover
    // bytes could be taken for the next request.
    answer.closeAfter = true;
    if (!document.empty())
        answer.setContent(std::move(document), jsonContentType);
    return answer;
}

Answer refusalAnswer(const Refusal& refusal) {
    return closingAnswer(refusal.status, errorDocumentText(refusal.statusWord, refusal.message));
}

void completeErrorAnswer(Answer& answer, const ServerLimits& limits) {
    if (!answer.body.empty())
        return;
    // The status alone picks the document, and the five statuses differ, so at most one matches.
    // An empty 413 gets the body limit's message; an empty 404, 405 or 403 matches none and stays
    // empty.
    for (const Refusal& refusal :
         {unreadableRequest(), bodyTooLarge(limits), targetTooLong(limits), headTooLarge(limits), failedRequest()}) {
        if (refusal.status == answer.status) {
            setErrorAnswer(answer, refusal.status, refusal.statusWord, refusal.message);
            return;
        }
    }
}

// A preflight gets no body: a browser reads none from it.
Answer otherUserAnswer(bool preflight) {
    return closingAnswer(403, preflight ? std::string() : errorDocumentText(forbiddenStatusWord, otherUserMessage));
}

Answer unknownUserAnswer(bool preflight) {
    return closingAnswer(503, preflight ? std::string() : errorDocumentText(unavailableStatusWord, unknownUserMessage));
}

// Echoes the Origin without judging it: judgeRequestHead has to turn foreign origins away before a
// handler gets here.
void applyCorsHeaders(const Request& request, Answer& answer) {
    const std::string& origin = request.headerValue(originHeader);
    if (!origin.empty()) {
        answer.addHeader(allowOriginHeader, origin);
        // The answer now depends on the Origin, so a cache must not reuse it for a page of another
        // one.
        answer.addHeader(varyHeader, originHeader);
    } else {
        answer.addHeader(allowOriginHeader, "*");
    }
    answer.addHeader(allowMethodsHeader, "GET, POST, OPTIONS");
    answer.addHeader(allowHeadersHeader, "Content-Type");
    if (!request.headerValue(requestPrivateNetworkHeader).empty())
        answer.addHeader(allowPrivateNetworkHeader, "true");
}

void handlePreflight(const Request& request, Answer& answer) {
    applyCorsHeaders(request, answer);
    answer.status = 204;
}

// Leaves the status to the caller.
void setJsonAnswer(Answer& answer, const juce::var& document) {
    answer.setContent(toJsonText(document), jsonContentType);
}

}  // namespace veltrix
