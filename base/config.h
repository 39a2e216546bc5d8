// Built-in constants and what the environment may change: the state-file location
// and the website the service signs in against.
#pragma once

#include "url.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

inline constexpr char listenAddress[] = "127.0.0.1";
inline constexpr int listenPort = 45981;

// This machine's names, under which local pages and a local stand-in website
// may be reached over http.
inline constexpr const char* loopbackHostNames[] = {listenAddress, "localhost"};

// Paths of the local API.
inline constexpr char healthPath[] = "/health";
inline constexpr char serviceStatusPath[] = "/api/v1/service/status";
inline constexpr char authStatusPath[] = "/api/v1/auth/status";
inline constexpr char authEventsPath[] = "/api/v1/auth/events";
inline constexpr char signInStartPath[] = "/api/v1/auth/sign-in/start";
inline constexpr char signOutPath[] = "/api/v1/auth/sign-out";
inline constexpr char callbackPath[] = "/api/v1/auth/callback";

inline constexpr char serviceName[] = "Veltrix Service";
inline constexpr char apiVersion[] = "v1";

inline constexpr char stateFileName[] = "service-auth-state.json";
inline constexpr char applicationFolderName[] = "Veltrix";
inline constexpr char serviceFolderName[] = "Service";

inline constexpr char stateDirVariable[] = "VELTRIX_SERVICE_STATE_DIR";
inline constexpr char siteUrlVariable[] = "VELTRIX_SERVICE_SITE_URL";
inline constexpr char localAppDataVariable[] = "LOCALAPPDATA";
inline constexpr char allowedOriginsVariable[] = "VELTRIX_SERVICE_ALLOWED_ORIGINS";

// The maker's website origins ("https://" and a host), set at build time.
extern const char defaultWebsiteBaseUrl[];
extern const char secondWebsiteOrigin[];

// Both website origins, parsed; the default first.
const std::vector<Url>& websiteOrigins();

// An origin as a browser sends it: scheme "://" host [":" port] in the grammar
// of url.h, in lower case, with no path, not even "/". Nothing for any other
// text.
std::optional<Url> parseOrigin(std::string_view text);

// Scheme, host and port, byte for byte.
bool isSameOrigin(const Url& a, const Url& b);

struct RefusedOrigin {
    std::string entry;  // as written
    std::string reason;
};

struct OriginList {
    std::vector<Url> origins;
    std::vector<RefusedOrigin> refused;
};

// A comma-separated list of exact origins, each taken the way a browser sends
// it: scheme and host in lower case, without its scheme's default port and
// without a trailing "/"; an IPv6 literal in brackets. Blanks around an entry
// and empty entries are ignored; an entry that is still no origin (a wildcard,
// a path, a bare host) lands in `refused` with the reason. Cannot fail.
OriginList parseOriginList(const std::string& text);

// The integrator's page origins from allowedOriginsVariable, read at the first
// call; each refused entry is named in one log line then, with the reason.
// Cannot fail.
const std::vector<Url>& integratorOrigins();

// True for a host written exactly as one of loopbackHostNames.
bool isLoopbackHostName(const std::string& host);

// True for "http" and a loopback name, with any port and path.
bool isLoopbackSite(const Url& url);

// The base URL rule for the given website origins: `candidate` is a URL whose
// scheme and host are those of one of `websites`, or "http" and a loopback
// name; any port and a path may follow.
bool isAcceptedBaseUrl(const std::string& candidate, const std::vector<Url>& websites);

// The variable's value with every trailing '/' removed; empty when unset.
std::string readEnvironmentValue(const char* name);

std::string resolveStateFilePath();

// The canonical website base URL for a candidate; the empty candidate asks for
// the configured one. Never empty, never ending in '/': a candidate that fails
// isAcceptedBaseUrl for the website origins gives defaultWebsiteBaseUrl.
std::string normalizeBaseUrl(std::string candidate);

// Names a siteUrlVariable that normalizeBaseUrl does not take, with the
// reason and the website used instead, in one log line; nothing when it is
// unset or taken. Cannot fail.
void reportIgnoredSiteUrl();

}  // namespace veltrix
