#include "guard.h"

#include "config.h"
#include "response.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace veltrix {

namespace {

constexpr char fetchSiteHeader[] = "Sec-Fetch-Site";
constexpr char fetchModeHeader[] = "Sec-Fetch-Mode";
constexpr char fetchDestinationHeader[] = "Sec-Fetch-Dest";

constexpr char foreignOriginMessage[] = "Veltrix Service does not accept requests from this origin.";
constexpr char foreignHostMessage[] = "Veltrix Service does not accept requests for this host.";
constexpr char unknownPageOwnerMessage[] = "Veltrix Service cannot tell whose page this is right now.";

const Refusal unexpectedBody{400, "bad_request", "Veltrix Service accepts a request body on POST only."};
const Refusal lengthRequired{411, "length_required",
                             "Veltrix Service needs the length of a request body in Content-Length."};
const Refusal contentCoding{415, "unsupported_media_type",
                            "Veltrix Service accepts request bodies without a content coding only."};
const Refusal unknownPageOwner{503, unavailableStatusWord, unknownPageOwnerMessage};

// A verdict of refusal with the refusal's document.
HeadVerdict refused(const Refusal& refusal) {
    return HeadVerdict{refusalAnswer(refusal), {}};
}

// A 403 for a page or host the service does not serve; a preflight's has no
// body, since a browser reads none from it.
Answer forbiddenAnswer(const std::string& method, const char* message) {
    return closingAnswer(403, method == "OPTIONS" ? std::string() : errorDocumentText(forbiddenStatusWord, message));
}

HeadVerdict forbidden(const Request& head, const char* message) {
    return HeadVerdict{forbiddenAnswer(head.method, message), {}};
}

// Bodies are read as sent: a coded one would have to be inflated, without a
// bound that a few bytes could not break.
bool hasContentCoding(const Request& head) {
    const std::string* coding = head.header(contentEncodingHeader);
    return coding != nullptr &&
           (head.headerCount(contentEncodingHeader) > 1 || !equalsIgnoringCase(*coding, "identity"));
}

bool declaresBody(const Request& head) {
    return head.framing != BodyFraming::none;
}

// A request that the browser marks as made by a page of another site, other
// than the user's own navigation to a page: the website's return to the
// callback is one, and so is an address typed by the user ("none").
bool isCrossSiteSubresource(const Request& head) {
    const std::string& site = head.headerValue(fetchSiteHeader);
    if (!equalsIgnoringCase(site, "cross-site") && !equalsIgnoringCase(site, "same-site"))
        return false;
    const std::string& destination = head.headerValue(fetchDestinationHeader);
    const bool topLevelNavigation = equalsIgnoringCase(head.headerValue(fetchModeHeader), "navigate") &&
                                    (destination.empty() || equalsIgnoringCase(destination, "document"));
    return !topLevelNavigation;
}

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

// The last rule, which may wait: whose a loopback page is.
std::optional<Answer> pageOwnerRefusal(const PageOrigin& page, const std::string& method) {
    switch (originAllowance(page)) {
        case OriginAllowance::allowed:
            return std::nullopt;
        case OriginAllowance::unknown:
            return refusalAnswer(unknownPageOwner);
        case OriginAllowance::refused:
            break;
    }
    return forbiddenAnswer(method, foreignOriginMessage);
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

// The rules run in this order: how the request is framed (each a refusal
// that no body read could change), then what it asks for and who is asking.
// What the server cannot read never gets here, nor do another user's
// connections: they are refused as they are accepted.
HeadVerdict judgeRequestHead(const Request& head, int listeningPort, const ServerLimits& limits) {
    // The server reads a body of a declared length only: a chunked one has no
    // bound before it is read, and one without a length would last to the end
    // of the connection; no client of this API sends either.
    if (head.framing == BodyFraming::noLength)
        return refused(lengthRequired);
    if (hasContentCoding(head))
        return refused(contentCoding);
    if (head.method != "POST" && declaresBody(head))
        return refused(unexpectedBody);
    if (head.framing == BodyFraming::tooLarge)
        return refused(bodyTooLarge(limits));
    // A link checker or prefetcher that asks for the headers of a callback must
    // not spend its one-time handoff.
    if (head.method == "HEAD" && head.path == callbackPath) {
        Answer notAllowed = closingAnswer(405, std::string());
        notAllowed.addHeader(allowHeader, "GET, OPTIONS");
        return HeadVerdict{std::move(notAllowed), {}};
    }
    // The absolute form names its host in the target, beside Host: both must
    // be this service.
    if (const std::string* host = head.header(hostHeader); host != nullptr && !isAllowedHost(*host, listeningPort))
        return forbidden(head, foreignHostMessage);
    if (!head.authority.empty() && !isAllowedHost(head.authority, listeningPort))
        return forbidden(head, foreignHostMessage);
    const std::string& origin = head.headerValue(originHeader);
    if (!origin.empty()) {
        const PageOrigin page = classifyOrigin(origin);
        if (page.kind == OriginKind::loopback)
            return HeadVerdict{std::nullopt, [page, method = head.method] { return pageOwnerRefusal(page, method); }};
        if (originAllowance(page) == OriginAllowance::allowed)
            return HeadVerdict{};
        return forbidden(head, foreignOriginMessage);
    }
    // Without an Origin the browser still says where a request comes from: a
    // script or image of another site sends none.
    if (isCrossSiteSubresource(head))
        return forbidden(head, foreignOriginMessage);
    return HeadVerdict{};
}

}  // namespace veltrix
