#include "response.h"

#include "config.h"
#include "connection_facts.h"
#include "json.h"
#include "platform.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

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
constexpr char fetchSiteHeader[] = "Sec-Fetch-Site";
constexpr char fetchModeHeader[] = "Sec-Fetch-Mode";
constexpr char fetchDestinationHeader[] = "Sec-Fetch-Dest";

constexpr char connectionHeader[] = "Connection";
constexpr char keepAliveHeader[] = "Keep-Alive";
constexpr char acceptRangesHeader[] = "Accept-Ranges";

constexpr char forbiddenStatusWord[] = "forbidden";
constexpr char foreignOriginMessage[] = "Veltrix Service does not accept requests from this origin.";
constexpr char foreignHostMessage[] = "Veltrix Service does not accept requests for this host.";
constexpr char unknownPageOwnerMessage[] = "Veltrix Service cannot tell whose page this is right now.";
constexpr char otherUserMessage[] = "Veltrix Service does not accept requests from another user of this machine.";
constexpr char unknownUserMessage[] = "Veltrix Service cannot tell who is connecting right now.";

// A refusal of this API: its status, status word and message.
struct Refusal {
    int status;
    const char* statusWord;
    const char* message;
};

constexpr Refusal unreadableRequest{400, "bad_request", "Veltrix Service could not read this request."};
constexpr Refusal unexpectedBody{400, "bad_request", "Veltrix Service accepts a request body on POST only."};
constexpr Refusal lengthRequired{411, "length_required",
                                 "Veltrix Service needs the length of a request body in Content-Length."};
constexpr Refusal bodyTooLarge{413, "payload_too_large", "Veltrix Service accepts request bodies of at most 1 MiB."};
constexpr Refusal contentCoding{415, "unsupported_media_type",
                                "Veltrix Service accepts request bodies without a content coding only."};
constexpr Refusal targetTooLong{414, "uri_too_long", "Veltrix Service accepts request targets of at most 8 KiB."};
constexpr Refusal failedRequest{500, errorStatusWord, "Veltrix Service could not answer this request."};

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

// A request that the browser marks as made by a page of another site, other
// than the user's own navigation to a page: the website's return to the
// callback is one, and so is an address typed by the user ("none").
bool isCrossSiteSubresource(const httplib::Request& request) {
    const std::string site = wholeHeaderValue(request, fetchSiteHeader);
    if (!equalsIgnoringCase(site, "cross-site") && !equalsIgnoringCase(site, "same-site"))
        return false;
    const std::string destination = wholeHeaderValue(request, fetchDestinationHeader);
    const bool topLevelNavigation = equalsIgnoringCase(wholeHeaderValue(request, fetchModeHeader), "navigate") &&
                                    (destination.empty() || equalsIgnoringCase(destination, "document"));
    return !topLevelNavigation;
}

void refuse(httplib::Response& response, const Refusal& refusal) {
    setErrorAnswer(response, refusal.status, refusal.statusWord, refusal.message);
}

// A preflight's refusal has no body: a browser reads none from it.
void forbid(const httplib::Request& request, httplib::Response& response, const char* message) {
    response.status = 403;
    if (request.method == "OPTIONS")
        return;
    response.set_content(errorDocumentText(forbiddenStatusWord, message), jsonContentType);
}

// The errors the HTTP library answers by itself, without a body.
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

bool completeErrorAnswer(httplib::Response& response) {
    const Refusal* refusal = libraryError(response.status);
    if (refusal == nullptr || !response.body.empty())
        return false;
    refuse(response, *refusal);
    return true;
}

void removeLibraryHeaders(httplib::Response& response) {
    // Workaround (cpp-httplib 0.11.4): it offers byte ranges on HEAD answers,
    // though this API serves none (Range headers are dropped before parsing).
    response.headers.erase(acceptRangesHeader);
    // Workaround (cpp-httplib 0.11.4): it adds Keep-Alive to every answer whose
    // request did not ask to close, also beside the Connection: close of an
    // error answer.
    const auto connection = response.headers.find(connectionHeader);
    if (connection != response.headers.end() && equalsIgnoringCase(connection->second, "close"))
        response.headers.erase(keepAliveHeader);
}

namespace {

// A whole answer that ends its connection; a preflight gets no body.
std::string closingAnswer(const char* statusLine, bool preflight, const std::string& document) {
    const std::string body = preflight ? std::string() : document;
    std::string answer = std::string(statusLine) + "\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n";
    if (!body.empty())
        answer += std::string("Content-Type: ") + jsonContentType + "\r\n";
    return answer + "\r\n" + body;
}

}  // namespace

std::string otherUserAnswer(bool preflight) {
    return closingAnswer("HTTP/1.1 403 Forbidden", preflight, errorDocumentText(forbiddenStatusWord, otherUserMessage));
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

namespace {

// A dotted IPv4 address as a browser writes a host: four numbers of at most
// 255, without leading zeros.
std::optional<std::array<std::uint8_t, 4>> dottedIpv4(const std::string& host) {
    std::array<std::uint8_t, 4> address{};
    std::size_t part = 0;
    std::size_t at = 0;
    while (part < address.size()) {
        std::size_t end = at;
        unsigned value = 0;
        while (end < host.size() && end - at < 4 && host[end] >= '0' && host[end] <= '9')
            value = value * 10 + static_cast<unsigned>(host[end++] - '0');
        const std::size_t digits = end - at;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && host[at] == '0'))
            return std::nullopt;
        address[part++] = static_cast<std::uint8_t>(value);
        if (part < address.size() && (end >= host.size() || host[end] != '.'))
            return std::nullopt;
        at = end + 1;
        if (part == address.size() && end != host.size())
            return std::nullopt;
    }
    return address;
}

// Where a browser connects for a page of this machine's `host`: localhost
// resolves to 127.0.0.1 and ::1 alike. Nothing for any other host.
std::optional<platform::LoopbackPage> loopbackPageOf(const std::string& host) {
    platform::LoopbackPage page;
    if (host == "localhost") {
        page.ipv4 = std::array<std::uint8_t, 4>{127, 0, 0, 1};
        page.ipv6 = true;
    } else if (host == "[::1]") {
        page.ipv6 = true;
    } else if (const auto ipv4 = dottedIpv4(host); ipv4 && (*ipv4)[0] == 127) {
        page.ipv4 = ipv4;
    } else {
        return std::nullopt;
    }
    return page;
}

std::uint16_t portOf(const Url& origin) {
    if (origin.authority.port)
        return *origin.authority.port;
    return origin.scheme == "https" ? 443 : 80;
}

}  // namespace

PageOrigin classifyOrigin(const std::string& origin) {
    const auto url = parseOrigin(origin);
    if (!url)
        return PageOrigin{};
    // Any user of the machine can serve a page on a loopback address: whose it
    // is depends on who listens there (originAllowance), whatever the list says.
    if (url->scheme == "http" || url->scheme == "https") {
        if (auto page = loopbackPageOf(url->authority.host)) {
            page->port = portOf(*url);
            return PageOrigin{OriginKind::loopback, *page};
        }
    }
    const auto isThisOrigin = [&url](const Url& allowed) { return isSameOrigin(*url, allowed); };
    if (std::any_of(websiteOrigins().begin(), websiteOrigins().end(), isThisOrigin) ||
        std::any_of(integratorOrigins().begin(), integratorOrigins().end(), isThisOrigin))
        return PageOrigin{OriginKind::listed, {}};
    return PageOrigin{};
}

OriginAllowance originAllowance(const PageOrigin& page) {
    switch (page.kind) {
        case OriginKind::listed:
            return OriginAllowance::allowed;
        case OriginKind::foreign:
            return OriginAllowance::refused;
        case OriginKind::loopback:
            break;
    }
    switch (platform::loopbackListenerOwner(page.page)) {
        case platform::PortOwner::ownUser:
            return OriginAllowance::allowed;
        case platform::PortOwner::unknown:
            return OriginAllowance::unknown;
        case platform::PortOwner::otherUser:
        case platform::PortOwner::nobody:
        case platform::PortOwner::crowded:
            break;
    }
    return OriginAllowance::refused;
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
        forbid(request, response, otherUserMessage);
        return Handled::Handled;
    }
    // A value cut at a control byte could pass a check that the whole fails.
    if (hasControlBytes(request) || !hasValidLength(request)) {
        refuse(response, unreadableRequest);
        return Handled::Handled;
    }
    // This runs before the library reads the body.
    // Workaround (cpp-httplib 0.11.4): the payload limit covers bodies that
    // declare their length, but a chunked one is read into memory at any size;
    // no client of this API needs one.
    if (request.has_header(transferEncodingHeader) || readsBodyWithoutLength(request)) {
        refuse(response, lengthRequired);
        return Handled::Handled;
    }
    if (hasContentCoding(request)) {
        refuse(response, contentCoding);
        return Handled::Handled;
    }
    // Workaround (cpp-httplib 0.11.4): the library reads the bodies of POST
    // requests only; any other request's body would be left on the connection.
    if (request.method != "POST" && declaresBody(request)) {
        refuse(response, unexpectedBody);
        return Handled::Handled;
    }
    // Workaround (cpp-httplib 0.11.4): the library refuses a body beyond its
    // limit only after reading and dropping all of it.
    if (declaresTooLargeBody(request)) {
        refuse(response, bodyTooLarge);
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
        forbid(request, response, foreignHostMessage);
        return Handled::Handled;
    }
    const std::string origin = wholeHeaderValue(request, originHeader);
    if (!origin.empty()) {
        // Whose a loopback page is takes a lookup in the system's tables,
        // which another user of the machine can make slow: never on the loop.
        // A head checked before its body passes here; the whole request is
        // judged again.
        const PageOrigin page = classifyOrigin(origin);
        if (!handlerMayWait() && page.kind == OriginKind::loopback) {
            const ConnectionFacts* connection = currentConnection();
            if (connection != nullptr && connection->checkingHead)
                return Handled::Unhandled;
            answerOnWorkerInstead();
            return Handled::Handled;
        }
        switch (originAllowance(page)) {
            case OriginAllowance::allowed:
                return Handled::Unhandled;
            case OriginAllowance::unknown:
                setErrorAnswer(response, 503, unavailableStatusWord, unknownPageOwnerMessage);
                return Handled::Handled;
            case OriginAllowance::refused:
                forbid(request, response, foreignOriginMessage);
                return Handled::Handled;
        }
    }
    // Without an Origin the browser still says where a request comes from: a
    // script or image of another site sends none.
    if (isCrossSiteSubresource(request)) {
        forbid(request, response, foreignOriginMessage);
        return Handled::Handled;
    }
    return Handled::Unhandled;
}

}  // namespace veltrix
