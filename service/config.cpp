#include "config.h"

#include "platform.h"

#include <cctype>
#include <cstring>

namespace veltrix {

const char defaultWebsiteBaseUrl[] = VELTRIX_DEFAULT_WEBSITE_BASE_URL;
const char secondWebsiteOrigin[] = VELTRIX_SECOND_WEBSITE_ORIGIN;

namespace {

void removeTrailingSlashes(std::string& text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
}

bool isPathCharacter(unsigned char c) {
    // RFC 3986 pchar and '/', without the quote characters.
    return std::isalnum(c) || std::strchr("-._~%!$&()*+,;=:@/", c) != nullptr;
}

// What may follow an accepted prefix: nothing, or ":port", then nothing or a path.
// Anything else would let the text name another host ("http://localhost.evil.test",
// "http://127.0.0.1@evil.test").
bool isAcceptedRemainder(const std::string& rest) {
    std::size_t i = 0;
    if (i < rest.size() && rest[i] == ':') {
        std::size_t digits = 0;
        for (++i; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
            ++digits;
        if (digits < 1 || digits > 5)
            return false;
    }
    if (i == rest.size())
        return true;
    if (rest[i] != '/')
        return false;
    for (; i < rest.size(); ++i)
        if (!isPathCharacter(static_cast<unsigned char>(rest[i])))
            return false;
    return true;
}

bool hasAcceptedPrefix(const std::string& url) {
    const char* const prefixes[] = {defaultWebsiteBaseUrl, secondWebsiteOrigin, "http://127.0.0.1",
                                    "http://localhost"};
    for (const char* prefix : prefixes) {
        const std::size_t length = std::strlen(prefix);
        if (url.compare(0, length, prefix) == 0)
            return isAcceptedRemainder(url.substr(length));
    }
    return false;
}

}  // namespace

std::string readEnvironmentValue(const char* name) {
    std::string value = platform::environmentValue(name).value_or(std::string());
    removeTrailingSlashes(value);
    return value;
}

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
    if (candidate.empty())
        candidate = readEnvironmentValue(siteUrlVariable);
    if (candidate.empty())
        return defaultWebsiteBaseUrl;
    return hasAcceptedPrefix(candidate) ? candidate : std::string(defaultWebsiteBaseUrl);
}

}  // namespace veltrix
