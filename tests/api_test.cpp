/*
 * Sends real HTTP requests to the service running inside the test process and compares the answers
 * with exact documents, headers and status codes. The route tests share one fixture: setState puts
 * a record under the running server, client() or a hand-written raw request asks for a path, and
 * currentState and loadAuthState then show what the request left in memory and in the state file.
 * Around the status documents stand the checks on who may ask: Origin, Sec-Fetch headers, Host and
 * preflights. One test holds the state lock itself to see which answers wait for it. The last part
 * needs no server and checks localTimeText under changed time zones.
 */
#include "client_answer.h"
#include "raw_connection.h"
#include "records.h"
#include "route_fixture.h"
#include "status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <future>

namespace veltrix {
namespace {

using test::RouteFixture;
using test::ScopedEnvironment;
using test::hourMs;
using test::signedInRecord;

// Line ends are CRLF and there is none after the closing brace: 1 + 2 + 18 characters with the
// member's indentation, less the counted brace's pair, make the documents byte-exact, so an
// editor's reformatting would break them.
const std::string healthBody = "{\r\n  \"status\": \"ok\"\r\n}";
// Walked by the preflight test. It is not the full list of routes: the events, callback, start and
// sign-out paths are asked for further down.
const std::vector<std::string> registeredPaths = {"/health", "/api/v1/service/status", "/api/v1/auth/status"};

// The fixture is a base class and site a member, so the fixture is constructed before the site
// variable is changed.
struct ApiTest : ::testing::Test, RouteFixture {
    // nullopt stands for no value, so a site address set in the shell that runs the tests does not
    // reach them.
    ScopedEnvironment site{siteUrlVariable, std::nullopt};
};

TEST_F(ApiTest, HealthIsExactlyTheTwentyTwoByteDocument) {
    auto client = this->client();
    // The second path shows that a query string neither changes the route nor the document.
    for (const char* path : {"/health", "/health?probe=1"}) {
        const auto result = client.Get(path);
        ASSERT_TRUE(test::answered(result)) << path;
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body, healthBody);
        EXPECT_EQ(result->body.size(), 22u);
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        // Without an Origin header the answer is open to all and the same for all, which is why
        // Vary must be absent; contrast the reflected origins further down.
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(result->has_header("Vary"));
    }
    // The route exists for GET, yet another method gets 404 and not 405.
    const auto withBody = client.Post("/health", "{}", "application/json");
    ASSERT_TRUE(test::answered(withBody));
    EXPECT_EQ(withBody->status, 404);
}

TEST_F(ApiTest, FreshRecordGivesSixMembersAndServiceStatusAddsRuntime) {
    // The variable now names a different site, but both documents must still show the default: a
    // status request does not take its address from the environment.
    site.apply("http://localhost:9999");
    auto client = this->client();
    // The shared part stops before the closing line so that each document can add its own tail:
    // the auth status just closes, the service status first adds a comma and its runtime member.
    const std::string common = std::string("{\r\n"
                                           "  \"status\": \"ok\",\r\n"
                                           "  \"service\": \"Veltrix Service\",\r\n"
                                           "  \"apiVersion\": \"v1\",\r\n"
                                           "  \"authState\": \"signed_out\",\r\n"
                                           "  \"accountSignIn\": \"signed_out\",\r\n"
                                           "  \"websiteBaseUrl\": \"") +
                               defaultWebsiteBaseUrl + "\"";
    const auto authStatus = client.Get("/api/v1/auth/status");
    ASSERT_TRUE(test::answered(authStatus));
    EXPECT_EQ(authStatus->body, common + "\r\n}");
    const auto serviceStatus = client.Get("/api/v1/service/status");
    ASSERT_TRUE(test::answered(serviceStatus));
    EXPECT_EQ(serviceStatus->body, common + ",\r\n  \"runtime\": \"standalone_service\"\r\n}");
    // Nothing changed, so nothing was written.
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));
}

// Takes one server through three records, signed in, pending and partial, and checks the member
// names as an ordered list, so a moved member fails just like a missing one.
TEST_F(ApiTest, DocumentsListMembersInOrderForEachState) {
    const std::int64_t now = currentTimeUnixMs();
    const ServiceAuthState signedIn = signedInRecord(now);
    setState(signedIn);

    auto client = this->client();
    const auto signedInAnswer = client.Get("/api/v1/auth/status");
    ASSERT_TRUE(test::answered(signedInAnswer));
    const std::string signedInBody = signedInAnswer->body;
    EXPECT_EQ(test::jsonMemberNames(signedInBody),
              (std::vector<std::string>{"status", "service", "apiVersion", "authState", "accountSignIn",
                                        "accountUserId", "accountEmail", "websiteBaseUrl", "lastAuthAtUtc",
                                        "lastUpdatedAtUtc", "serviceAccessExpiresAtUtc"}));
    EXPECT_EQ(test::jsonMember(signedInBody, "authState"), "signed_in");
    // The record expires one hour after now, and the text must come from that same stored instant,
    // so the test formats it with the service's own function.
    EXPECT_EQ(test::jsonMember(signedInBody, "serviceAccessExpiresAtUtc"), localTimeText(now + hourMs));
    // The name list above already has no token member; this search of the raw body also catches
    // the text under any other name or inside another value.
    EXPECT_EQ(signedInBody.find("secret-token"), std::string::npos);

    // Built on the signed-in record, so it has both an account and a pending sign-in. The account
    // members stay in the document while both state members say pending.
    ServiceAuthState pending = signedIn;
    // The sign-in's own site differs from the record's websiteBaseUrl, so the checks below can
    // tell which of the two each member is taken from. It runs for 600000 ms, ten minutes.
    pending.pendingAuth = PendingAuth{"0123456789abcdef0123456789abcdef", "http://127.0.0.1:8787/dev", now, now + 600000};
    // The state text is derived from the rest of the record, so a record edited by hand must pass
    // through here before it is set.
    recomputeAuthState(pending);
    setState(pending);
    const auto pendingAnswer = client.Get("/api/v1/service/status");
    ASSERT_TRUE(test::answered(pendingAnswer));
    const std::string pendingBody = pendingAnswer->body;
    // The five members of the pending sign-in come after the account's, and runtime stays last
    // because this is the service status.
    EXPECT_EQ(test::jsonMemberNames(pendingBody),
              (std::vector<std::string>{"status", "service", "apiVersion", "authState", "accountSignIn",
                                        "accountUserId", "accountEmail", "websiteBaseUrl", "lastAuthAtUtc",
                                        "lastUpdatedAtUtc", "serviceAccessExpiresAtUtc", "challengeId", "signInUrl",
                                        "callbackUrl", "pendingAuthStartedAtUtc", "pendingAuthExpiresAtUtc",
                                        "runtime"}));
    EXPECT_EQ(test::jsonMember(pendingBody, "authState"), "sign_in_pending");
    EXPECT_EQ(test::jsonMember(pendingBody, "accountSignIn"), "sign_in_pending");
    EXPECT_EQ(test::jsonMember(pendingBody, "signInUrl"),
              "http://127.0.0.1:8787/dev/auth/service?challenge=0123456789abcdef0123456789abcdef");
    // The expected port is written out here, not taken from the fixture's port as in the origin
    // and host tests.
    EXPECT_EQ(test::jsonMember(pendingBody, "callbackUrl"), "http://127.0.0.1:45981/api/v1/auth/callback");
    // Still the record's own site, not the /dev address of the pending sign-in.
    EXPECT_EQ(test::jsonMember(pendingBody, "websiteBaseUrl"), "http://localhost:8787");

    // Zero and negative times are left out; an account id alone is not signed in.
    ServiceAuthState partial;
    // Only an id, with no token and no email, so the document gains a single member over the six
    // of a fresh record.
    partial.accountUserId = "user-2";
    partial.websiteBaseUrl = "https://example.org";
    // A negative time must be treated like the unset zero of lastUpdatedAt: no member, instead of
    // a date before 1970.
    partial.lastAuthAtUnixMs = -5;
    recomputeAuthState(partial);
    setState(partial);
    const auto partialAnswer = client.Get("/api/v1/auth/status");
    ASSERT_TRUE(test::answered(partialAnswer));
    const std::string partialBody = partialAnswer->body;
    EXPECT_EQ(test::jsonMemberNames(partialBody),
              (std::vector<std::string>{"status", "service", "apiVersion", "authState", "accountSignIn",
                                        "accountUserId", "websiteBaseUrl"}));
    EXPECT_EQ(test::jsonMember(partialBody, "websiteBaseUrl"), defaultWebsiteBaseUrl);
    EXPECT_EQ(currentState().websiteBaseUrl, "https://example.org");
}

// Reading the status is enough to end a lapsed sign-in. The file is read right after the answer
// arrives, so a write done later, in the background, would fail here.
TEST_F(ApiTest, LapsedPendingSignInIsDroppedAndTheFileRewrittenBeforeAnswering) {
    const std::int64_t now = currentTimeUnixMs();
    setState(test::lapsedPendingRecord(now));

    const auto answer = client().Get("/api/v1/auth/status");
    ASSERT_TRUE(test::answered(answer));
    const std::string body = answer->body;
    EXPECT_EQ(test::jsonMember(body, "authState"), "signed_out");
    EXPECT_TRUE(test::jsonMember(body, "challengeId").empty());
    // The answer already carries the time of the change, so the record is cleaned up before the
    // document is built from it.
    EXPECT_FALSE(test::jsonMember(body, "lastUpdatedAtUtc").empty());
    const ServiceAuthState saved = loadAuthState(stateFilePath);
    EXPECT_FALSE(saved.pendingAuth);
    // The stamp is taken while the request is handled, so it can equal now or lie after it.
    EXPECT_GE(saved.lastUpdatedAtUnixMs, now);
}

// Expiry takes the account id, email, token and expiry out together, but lastAuthAtUtc stays as a
// trace of the earlier sign-in, and lastUpdatedAtUtc marks the clearing.
TEST_F(ApiTest, ExpiredTokenIsClearedBeforeAnswering) {
    setState(test::expiredRecord(currentTimeUnixMs()));
    const auto answer = client().Get("/api/v1/service/status");
    ASSERT_TRUE(test::answered(answer));
    const std::string body = answer->body;
    EXPECT_EQ(test::jsonMemberNames(body),
              (std::vector<std::string>{"status", "service", "apiVersion", "authState", "accountSignIn",
                                        "websiteBaseUrl", "lastAuthAtUtc", "lastUpdatedAtUtc", "runtime"}));
    EXPECT_EQ(loadAuthState(stateFilePath).serviceAccessToken, "");
}

TEST_F(ApiTest, AllowedOriginsAreReflectedWithVary) {
    auto client = this->client();
    // The service's own port is part of an allowed loopback origin and is known only at run time,
    // so these origins are put together here. Both http and https count.
    const std::string portText = std::to_string(port);
    // The server under test listens on 127.0.0.1 only: a page of [::1] on its
    // port is nobody's (the loopback page tests hold that).
    for (const std::string& origin : {ownPageOrigin(), "http://127.0.0.1:" + portText,
                                      "https://localhost:" + portText, std::string(defaultWebsiteBaseUrl),
                                      std::string(secondWebsiteOrigin)}) {
        const auto result = client.Get("/api/v1/auth/status", {{"Origin", origin}});
        ASSERT_TRUE(test::answered(result));
        EXPECT_EQ(result->status, 200) << origin;
        // The answer repeats the one origin that asked, not a star.
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), origin);
        // Since the header above now differs by caller, Vary keeps a cache from handing one
        // origin's answer to another.
        EXPECT_EQ(result->get_header_value("Vary"), "Origin");
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
        // This header belongs to a preflight that asks for it; a plain GET does not get it even
        // from an allowed origin.
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Private-Network"));
    }
}

TEST_F(ApiTest, PreflightOnEveryPathAnswers204WithPrivateNetworkOnRequest) {
    auto client = this->client();
    for (const auto& path : registeredPaths) {
        // The private network header is sent with the value false and still gets true back, so its
        // presence counts and not its value. The requested authorization header is not echoed: the
        // allowed list stays Content-Type.
        const auto result = client.Options(
            path, {{"Origin", defaultWebsiteBaseUrl}, {"Access-Control-Request-Private-Network", "false"},
                   {"Access-Control-Request-Headers", "authorization"}});
        ASSERT_TRUE(test::answered(result)) << path;
        EXPECT_EQ(result->status, 204) << path;
        EXPECT_EQ(result->body, "");
        EXPECT_FALSE(result->has_header("Content-Type"));
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), defaultWebsiteBaseUrl);
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Private-Network"), "true");

        // With neither Origin nor private network request the preflight still succeeds, but gets a
        // star and no private network permission.
        const auto withoutOrigin = client.Options(path);
        ASSERT_TRUE(test::answered(withoutOrigin));
        EXPECT_EQ(withoutOrigin->status, 204);
        EXPECT_EQ(withoutOrigin->get_header_value("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(withoutOrigin->has_header("Access-Control-Allow-Private-Network"));
    }
}

TEST_F(ApiTest, ForeignOriginsAreRefusedWithoutCrossOriginHeaders) {
    auto client = this->client();
    const std::string refusal =
        "{\r\n  \"status\": \"forbidden\",\r\n"
        "  \"message\": \"Veltrix Service does not accept requests from this origin.\"\r\n}";
    // Most of these are near misses of an allowed origin: a missing or empty port, other letter
    // case, a host that merely begins like an allowed one, a trailing slash. Matching by prefix
    // would let the .evil.test names through.
    for (const std::string& origin : std::vector<std::string>
         {std::string("null"), std::string("https://evil.test"), std::string("https://localhost"),
          std::string("HTTP://localhost"), std::string("http://LOCALHOST"), std::string("http://localhost.evil.test"),
          std::string("http://127.0.0.1:8080.evil.test"), std::string("http://127.0.0.1:"),
          std::string(defaultWebsiteBaseUrl) + ".evil.test", std::string(defaultWebsiteBaseUrl) + "/"}) {
        // The refused GET explains itself in JSON, while the refused preflight below has an empty
        // body.
        const auto get = client.Get("/api/v1/auth/status", {{"Origin", origin}});
        ASSERT_TRUE(test::answered(get));
        EXPECT_EQ(get->status, 403) << origin;
        EXPECT_EQ(get->body, refusal);
        EXPECT_FALSE(get->has_header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(get->has_header("Vary"));

        // Even /health, which is open to callers without an Origin, refuses a foreign one.
        const auto preflight = client.Options("/health", {{"Origin", origin}});
        ASSERT_TRUE(test::answered(preflight));
        EXPECT_EQ(preflight->status, 403) << origin;
        EXPECT_EQ(preflight->body, "");
        EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
    }
}

// What a browser says of where a request comes from, and whether the service
// must refuse it (403 on every route, nothing done) or pass it on.
struct FetchMetadataCase {
    // Printed when an expectation fails, as one test covers all combinations of case and route.
    const char* name;
    // Complete header lines, each ending in CRLF, pasted into the request as they are; empty adds
    // nothing.
    std::string headers;
    // False means any status but 403, not success: a callback with no sign-in pending passes this
    // check and is then answered with 409.
    bool refused;
};

// Sends every case to every route. A cross-site request gets through as a top-level navigation,
// recognised by mode navigate together with destination document, or with an allowed Origin;
// navigate alone is not enough, as the iframe case shows.
TEST_F(ApiTest, RequestsTheBrowserMarksAsAnotherSitesAreRefusedUnlessANavigationOrAnAllowedOrigin) {
    const std::string website = std::string("Origin: ") + defaultWebsiteBaseUrl + "\r\n";
    const std::vector<FetchMetadataCase> cases{
        {"a script or image of another site (no Origin)",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\n", true},
        {"an image of a same-site page on another port",
         "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", true},
        {"another site's frame", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
         true},
        {"another site's cors request without an Origin",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", true},
        {"a top-level navigation from another site (the website's return to the callback)",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", false},
        {"an address the user typed", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
         false},
        {"the service's own page", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
         false},
        {"the website's page with its allowed Origin",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n" + website, false},
        {"a program or an older browser (no such headers)", "", false},
    };
    // The order matters to the passed cases: the callback comes while nothing is pending, start
    // then opens a sign-in, and sign-out, the last, ends it before the next case begins.
    const std::vector<std::string> routes{"GET /health", "GET /api/v1/service/status", "GET /api/v1/auth/status",
                                          "GET /api/v1/auth/events", "GET /api/v1/auth/callback?handoff=h",
                                          "POST /api/v1/auth/sign-in/start", "POST /api/v1/auth/sign-out"};
    for (const FetchMetadataCase& c : cases) {
        // Taken anew for each case, because the cases that are let through really run start and
        // sign-out and may change the record.
        const ServiceAuthState before = currentState();
        for (const std::string& route : routes) {
            const bool post = route.rfind("POST", 0) == 0;
            // Written by hand on a fresh connection, so the request carries exactly the case's
            // headers.
            test::RawConnection connection(port, 5);
            ASSERT_TRUE(connection.send(route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.headers +
                                        (post ? "Content-Length: 0\r\n" : "") + "\r\n"));
            // The head is enough, since the status line decides; no route's body has to end for
            // the test to go on.
            const std::string head = connection.receiveHead();
            EXPECT_EQ(head.rfind("HTTP/1.1 403 ", 0) == 0, c.refused) << c.name << ", " << route << ":\n" << head;
        }
        // A refused request must have had no effect at all, so the whole record is compared, after
        // all routes were tried.
        if (c.refused) {
            EXPECT_EQ(currentState(), before) << c.name;
        }
    }
}

TEST_F(ApiTest, ForeignHostNamesAreRefused) {
    auto client = this->client();
    const std::string portText = std::to_string(port);
    // The port may be left out, and letter case does not matter in a host name, unlike in an
    // Origin above.
    for (const std::string& host : std::vector<std::string>{"127.0.0.1", "localhost", "LocalHost:" + portText, "127.0.0.1:" + portText}) {
        const auto result = client.Get("/health", {{"Host", host}});
        ASSERT_TRUE(test::answered(result));
        EXPECT_EQ(result->status, 200) << host;
    }
    // A name that merely resolves to this machine still arrives under its own Host, so the name
    // itself is judged. A wrong port, another loopback address and the IPv6 one are refused too.
    for (const std::string& host : std::vector<std::string>{std::string("evil.test"), "evil.test:" + portText, std::string("localhost:1"),
                                   std::string("127.0.0.2"), std::string("[::1]")}) {
        const auto result = client.Get("/health", {{"Host", host}});
        ASSERT_TRUE(test::answered(result));
        EXPECT_EQ(result->status, 403) << host;
        EXPECT_EQ(result->body, "{\r\n  \"status\": \"forbidden\",\r\n"
                                "  \"message\": \"Veltrix Service does not accept requests for this host.\"\r\n}");
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"));
    }
}

TEST_F(ApiTest, UnroutedRequestsGetNotFoundWithoutCrossOriginHeaders) {
    auto client = this->client();
    // A failed ASSERT leaves just this lambda, so the result is not dereferenced and the remaining
    // requests are still checked.
    const auto check = [](const httplib::Result& result, int status) {
        ASSERT_TRUE(test::answered(result));
        EXPECT_EQ(result->status, status);
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"));
    };
    // Paths, unlike host names, are case-sensitive.
    check(client.Get("/Health"), 404);
    check(client.Get("/api/v1/other"), 404);
    check(client.Post("/api/v1/service/status", "", "text/plain"), 404);
    // A preflight is answered per known path; an unknown one gets 404 and not a general 204.
    check(client.Options("/api/v1/other"), 404);
}

// A request that waits for the state lock waits on a worker, however its path
// is spelled: the router decodes it, and the loop must not be the one waiting.
TEST_F(ApiTest, HealthAnswersWhileTheStateLockIsHeld) {
    const std::string post = " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
    const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The escapes spell ordinary letters: %73 is s, %2D is a hyphen, %74 is t and %6B is k. A
    // check on the raw text would miss these routes, while the router finds them.
    for (const std::string& request :
         {"GET /api/v1/auth/status" + get, "GET /api/v1/auth/statu%73" + get, "POST /api/v1/auth/sign%2Dout" + post,
          "POST /api/v1/auth/sign-in/star%74" + post, "GET /api/v1/auth/callbac%6B?handoff=x" + get}) {
        // Taken before the request is sent, so its handler cannot finish; being a local lock, it
        // is also given up when an assertion ends the test early.
        std::unique_lock<std::mutex> held(stateMutex);
        test::RawConnection waiting(port, 5);
        ASSERT_TRUE(waiting.send(request));
        // Sent after it: the loop has taken the waiting request by the second answer.
        auto client = this->client();
        for (int i = 0; i < 2; ++i) {
            const auto result = client.Get("/health");
            ASSERT_TRUE(test::answered(result)) << request;
            EXPECT_EQ(result->body, healthBody);
        }
        // Must come before the read below, which would otherwise wait for an answer that needs
        // this lock.
        held.unlock();
        const std::string head = waiting.receiveHead();
        EXPECT_NE(head.find("HTTP/1.1 "), std::string::npos) << request;
        // The status differs from route to route, so the test asks just that the escaped path was
        // routed, not left as unknown.
        EXPECT_EQ(head.find(" 404 "), std::string::npos) << request;
    }
}

struct TimeCase {
    const char* zone;
    std::int64_t unixMs;
    const char* expected;
};

// Has no server and no fixture: the function is called directly.
class LocalTimeText : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LocalTimeText, WritesLocalTimeWithTheOffsetOfThatInstant) {
    // The C library reads TZ when tzset is called, so the variable has to be set first.
    ScopedEnvironment zone("TZ", GetParam().zone);
    ::tzset();
    EXPECT_EQ(localTimeText(GetParam().unixMs), GetParam().expected);
    // Without putting the zone back and calling tzset again, the C library would go on using this
    // case's zone in later tests of the process.
    zone.apply(zone.previous);
    ::tzset();
}

// One instant seen from five zones, with half-hour offsets among them: 12:03 UTC less 2:30 is
// 09:33 in St. John's. A zero offset is written Z, and whole seconds keep three decimals.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeText,
    ::testing::Values(TimeCase{"UTC", 1775044987250, "2026-04-01T12:03:07.250Z"},
                      TimeCase{"Europe/Berlin", 1775044987250, "2026-04-01T14:03:07.250+02:00"},
                      TimeCase{"America/New_York", 1775044987250, "2026-04-01T08:03:07.250-04:00"},
                      TimeCase{"Asia/Kolkata", 1775044987250, "2026-04-01T17:33:07.250+05:30"},
                      TimeCase{"America/St_Johns", 1775044987250, "2026-04-01T09:33:07.250-02:30"},
                      TimeCase{"UTC", 1000, "1970-01-01T00:00:01.000Z"},
                      // Hours before the spring change the offset is still standard time.
                      TimeCase{"America/New_York", 1772947800000, "2026-03-08T00:30:00.000-05:00"}));

}  // namespace
}  // namespace veltrix
