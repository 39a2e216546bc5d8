#include "response.h"

#include "config.h"
#include "connection_facts.h"
#include "json.h"
#include "text.h"

#include <algorithm>
#include <cctype>

namespace veltrix {

namespace {

constexpr char originHeader[] = "Origin";
constexpr char hostHeader[] = "Host";
constexpr char transferEncodingHeader[] = "Transfer-Encoding";
constexpr char contentLengthHeader[] = "Content-Length";
constexpr char contentEncodingHeader[] = "Content-Encoding";
constexpr char requestPrivateNetworkHeader[] = "Access-Control-Request-Private-Network";
constexpr char allowOriginHeader[] = "Access-Control-Allow-Origin";
constexpr char varyHeader[] = "Vary";
constexpr char allowMethodsHeader[] = "Access-Control-Allow-Methods";
constexpr char allowHeadersHeader[] = "Access-Control-Allow-Headers";
constexpr char allowPrivateNetworkHeader[] = "Access-Control-Allow-Private-Network";

constexpr char forbiddenStatusWord[] = "forbidden";
constexpr char foreignOriginMessage[] = "Veltrix Service does not accept requests from this origin.";
constexpr char foreignHostMessage[] = "Veltrix Service does not accept requests for this host.";
constexpr char otherUserMessage[] = "Veltrix Service does not accept requests from another user of this machine.";
constexpr char unknownUserMessage[] = "Veltrix Service cannot tell who is connecting right now.";

// The loopback interface serves every user of the machine. The owner of the
// connection's other end is looked up as the connection is accepted; a
// request outside a connection known to be the owner's is refused.
bool isFromOwnUser() {
    const ConnectionFacts* connection = currentConnection();
    return connection != nullptr && connection->fromOwnUser;
}

bool declaresBody(const httplib::Request& request) {
    return request.has_header(contentLengthHeader) && request.get_header_value(contentLengthHeader) != "0";
}

// A header's whole value: the library's value getter ends it at a NUL byte,
// which its decoding of percent escapes can put there.
std::string wholeHeaderValue(const httplib::Request& request, const char* name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

// Control bytes in the raw head, or in the Host or Origin value as the
// library decoded it.
bool hasControlBytes(const httplib::Request& request) {
    const ConnectionFacts* connection = currentConnection();
    return (connection != nullptr && connection->controlBytesInHead) ||
           hasControlByte(wholeHeaderValue(request, hostHeader)) || hasControlByte(wholeHeaderValue(request, originHeader));
}

// One Content-Length of digits only; the library would take the first of
// several, and the leading digits of "2x".
bool hasValidLength(const httplib::Request& request) {
    if (request.get_header_value_count(contentLengthHeader) > 1)
        return false;
    if (!request.has_header(contentLengthHeader))
        return true;
    const std::string value = wholeHeaderValue(request, contentLengthHeader);
    return !value.empty() && value.size() <= 18 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Workaround (cpp-httplib 0.11.4): the library inflates gzip and brotli bodies
// without a bound on the inflated size.
bool hasContentCoding(const httplib::Request& request) {
    if (!request.has_header(contentEncodingHeader))
        return false;
    return request.get_header_value_count(contentEncodingHeader) > 1 ||
           !equalsIgnoringCase(wholeHeaderValue(request, contentEncodingHeader), "identity");
}

// Workaround (cpp-httplib 0.11.4): for these methods the library reads a body
// without a length to the end of the stream, at any size.
bool readsBodyWithoutLength(const httplib::Request& request) {
    const std::string& method = request.method;
    return (method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI") &&
           !request.has_header(contentLengthHeader);
}

bool declaresTooLargeBody(const httplib::Request& request) {
    return request.has_header(contentLengthHeader) &&
           std::stoull(wholeHeaderValue(request, contentLengthHeader)) > maximumRequestBodyBytes;
}

// The body of a refusal in the API's JSON layout.
std::string errorDocumentText(const char* statusWord, const char* message) {
    juce::var document = newJsonObject();
    members(document).setProperty("status", statusWord);
    members(document).setProperty("message", message);
    return toJsonText(document);
}

std::string forbiddenDocumentText(const char* message) {
    return errorDocumentText(forbiddenStatusWord, message);
}

// A whole answer that ends its connection; a preflight gets no body.
std::string closingAnswer(const char* statusLine, bool preflight, const std::string& document) {
    const std::string body = preflight ? std::string() : document;
    std::string answer = std::string(statusLine) + "\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n";
    if (!body.empty())
        answer += std::string("Content-Type: ") + jsonContentType + "\r\n";
    return answer + "\r\n" + body;
}

void refuse(const httplib::Request& request, httplib::Response& response, const char* message) {
    response.status = 403;
    if (request.method == "OPTIONS")
        return;
    response.set_content(forbiddenDocumentText(message), jsonContentType);
}

}  // namespace

std::string otherUserAnswer(bool preflight) {
    return closingAnswer("HTTP/1.1 403 Forbidden", preflight, forbiddenDocumentText(otherUserMessage));
}

std::string unknownUserAnswer(bool preflight) {
    return closingAnswer("HTTP/1.1 503 Service Unavailable", preflight,
                         errorDocumentText(unavailableStatusWord, unknownUserMessage));
}

void applyCorsHeaders(const httplib::Request& request, httplib::Response& response) {
    const std::string origin = request.get_header_value(originHeader);
    if (!origin.empty()) {
        response.set_header(allowOriginHeader, origin);
        response.set_header(varyHeader, originHeader);
    } else {
        response.set_header(allowOriginHeader, "*");
    }
    response.set_header(allowMethodsHeader, "GET, POST, OPTIONS");
    response.set_header(allowHeadersHeader, "Content-Type");
    if (!request.get_header_value(requestPrivateNetworkHeader).empty())
        response.set_header(allowPrivateNetworkHeader, "true");
}

void handlePreflight(const httplib::Request& request, httplib::Response& response) {
    applyCorsHeaders(request, response);
    response.status = 204;
}

void setJsonAnswer(httplib::Response& response, const juce::var& document) {
    response.set_content(toJsonText(document), jsonContentType);
}

bool isAllowedOrigin(const std::string& origin) {
    const auto url = parseOrigin(origin);
    if (!url)
        return false;
    // Local pages may come from any port; the website's pages and the
    // integrator's from their origins exactly.
    if (isLoopbackSite(*url))
        return true;
    const auto isThisOrigin = [&url](const Url& allowed) { return isSameOrigin(*url, allowed); };
    return std::any_of(websiteOrigins().begin(), websiteOrigins().end(), isThisOrigin) ||
           std::any_of(integratorOrigins().begin(), integratorOrigins().end(), isThisOrigin);
}

bool isAllowedHost(const std::string& host, int listeningPort) {
    const auto authority = parseAuthority(host);
    if (!authority || (authority->port && *authority->port != listeningPort))
        return false;
    // Host names compare without regard to case.
    return isLoopbackHostName(toLowerAscii(authority->host));
}

// The rules run in this order: who is asking, then how the request is framed
// (each a refusal that no body read could change), then what it asks for.
httplib::Server::HandlerResponse refuseForeignRequest(const httplib::Request& request, httplib::Response& response,
                                                      int listeningPort) {
    using Handled = httplib::Server::HandlerResponse;
    if (!isFromOwnUser()) {
        refuse(request, response, otherUserMessage);
        return Handled::Handled;
    }
    // A value cut at a control byte could pass a check that the whole fails.
    if (hasControlBytes(request) || !hasValidLength(request)) {
        response.status = 400;
        return Handled::Handled;
    }
    // This runs before the library reads the body.
    // Workaround (cpp-httplib 0.11.4): the payload limit covers bodies that
    // declare their length, but a chunked one is read into memory at any size;
    // no client of this API needs one.
    if (request.has_header(transferEncodingHeader) || readsBodyWithoutLength(request)) {
        response.status = 411;
        return Handled::Handled;
    }
    if (hasContentCoding(request)) {
        response.status = 415;
        return Handled::Handled;
    }
    // Workaround (cpp-httplib 0.11.4): the library reads the bodies of POST
    // requests only; any other request's body would be left on the connection.
    if (request.method != "POST" && declaresBody(request)) {
        response.status = 400;
        return Handled::Handled;
    }
    // Workaround (cpp-httplib 0.11.4): the library refuses a body beyond its
    // limit only after reading and dropping all of it.
    if (declaresTooLargeBody(request)) {
        response.status = 413;
        return Handled::Handled;
    }
    // A link checker or prefetcher that asks for the headers of a callback must
    // not spend its one-time handoff.
    if (request.method == "HEAD" && request.path == callbackPath) {
        response.status = 405;
        response.set_header("Allow", "GET, OPTIONS");
        return Handled::Handled;
    }
    if (request.has_header(hostHeader) && !isAllowedHost(wholeHeaderValue(request, hostHeader), listeningPort)) {
        refuse(request, response, foreignHostMessage);
        return Handled::Handled;
    }
    const std::string origin = wholeHeaderValue(request, originHeader);
    if (!origin.empty() && !isAllowedOrigin(origin)) {
        refuse(request, response, foreignOriginMessage);
        return Handled::Handled;
    }
    return Handled::Unhandled;
}

}  // namespace veltrix
