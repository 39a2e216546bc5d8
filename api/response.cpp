#include "response.h"

#include "json.h"
#include "library_adapter.h"

namespace veltrix {

namespace {

constexpr char originHeader[] = "Origin";
constexpr char requestPrivateNetworkHeader[] = "Access-Control-Request-Private-Network";
constexpr char allowOriginHeader[] = "Access-Control-Allow-Origin";
constexpr char varyHeader[] = "Vary";
constexpr char allowMethodsHeader[] = "Access-Control-Allow-Methods";
constexpr char allowHeadersHeader[] = "Access-Control-Allow-Headers";
constexpr char allowPrivateNetworkHeader[] = "Access-Control-Allow-Private-Network";

constexpr char otherUserMessage[] = "Veltrix Service does not accept requests from another user of this machine.";
constexpr char unknownUserMessage[] = "Veltrix Service cannot tell who is connecting right now.";

// The error answers that have no body of their own: a handler's exception,
// and the refusals that the head rules leave to the guard.
const Refusal* libraryError(int status) {
    for (const Refusal* refusal : {&unreadableRequest, &bodyTooLarge, &targetTooLong, &failedRequest})
        if (refusal->status == status)
            return refusal;
    return nullptr;
}

}  // namespace

std::string errorDocumentText(const char* statusWord, const char* message) {
    juce::var document = newJsonObject();
    members(document).setProperty("status", statusWord);
    members(document).setProperty("message", message);
    return toJsonText(document);
}

void setErrorAnswer(httplib::Response& response, int status, const char* statusWord, const char* message) {
    response.status = status;
    response.set_content(errorDocumentText(statusWord, message), jsonContentType);
}

std::string closingAnswer(int status, const std::string& extraHeaderLines, const std::string& body, bool withBody) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" +
                         extraHeaderLines + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n";
    if (!body.empty())
        answer += std::string("Content-Type: ") + jsonContentType + "\r\n";
    answer += "\r\n";
    if (withBody)
        answer += body;
    return answer;
}

std::string refusalAnswer(const Refusal& refusal, bool withBody) {
    return closingAnswer(refusal.status, std::string(), errorDocumentText(refusal.statusWord, refusal.message),
                         withBody);
}

bool completeErrorAnswer(httplib::Response& response) {
    const Refusal* refusal = libraryError(response.status);
    if (refusal == nullptr || !response.body.empty())
        return false;
    setErrorAnswer(response, refusal->status, refusal->statusWord, refusal->message);
    return true;
}

// A preflight gets no body: a browser reads none from it.
std::string otherUserAnswer(bool preflight) {
    return closingAnswer(403, std::string(), preflight ? std::string() : errorDocumentText(forbiddenStatusWord, otherUserMessage),
                         true);
}

std::string unknownUserAnswer(bool preflight) {
    return closingAnswer(503, std::string(),
                         preflight ? std::string() : errorDocumentText(unavailableStatusWord, unknownUserMessage), true);
}

void applyCorsHeaders(const httplib::Request& request, httplib::Response& response) {
    const std::string origin = request.get_header_value(originHeader);
    if (!origin.empty()) {
        response.set_header(allowOriginHeader, origin);
        response.set_header(varyHeader, originHeader);
    } else {
        response.set_header(allowOriginHeader, "*");
    }
    // Constant lines go in directly, each placed before the smallest name so
    // far: the names sort without regard to case, one character at a time,
    // and these share their first 21. The library writes them in that order
    // whatever the order of adding.
    response.headers.emplace_hint(response.headers.begin(), allowMethodsHeader, "GET, POST, OPTIONS");
    response.headers.emplace_hint(response.headers.begin(), allowHeadersHeader, "Content-Type");
    if (request.has_header(requestPrivateNetworkHeader) && !request.get_header_value(requestPrivateNetworkHeader).empty())
        response.headers.emplace(allowPrivateNetworkHeader, "true");
}

void handlePreflight(const httplib::Request& request, httplib::Response& response) {
    applyCorsHeaders(request, response);
    response.status = 204;
}

void setJsonAnswer(httplib::Response& response, const juce::var& document) {
    response.set_content(toJsonText(document), jsonContentType);
}

}  // namespace veltrix
