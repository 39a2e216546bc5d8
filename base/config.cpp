/*
 * Turns environment values and built-in origins into the settings the service runs with: the state
 * file's path, the website base URL and the page origins an integrator allows. Texts are first
 * trimmed of trailing slashes, then judged through parseUrl. Refused origins are collected with a
 * reason and logged, while a refused base URL gives way to the built-in website. The two origin
 * lists are built at their first use and kept for the life of the process, so later changes to the
 * environment do not reach them.
 */
#include "config.h"

#include "log.h"
#include "platform.h"
#include "text.h"

#include <algorithm>

namespace veltrix {

const char defaultWebsiteBaseUrl[] = VELTRIX_DEFAULT_WEBSITE_BASE_URL;
const char secondWebsiteOrigin[] = VELTRIX_SECOND_WEBSITE_ORIGIN;

namespace {

void removeTrailingSlashes(std::string& text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
}

// Returns a view into the caller's text, so that text must outlive the result. Only spaces and
// tabs are cut.
std::string_view trimBlanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// Refuses upper case instead of folding it; normalizeOriginEntry is the lenient counterpart for
// hand-written lists.
std::optional<Url> parseOrigin(std::string_view text) {
    auto url = parseUrl(text);
    // Browsers send scheme and host in lower case: anything else never matches.
    const auto hasUpperCase = [](const std::string& part) {
        return std::any_of(part.begin(), part.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    };
    if (!url || !url->path.empty() || hasUpperCase(url->scheme) || hasUpperCase(url->authority.host))
        return std::nullopt;
    return url;
}

bool isSameOrigin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.authority.host == b.authority.host && a.authority.port == b.authority.port;
}

namespace {

constexpr char wildcardReason[] = "wildcards are not supported";
constexpr char notAnOriginReason[] = "it is not an origin; write scheme://host or scheme://host:port";
constexpr char pathReason[] = "an origin has no path";
constexpr char userReason[] = "an origin has no user part";
constexpr char queryReason[] = "an origin has no query or fragment";

// The port a browser leaves out of an origin for its scheme.
std::optional<std::uint16_t> defaultPort(const std::string& scheme) {
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    return std::nullopt;
}

// What makes a text that parseUrl refuses no origin, as far as it can tell.
const char* whyNotAnOrigin(const std::string& text, std::size_t separator) {
    // Without "://" there is no authority to examine, and the offset arithmetic below needs a real
    // position.
    if (separator == std::string::npos)
        return notAnOriginReason;
    const std::string_view afterScheme = std::string_view(text).substr(separator + 3);
    if (afterScheme.find('@') != std::string_view::npos)
        return userReason;
    if (afterScheme.find_first_of("?#") != std::string_view::npos)
        return queryReason;
    const std::size_t pathStart = afterScheme.find('/');
    // Parses again with the path cut off; if that succeeds, the path was what made the text fail.
    if (pathStart != std::string_view::npos && parseUrl(text.substr(0, separator + 3 + pathStart)))
        return pathReason;
    return notAnOriginReason;
}

// An entry of the list in the form a browser sends it: scheme and host in
// lower case, no default port, no trailing "/". Nothing, with the reason, for
// an entry that still is no origin.
std::optional<Url> normalizeOriginEntry(std::string_view entry, const char*& reason) {
    std::string text(entry);
    removeTrailingSlashes(text);
    const std::size_t separator = text.find("://");
    // Tested before parsing, so a wildcard gets its own reason whatever else is wrong with the
    // entry.
    if (text.find('*') != std::string::npos) {
        reason = wildcardReason;
        return std::nullopt;
    }
    // Scheme and host compare without regard to case; the rest of a URL
    // would not, but an origin has no rest.
    const std::size_t authorityEnd = separator == std::string::npos ? 0 : std::min(text.find('/', separator + 3), text.size());
    text.replace(0, authorityEnd, toLowerAscii(text.substr(0, authorityEnd)));
    auto url = parseUrl(text);
    if (!url) {
        reason = whyNotAnOrigin(text, separator);
        return std::nullopt;
    }
    if (!url->path.empty()) {
        reason = pathReason;
        return std::nullopt;
    }
    // The port must suit its own scheme: http with 80 loses it, https with 80 keeps it.
    if (url->authority.port && url->authority.port == defaultPort(url->scheme))
        url->authority.port.reset();
    return url;
}

}  // namespace

OriginList parseOriginList(const std::string& text) {
    OriginList list;
    std::string_view rest = text;
    while (!rest.empty()) {
        // The last entry has no comma; the minimum turns npos into the remaining length, so the
        // entry runs to the end.
        const std::size_t comma = std::min(rest.find(','), rest.size());
        const std::string_view entry = trimBlanks(rest.substr(0, comma));
        // Removes the entry and its comma, capped because the last entry has no comma to skip. It
        // runs before the empty check, so that `continue` still makes progress.
        rest.remove_prefix(std::min(comma + 1, rest.size()));
        if (entry.empty())
            continue;
        // normalizeOriginEntry replaces this on each refusal. The pointer refers to a constant
        // with static storage, so it stays valid.
        const char* reason = notAnOriginReason;
        if (auto origin = normalizeOriginEntry(entry, reason))
            list.origins.push_back(std::move(*origin));
        else
            list.refused.push_back(RefusedOrigin{std::string(entry), reason});
    }
    return list;
}

const std::vector<Url>& integratorOrigins() {
    // A function-local static is initialized once even with concurrent first calls, so the
    // refusals are logged a single time.
    static const std::vector<Url> origins = [] {
        OriginList list = parseOriginList(platform::environmentValue(allowedOriginsVariable).value_or(std::string()));
        for (const RefusedOrigin& refused : list.refused)
            logLine(std::string("Veltrix Service ignores \"") + printable(refused.entry) + "\" in " +
                    allowedOriginsVariable + ": " + refused.reason + ".");
        // The explicit move is needed: a member of a local object would otherwise be copied on
        // return.
        return std::move(list.origins);
    }();
    return origins;
}

const std::vector<Url>& websiteOrigins() {
    static const std::vector<Url> origins = [] {
        std::vector<Url> parsed;
        // The order matters to callers that expect the default first; an origin that does not
        // parse is left out.
        for (const char* origin : {defaultWebsiteBaseUrl, secondWebsiteOrigin})
            if (auto url = parseUrl(origin))
                parsed.push_back(std::move(*url));
        return parsed;
    }();
    return origins;
}

// The comparison is exact, so "LOCALHOST" gives false.
bool isLoopbackHostName(const std::string& host) {
    return std::any_of(std::begin(loopbackHostNames), std::end(loopbackHostNames),
                       [&host](const char* name) { return host == name; });
}

bool isLoopbackSite(const Url& url) {
    return url.scheme == "http" && isLoopbackHostName(url.authority.host);
}

// Ports are not compared, unlike in isSameOrigin, so a website's host is accepted on another port
// too.
bool isAcceptedBaseUrl(const std::string& candidate, const std::vector<Url>& websites) {
    const auto url = parseUrl(candidate);
    if (!url)
        return false;
    if (isLoopbackSite(*url))
        return true;
    return std::any_of(websites.begin(), websites.end(), [&url](const Url& website) {
        return url->scheme == website.scheme && url->authority.host == website.authority.host;
    });
}

// Unset, empty and slash-only values all come back as empty text, so callers treat them alike.
std::string readEnvironmentValue(const char* name) {
    std::string value = platform::environmentValue(name).value_or(std::string());
    removeTrailingSlashes(value);
    return value;
}

// The first source that is set wins: the state directory variable, then Veltrix and Service
// folders under the local application data, then the working directory.
std::string resolveStateFilePath() {
    const std::string stateDirectory = readEnvironmentValue(stateDirVariable);
    if (!stateDirectory.empty())
        return platform::appendPath(stateDirectory, stateFileName);

    if (const auto localAppData = platform::environmentValue(localAppDataVariable)) {
        const std::string serviceDirectory = platform::appendPath(
            platform::appendPath(*localAppData, applicationFolderName), serviceFolderName);
        return platform::appendPath(serviceDirectory, stateFileName);
    }

    // Without a working directory the bare name still resolves against it later.
    return platform::appendPath(platform::currentDirectory(), stateFileName);
}

std::string normalizeBaseUrl(std::string candidate) {
    removeTrailingSlashes(candidate);
    // Only an empty candidate consults the environment; a refused one goes straight to the
    // built-in website, even when another site is configured.
    if (candidate.empty())
        candidate = readEnvironmentValue(siteUrlVariable);
    if (candidate.empty())
        return defaultWebsiteBaseUrl;
    // The configured value passes the same test as a candidate from a request.
    return isAcceptedBaseUrl(candidate, websiteOrigins()) ? candidate : std::string(defaultWebsiteBaseUrl);
}

void reportIgnoredSiteUrl() {
    const std::string configured = readEnvironmentValue(siteUrlVariable);
    // Uses the same reading and test as normalizeBaseUrl, so the log line matches what sign-ins
    // really do; change both together.
    if (configured.empty() || isAcceptedBaseUrl(configured, websiteOrigins()))
        return;
    // The value has already failed the test; parsing it again only tells a foreign site from text
    // that is no URL.
    const char* reason = parseUrl(configured) ? "it is neither the Veltrix website nor http://127.0.0.1 or http://localhost"
                                              : "it is not a URL; write scheme://host[:port][/path]";
    logLine(std::string("Veltrix Service ignores \"") + printable(configured) + "\" in " + siteUrlVariable + ": " +
            reason + "; sign-ins go to " + defaultWebsiteBaseUrl + ".");
}

}  // namespace veltrix
