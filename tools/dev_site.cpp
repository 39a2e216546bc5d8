// veltrix-dev-site: a stand-in for the maker's website on loopback. It serves
// the sign-in page, sends the browser back to the service's callback with a
// single-use handoff code, and redeems that code for an account and a token.
// Its root is a small client page of the service, which loads the service's
// client module from /veltrix-service-client.mjs.

#include "config.h"
#include "demo_client_page.h"
#include "json.h"
#include "text.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <map>
#include <mutex>
#include <string>

namespace {

using namespace veltrix;

constexpr std::int64_t defaultTokenLifeSeconds = 3600;
// Longer than anyone watches a test; the bound keeps the times in range.
constexpr std::int64_t longestTokenLifeSeconds = 366LL * 24 * 3600;
// The token's life, for an integrator who wants to watch an access expire;
// the command-line option wins over the variable.
constexpr char tokenLifeOption[] = "--token-life";
constexpr char tokenLifeVariable[] = "VELTRIX_DEV_SITE_TOKEN_LIFE";
constexpr char usage[] = "usage: veltrix-dev-site [--host ADDRESS] [--port N] [--token-life SECONDS]\n";

// What the sign-in form gave, kept under the handoff code until the service redeems it. The entry
// stays in the map afterwards with redeemed set, so a second attempt finds it used.
struct Handoff {
    std::string challenge;
    std::string email;
    bool redeemed = false;
};

// The HTTP server runs its handlers on several threads, so the mutex guards both maps.
// tokenLifetimeMs needs no lock: main sets it before the server starts listening and it is only
// read after that.
struct Site {
    std::int64_t tokenLifetimeMs = defaultTokenLifeSeconds * 1000;
    std::mutex mutex;
    std::map<std::string, Handoff> handoffs;
    std::map<std::string, std::string> userIdsByEmail;
};

// Escapes the title but inserts the body as it is, so a caller must escape whatever it puts there
// from a request, as signInPage does with the challenge.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escapeHtml(title) +
           "</title></head><body><main style=\"font-family: sans-serif; max-width: 480px; margin: 48px auto;\">" +
           body + "</main></body></html>";
}

// The challenge travels through the browser as a hidden field and comes back with the e-mail, so
// the site stores nothing until the form is sent. The field names must match those that the
// completing route reads.
std::string signInPage(const std::string& challenge) {
    return page("Sign in to Veltrix",
                "<h1>Sign in to Veltrix</h1>"
                "<form method=\"post\" action=\"/auth/service/complete\">"
                "<input type=\"hidden\" name=\"challenge\" value=\"" +
                    escapeHtml(challenge) +
                    "\">"
                    "<p><label>E-mail <input type=\"email\" name=\"email\" id=\"email\" required></label></p>"
                    "<p><button type=\"submit\" id=\"sign-in\">Sign in</button></p>"
                    "</form>");
}

std::string errorJson(const char* code) {
    juce::var document = newJsonObject();
    members(document).setProperty("error", code);
    return toJsonText(document);
}

// Call it with the site's mutex held, because it may add a user. The lookup inserts an empty id
// for a new e-mail before the size is read, so the first one becomes user-1 and the second user-2;
// a known e-mail keeps its id until the process ends.
std::string redeemReply(Site& site, const Handoff& handoff) {
    std::string& userId = site.userIdsByEmail[handoff.email];
    if (userId.empty())
        userId = "user-" + std::to_string(site.userIdsByEmail.size());
    // Read once, so that the issue time and both forms of the expiry, text and milliseconds, agree
    // exactly. With the default life they lie 3600000 milliseconds apart.
    const juce::int64 now = juce::Time::currentTimeMillis();
    juce::var document = newJsonObject();
    juce::DynamicObject* object = &members(document);
    object->setProperty("challengeId", toJuceString(handoff.challenge));
    object->setProperty("accountUserId", toJuceString(userId));
    object->setProperty("accountEmail", toJuceString(handoff.email));
    object->setProperty("issuedAtUtc", juce::Time(now).toISO8601(true));
    object->setProperty("expiresAtUtc", juce::Time(now + site.tokenLifetimeMs).toISO8601(true));
    object->setProperty("serviceAccessToken", toJuceString(secureRandomHex(24)));
    object->setProperty("serviceAccessExpiresAtUnixMs", now + site.tokenLifetimeMs);
    return toJsonText(document);
}

// The handlers keep a reference to the site, so it must outlive the server.
void registerRoutes(httplib::Server& server, Site& site) {
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(demoClientPage, "text/html");
    });
    server.Get("/veltrix-service-client.mjs", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(clientModule, "text/javascript");
    });

    server.Get("/auth/service", [](const httplib::Request& request, httplib::Response& response) {
        const std::string challenge = request.get_param_value("challenge");
        if (challenge.empty()) {
            response.status = 400;
            response.set_content(page("Sign-in failed", "<h1>No sign-in challenge was given.</h1>"), "text/html");
            return;
        }
        response.set_content(signInPage(challenge), "text/html");
    });

    server.Post("/auth/service/complete", [&site](const httplib::Request& request, httplib::Response& response) {
        const std::string challenge = request.get_param_value("challenge");
        const std::string email = request.get_param_value("email");
        if (challenge.empty() || email.empty()) {
            response.status = 400;
            response.set_content(page("Sign-in failed", "<h1>E-mail and challenge are required.</h1>"), "text/html");
            return;
        }
        // Made before the lock is taken, which then covers just the write to the map.
        const std::string code = secureRandomHex(16);
        {
            std::lock_guard<std::mutex> lock(site.mutex);
            site.handoffs[code] = Handoff{challenge, email, false};
        }
        // The browser is sent to the service's address and port, not this site's own. Status 303
        // makes it follow the form's POST with a GET, and the code is hexadecimal, so it needs no
        // escaping in the URL.
        response.set_redirect(std::string("http://") + listenAddress + ":" + std::to_string(listenPort) +
                                  callbackPath + "?handoff=" + code,
                              303);
    });

    server.Post("/api/service-auth/redeem", [&site](const httplib::Request& request, httplib::Response& response) {
        juce::var body;
        const std::string code = parseJson(request.body, body) ? jsonMemberText(body, "handoff") : std::string();
        // Held to the end of the handler, so finding the code, checking it and marking it are one
        // step: of two requests with the same code, one gets the token and the other a 401. It
        // also covers the user map in redeemReply.
        std::lock_guard<std::mutex> lock(site.mutex);
        const auto found = site.handoffs.find(code);
        // Unknown and used codes get the same answer, and so does a body that is not JSON, whose
        // code was left empty above.
        if (found == site.handoffs.end() || found->second.redeemed) {
            response.status = 401;
            response.set_content(errorJson("invalid_handoff"), "application/json");
            return;
        }
        found->second.redeemed = true;
        response.set_content(redeemReply(site, found->second), "application/json");
    });
}

// Whole seconds from 1 to a year, in digits only; nothing for anything else.
std::optional<std::int64_t> parseTokenLife(const char* text) {
    const std::string value = text;
    // Nine digits at most, so the conversion below cannot overflow; the longest life, 31622400
    // seconds, has eight. Signs, spaces and fractions fail the digit check.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const std::int64_t seconds = std::atoll(value.c_str());
    if (seconds < 1 || seconds > longestTokenLifeSeconds)
        return std::nullopt;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 8787;
    std::string host = listenAddress;
    // An empty variable counts as unset.
    const char* tokenLife = std::getenv(tokenLifeVariable);
    if (tokenLife != nullptr && *tokenLife == '\0')
        tokenLife = nullptr;
    // An option in last place without its value matches no branch and ends in the usage text with
    // status 2. When an option is repeated, the last one counts.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
            host = argv[++i];
        } else if (std::strcmp(argv[i], tokenLifeOption) == 0 && i + 1 < argc) {
            tokenLife = argv[++i];
        } else {
            std::fprintf(stderr, "%s", usage);
            return 2;
        }
    }

    // Declared before the server, so it is destroyed after it.
    Site site;
    if (tokenLife != nullptr) {
        const auto seconds = parseTokenLife(tokenLife);
        if (!seconds) {
            std::fprintf(stderr, "veltrix-dev-site: the token life is whole seconds from 1 to %lld\n%s",
                         static_cast<long long>(longestTokenLifeSeconds), usage);
            return 2;
        }
        site.tokenLifetimeMs = *seconds * 1000;
    }
    httplib::Server server;
    registerRoutes(server, site);
    // Port 0 lets the system choose and yields the chosen port; any other yields itself, or -1
    // when binding fails. Binding is separate from listening so that the real port can be printed
    // first.
    const int boundPort =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (boundPort <= 0) {
        std::fprintf(stderr, "veltrix-dev-site could not listen on port %d\n", port);
        return 1;
    }
    std::printf("veltrix-dev-site listening on http://%s:%d\n", host.c_str(), boundPort);
    // Output to a pipe is buffered in blocks, and the next call does not return while the server
    // runs. Without the flush, a script waiting for this line would not see it.
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
