#include "response.h"

#include "config.h"
#include "connection_facts.h"
#include "json.h"
#include "platform.h"

#include <algorithm>
#include <cctype>

namespace veltrix {

namespace {

constexpr char originHeader[] = "Origin";
constexpr char hostHeader[] = "Host";
constexpr char transferEncodingHeader[] = "Transfer-Encoding";
constexpr char contentLengthHeader[] = "Content-Length";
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

// The loopback interface serves every user of the machine. The owner of the
// connection's other end is looked up once per connection; without a
// connection or an answer, the request is refused.
bool isFromOwnUser() {
    ConnectionFacts* connection = currentConnection();
    if (connection == nullptr)
        return false;
    if (!connection->fromOwnUser)
        connection->fromOwnUser = platform::isPeerOfCurrentUser(connection->socket);
    return *connection->fromOwnUser;
}

bool declaresBody(const httplib::Request& request) {
    return request.has_header(contentLengthHeader) && request.get_header_value(contentLengthHeader) != "0";
}

void refuse(const httplib::Request& request, httplib::Response& response, const char* message) {
    response.status = 403;
    if (request.method == "OPTIONS")
        return;
    juce::var document = newJsonObject();
    members(document).setProperty("status", forbiddenStatusWord);
    members(document).setProperty("message", message);
    setJsonAnswer(response, document);
}

}  // namespace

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
    std::string name = authority->host;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return isLoopbackHostName(name);
}

httplib::Server::HandlerResponse refuseForeignRequest(const httplib::Request& request, httplib::Response& response,
                                                      int listeningPort) {
    if (!isFromOwnUser()) {
        refuse(request, response, otherUserMessage);
        return httplib::Server::HandlerResponse::Handled;
    }
    // This runs before the library reads the body.
    // Workaround (cpp-httplib 0.11.4): the payload limit covers bodies that
    // declare their length, but a chunked one is read into memory at any size;
    // no client of this API needs one.
    if (request.has_header(transferEncodingHeader)) {
        response.status = 411;
        return httplib::Server::HandlerResponse::Handled;
    }
    // Workaround (cpp-httplib 0.11.4): the library reads the bodies of POST
    // requests only; any other request's body would be left on the connection.
    if (request.method != "POST" && declaresBody(request)) {
        response.status = 400;
        return httplib::Server::HandlerResponse::Handled;
    }
    // A link checker or prefetcher that asks for the headers of a callback must
    // not spend its one-time handoff.
    if (request.method == "HEAD" && request.path == callbackPath) {
        response.status = 405;
        response.set_header("Allow", "GET, OPTIONS");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (request.has_header(hostHeader) && !isAllowedHost(request.get_header_value(hostHeader), listeningPort)) {
        refuse(request, response, foreignHostMessage);
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string origin = request.get_header_value(originHeader);
    if (!origin.empty() && !isAllowedOrigin(origin)) {
        refuse(request, response, foreignOriginMessage);
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace veltrix
