/*
 * Settles where the state file lives and which website base URL is used, from the environment,
 * built-in defaults and what a client names. A named URL is kept only when it is a loopback site
 * or shares scheme and host with a built-in website. The parsed website list is built on first use
 * and then shared.
 */
#include "config.h"

#include "platform.h"

#include <algorithm>

namespace veltrix {

const char defaultWebsiteBaseUrl[] = VELTRIX_DEFAULT_WEBSITE_BASE_URL;
const char secondWebsiteOrigin[] = VELTRIX_SECOND_WEBSITE_ORIGIN;

namespace {

void removeTrailingSlashes(std::string& text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
}

}  // namespace

const std::vector<Url>& websiteOrigins() {
    // Initialized once even when threads race to the first call; an origin that does not parse is
    // left out.
    static const std::vector<Url> origins = [] {
        std::vector<Url> parsed;
        for (const char* origin : {defaultWebsiteBaseUrl, secondWebsiteOrigin})
            if (auto url = parseUrl(origin))
                parsed.push_back(std::move(*url));
        return parsed;
    }();
    return origins;
}

bool isLoopbackHostName(const std::string& host) {
    return std::any_of(std::begin(loopbackHostNames), std::end(loopbackHostNames),
                       [&host](const char* name) { return host == name; });
}

bool isLoopbackSite(const Url& url) {
    // Only plain http counts here; an https loopback URL has to match a website instead.
    return url.scheme == "http" && isLoopbackHostName(url.authority.host);
}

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

// Unset, empty and slashes-only values all come back empty, so callers need a single test.
std::string readEnvironmentValue(const char* name) {
    std::string value = platform::environmentValue(name).value_or(std::string());
    removeTrailingSlashes(value);
    return value;
}

std::string resolveStateFilePath() {
    const std::string stateDirectory = readEnvironmentValue(stateDirVariable);
    if (!stateDirectory.empty())
        return platform::appendPath(stateDirectory, stateFileName);

    // Here the file goes two folders down, while the state directory and the working directory
    // hold it directly.
    if (const auto localAppData = platform::environmentValue(localAppDataVariable)) {
        const std::string serviceDirectory = platform::appendPath(
            platform::appendPath(*localAppData, applicationFolderName), serviceFolderName);
        return platform::appendPath(serviceDirectory, stateFileName);
    }

    // Without a working directory the bare name still resolves against it later.
    return platform::appendPath(platform::currentDirectory(), stateFileName);
}

// A candidate of "/" trims to nothing and gives way to the environment, then to the default. One
// that is named but not accepted goes straight to the default, without a look at the environment.
std::string normalizeBaseUrl(std::string candidate) {
    removeTrailingSlashes(candidate);
    if (candidate.empty())
        candidate = readEnvironmentValue(siteUrlVariable);
    if (candidate.empty())
        return defaultWebsiteBaseUrl;
    return isAcceptedBaseUrl(candidate, websiteOrigins()) ? candidate : std::string(defaultWebsiteBaseUrl);
}

}  // namespace veltrix
