/*
 * Tests the last step of a sign-in: the browser returns to the callback with a handoff, the
 * service redeems it at the website, compares the challenge, stores the account and answers with
 * an HTML page. A scripted site plays the website. The usual course of a test is to set a pending
 * sign-in, script the site's reply, call the callback, and then check the page, the record in
 * memory, the state file and the requests the site received. The last group holds the site's reply
 * back, so that other requests can change the record while a redemption is under way.
 */
#include "callback.h"
#include "client_answer.h"
#include "log.h"
#include "records.h"
#include "route_fixture.h"
#include "scripted_site.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace veltrix {
namespace {

using test::RouteFixture;
using test::ScriptedSite;
using test::hourMs;
using test::signedInRecord;

// Used both for the pending sign-in and for the website's reply; a sign-in completes when the two
// agree.
const std::string challenge = "0123456789abcdef0123456789abcdef";

// A result page exactly as a browser receives it, around a title and a
// paragraph given already escaped.
std::string resultPage(const std::string& title, const std::string& paragraph) {
    // Nothing is escaped here. The page is spelled out apart from renderResultPage, so that the
    // tests compare the service's output with independent text.
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + title + "</title></head><body>" +
           R"(<main style="font-family: -apple-system, BlinkMacSystemFont, sans-serif; max-width: 720px; margin: 48px auto; )"
           R"(padding: 0 20px;"><h1>)" +
           title + "</h1><p>" + paragraph + "</p></main></body></html>";
}

// Constants of one source file are initialised in the order they are written, so both titles must
// stay above the pages built from them.
const std::string failedTitle = "Veltrix Sign-In Failed";
const std::string completeTitle = "Veltrix Sign-In Complete";
const std::string missingHandoffPage =
    resultPage(failedTitle, "The website did not provide a valid sign-in handoff.");
const std::string expiredPage =
    resultPage("Veltrix Sign-In Expired", "Start sign-in from Veltrix Service again.");
const std::string mismatchPage = resultPage(failedTitle, "The website returned a mismatched sign-in challenge.");
const std::string completePage =
    resultPage(completeTitle, "Veltrix Service is now signed in on this machine. You can close this window.");
// Goes out with 200 like the page above: the sign-in holds in memory, and only the save has
// failed.
const std::string completeUnsavedPage =
    resultPage(completeTitle, "Veltrix Service is signed in, but could not save the sign-in on this machine yet.");
const std::string incompletePage = resultPage(failedTitle, "Veltrix Service auth handoff response was incomplete.");

// A complete reply in which just the two values that decide the outcome vary: the challenge and
// the expiry.
std::string redeemReply(const std::string& challengeId, std::int64_t expiresAt) {
    return R"({"challengeId": ")" + challengeId +
           R"(", "accountUserId": "user-7", "accountEmail": "ada@example.com", "serviceAccessToken": "tok-7", "serviceAccessExpiresAtUnixMs": )" +
           std::to_string(expiresAt) + "}";
}

TEST(RenderResultPage, JoinsTheSevenPiecesAndEscapesInsertedText) {
    EXPECT_EQ(renderResultPage("Veltrix Sign-In Failed", "The website did not provide a valid sign-in handoff."),
              missingHandoffPage);
    // The title counts twice, in the head and in the heading: 56 + 22 + 153 + 22 + 8 + 52 + 25
    // gives 338 bytes, so a stray line end would show.
    EXPECT_EQ(missingHandoffPage.size(), 56 + 22 + 153 + 22 + 8 + 52 + 25u);
    // Covers the five characters that get escaped. Each is replaced once: the ampersand of an
    // inserted &lt; must not be escaped again.
    EXPECT_EQ(renderResultPage("A & B", "<script>alert('x')</script> \"q\""),
              resultPage("A &amp; B", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;q&quot;"));
}

struct CallbackTest : ::testing::Test, RouteFixture {
    ScriptedSite site;
    // Read once per test, so that expected times such as now + hourMs can be compared for
    // equality.
    std::int64_t now = currentTimeUnixMs();

    // Gives the record a different site from the pending sign-in's, so a test can tell which one
    // was asked and which one is stored afterwards. Only the record in memory is set; the state
    // file does not exist until the service saves.
    void pendingSignIn(const std::string& websiteBaseUrl) {
        ServiceAuthState pending;
        pending.websiteBaseUrl = "http://localhost:1";
        pending.pendingAuth = PendingAuth{challenge, websiteBaseUrl, now, now + 600000};
        recomputeAuthState(pending);
        setState(pending);
    }

    // Sends the service's own origin, which expectPage then looks for in the answer. The query
    // includes its question mark; an empty one means no query.
    httplib::Result callback(const std::string& query) {
        return client().Get("/api/v1/auth/callback" + query, {{"Origin", ownPageOrigin()}});
    }

    // The cross-origin header is checked on failure pages too. A failed ASSERT ends this helper,
    // not the test that called it.
    void expectPage(const httplib::Result& result, int status, const std::string& body) {
        ASSERT_TRUE(test::answered(result));
        EXPECT_EQ(result->status, status);
        EXPECT_EQ(result->body, body);
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), ownPageOrigin());
    }
};

TEST_F(CallbackTest, EveryFailedSignInLogsOneLineWithItsReasonAndWhatToDo) {
    const std::string prefix = std::string(logLinePrefix) + "Veltrix Service sign-in failed: ";
    // Relies on nothing listening on port 1 of this machine, so the connection is refused.
    const std::string unreachableSite = "http://127.0.0.1:1";
    struct Case {
        std::string cause;
        std::string website;  // of the pending sign-in; empty: none pending
        std::string query;
        std::string reply;  // the website's answer, when it is asked
        // The full text expected on stderr, line end included; as it is compared for equality, a
        // second line would fail the case.
        std::string line;
    };
    const std::vector<Case> cases{
        {"no handoff", site.baseUrl(), "", "",
         prefix + "the website's return to the callback carried no handoff; start the sign-in again from the "
                  "program that asked for it.\n"},
        {"no pending sign-in", "", "?handoff=abc", "",
         prefix + "no sign-in was pending (it lapsed after 10 minutes, a sign-out ended it, or it was completed "
                  "already); start the sign-in again.\n"},
        {"the website cannot be reached", unreachableSite, "?handoff=abc", "",
         prefix + "Veltrix Service could not reach the website auth handoff endpoint. (" + unreachableSite +
             "/api/service-auth/redeem); check that this machine reaches that website and that "
             "VELTRIX_SERVICE_SITE_URL names the right one, then start the sign-in again.\n"},
        {"another sign-in's challenge", site.baseUrl(), "?handoff=abc",
         redeemReply("ffffffffffffffffffffffffffffffff", now + hourMs),
         prefix + "the website " + site.baseUrl() + " returned another sign-in's challenge; start the sign-in again.\n"},
    };
    for (const Case& c : cases) {
        // An empty website stands for a record with nothing pending, which leads to the second
        // reason.
        if (c.website.empty())
            setState(ServiceAuthState());
        else
            pendingSignIn(c.website);
        if (!c.reply.empty())
            site.reply(200, c.reply);
        ::testing::internal::CaptureStderr();
        const auto result = callback(c.query);
        // Fetched before any assertion can leave the test, because GoogleTest allows one stderr
        // capture at a time and an open one would abort the next.
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(test::answered(result)) << c.cause;
        EXPECT_EQ(log, c.line) << c.cause;
    }
}

TEST_F(CallbackTest, MissingHandoffIsRefusedWithoutTouchingState) {
    pendingSignIn(site.baseUrl());
    const ServiceAuthState before = currentState();
    expectPage(callback(""), 400, missingHandoffPage);
    // Other parameters do not stand in for the handoff: the query is not empty, but the page is
    // the same.
    expectPage(callback("?code=1&state=2"), 400, missingHandoffPage);
    EXPECT_EQ(currentState(), before);
    // Setting the record in the test writes no file, so a file here would mean that the refused
    // callback had saved something.
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));
    EXPECT_TRUE(site.requests().empty());
}

// A stray return to the callback must not harm an existing sign-in: the answer is 409, but the
// account stays as it was.
TEST_F(CallbackTest, WithoutPendingSignInTheSignInHasExpired) {
    const ServiceAuthState signedIn = signedInRecord(now);
    setState(signedIn);
    expectPage(callback("?handoff=abc"), 409, expiredPage);
    EXPECT_EQ(currentState(), signedIn);
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));
}

TEST_F(CallbackTest, LapsedPendingSignInIsDroppedAndSavedWithoutCallingTheWebsite) {
    setState(test::lapsedPendingRecord(now, site.baseUrl()));
    expectPage(callback("?handoff=abc"), 409, expiredPage);
    // The expired page looks the same as with no pending sign-in, but here the record has changed,
    // so the file must exist and hold the change.
    EXPECT_FALSE(loadAuthState(stateFilePath).pendingAuth);
    EXPECT_TRUE(site.requests().empty());
}

TEST_F(CallbackTest, FailedRedemptionShowsTheReasonAndKeepsThePendingSignIn) {
    pendingSignIn(site.baseUrl());
    const ServiceAuthState before = currentState();
    site.reply(401, "{\"error\": \"<img src=x onerror=alert(1)>\"}");
    // An empty handoff counts as given: it is sent to the website, which rejects it, instead of
    // ending in the 400 page. The website's reply becomes part of the page, so its markup must
    // come out escaped.
    expectPage(callback("?handoff="), 502,
               resultPage(failedTitle, "Veltrix Service auth handoff was rejected by the website. "
                                       "{&quot;error&quot;: &quot;&lt;img src=x onerror=alert(1)&gt;&quot;}"));
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].body, "{\r\n  \"handoff\": \"\"\r\n}");
    // The pending sign-in survives the rejection, so another return with a good handoff can still
    // complete it.
    EXPECT_EQ(currentState(), before);
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));

    pendingSignIn("http://127.0.0.1:" + std::to_string(test::closedPort()));
    // The page leaves out the address that the log line for the same failure names.
    expectPage(callback("?handoff=abc"), 502,
               resultPage(failedTitle, "Veltrix Service could not reach the website auth handoff endpoint."));
    EXPECT_TRUE(currentState().pendingAuth);
}

TEST_F(CallbackTest, ChallengeMismatchKeepsThePendingSignIn) {
    pendingSignIn(site.baseUrl());
    const ServiceAuthState before = currentState();
    // A challenge that is no text at all does not match either.
    const std::string objectChallenge = R"({"challengeId": {"id": ")" + challenge +
                                        R"("}, "accountUserId": "user-7", "accountEmail": "ada@example.com", )"
                                        R"("serviceAccessToken": "tok-7", "serviceAccessExpiresAtUnixMs": )" +
                                        std::to_string(now + hourMs) + "}";
    // The first reply differs in letter case alone, so the comparison is exact. The second holds
    // the right challenge one level down, where it must not be found.
    for (const std::string& reply : {redeemReply("0123456789ABCDEF0123456789ABCDEF", now + hourMs), objectChallenge}) {
        site.reply(200, reply);
        expectPage(callback("?handoff=abc"), 409, mismatchPage);
        EXPECT_EQ(currentState(), before);
        EXPECT_FALSE(std::filesystem::exists(stateFilePath));
    }
}

TEST_F(CallbackTest, SuccessStoresTheAccountAndReloadFindsNoPendingSignIn) {
    pendingSignIn(site.baseUrl());
    site.reply(200, redeemReply(challenge, now + hourMs));
    // The first of two handoffs counts, and it is decoded before it is sent on: first%20code
    // reaches the website as first code.
    expectPage(callback("?handoff=first%20code&handoff=second"), 200, completePage);
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].body, "{\r\n  \"handoff\": \"first code\"\r\n}");

    const ServiceAuthState stored = currentState();
    EXPECT_EQ(stored.authState, "signed_in");
    EXPECT_FALSE(stored.pendingAuth);
    EXPECT_EQ(stored.accountUserId, "user-7");
    EXPECT_EQ(stored.accountEmail, "ada@example.com");
    EXPECT_EQ(stored.serviceAccessToken, "tok-7");
    EXPECT_EQ(stored.serviceAccessExpiresAtUnixMs, now + hourMs);
    EXPECT_EQ(stored.websiteBaseUrl, site.baseUrl());
    // Both times come from one reading of the clock; two readings could differ by a millisecond.
    EXPECT_EQ(stored.lastAuthAtUnixMs, stored.lastUpdatedAtUnixMs);
    EXPECT_EQ(loadAuthState(stateFilePath), stored);

    // Reloading the page repeats the same request. The pending sign-in is gone, so the answer is
    // 409, and the count below shows that the website is not asked a second time.
    expectPage(callback("?handoff=first%20code"), 409, expiredPage);
    EXPECT_EQ(currentState(), stored);
    EXPECT_EQ(site.requests().size(), 1u);
}

TEST_F(CallbackTest, SignInThatCannotBeSavedIsKeptSaidSoAndSavedOnceItCan) {
    pendingSignIn(site.baseUrl());
    site.reply(200, redeemReply(challenge, now + hourMs));
    // A directory where the temporary file must go: every save fails.
    std::filesystem::create_directories(stateFilePath + ".tmp/inside");
    ::testing::internal::CaptureStderr();
    // Still 200, because the sign-in is valid in memory. The unsaved flag checked below is what
    // keeps the record marked for a later save.
    expectPage(callback("?handoff=code"), 200, completeUnsavedPage);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(currentState().authState, "signed_in");
    EXPECT_TRUE(currentState().unsaved);
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));

    // The keeper saves it once the storage takes it again, without a request.
    std::filesystem::remove_all(stateFilePath + ".tmp");
    ::testing::internal::CaptureStderr();
    // No request is sent meanwhile, so the flag can clear only through the service's own retry,
    // which has eight seconds to happen.
    EXPECT_TRUE(test::waitUntil([this] { return !currentState().unsaved; }, std::chrono::seconds(8)));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loadAuthState(stateFilePath).accountUserId, "user-7");
}

TEST_F(CallbackTest, TokenAlreadyExpiredIsIncompleteAndKeepsThePendingSignIn) {
    pendingSignIn(site.baseUrl());
    const ServiceAuthState before = currentState();
    // The challenge matches, so it is the expiry one millisecond before now that makes the reply
    // incomplete, with 502 and not the 409 of a mismatch.
    site.reply(200, redeemReply(challenge, now - 1));
    expectPage(callback("?handoff=abc"), 502, incompletePage);
    EXPECT_EQ(currentState(), before);
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));
}

struct CallbackDuringRedemption : CallbackTest {
    std::future<httplib::Result> redemption;

    // The future comes from std::async and waits for its task when destroyed. This body runs
    // before the members go, so a test that ends early does not hang on a callback whose reply is
    // still held.
    ~CallbackDuringRedemption() { site.release(); }

    // A callback whose website has received the redeem request and not answered yet.
    void startHeldCallback(std::size_t requestsBefore = 0) {
        // Must come before the callback starts, or the site could reply before the test has done
        // anything in between.
        site.hold();
        redemption = std::async(std::launch::async, [this] { return callback("?handoff=abc"); });
        // Waits until the request has reached the website; from here on the service has passed its
        // first look at the pending sign-in. requestsBefore counts those the site had already
        // received.
        ASSERT_TRUE(site.awaitRequests(requestsBefore + 1)) << "the website was never asked";
    }
    // A wait of zero seconds just asks for the state: timeout means the callback has no answer
    // yet.
    bool stillRedeeming() { return redemption.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; }
    httplib::Result finish() {
        // The reply has to be let go first, as get blocks until the callback is answered. get may
        // be called once per started callback.
        site.release();
        return redemption.get();
    }
};

TEST_F(CallbackDuringRedemption, StatusStartAndSignOutDoNotWaitForTheWebsite) {
    pendingSignIn(site.baseUrl());
    site.reply(200, redeemReply(challenge, now + hourMs));
    startHeldCallback();

    auto client = this->client();
    const auto health = client.Get("/health");
    const auto status = client.Get("/api/v1/auth/status");
    const auto start = client.Post("/api/v1/auth/sign-in/start", "", "application/json");
    ASSERT_TRUE(health && status && start);
    // Asked after the three answers have arrived: if the callback were finished by now, they might
    // have waited for it.
    EXPECT_TRUE(stillRedeeming()) << "an answer waited for the website";
    EXPECT_EQ(test::jsonMember(status->body, "authState"), "sign_in_pending");
    // Starting again while a sign-in is pending returns the same challenge, which is why the held
    // callback can still complete below.
    EXPECT_EQ(test::jsonMember(start->body, "challengeId"), challenge);

    expectPage(finish(), 200, completePage);
    EXPECT_EQ(currentState().authState, "signed_in");
}

TEST_F(CallbackDuringRedemption, SignOutMeanwhileLeavesTheMachineSignedOut) {
    pendingSignIn(site.baseUrl());
    site.reply(200, redeemReply(challenge, now + hourMs));
    startHeldCallback();
    ASSERT_TRUE(client().Post("/api/v1/auth/sign-out", "", "application/json"));
    EXPECT_TRUE(stillRedeeming());

    // The website accepts the handoff, yet the page says expired: the service looks at the record
    // again after the reply and finds the sign-in gone.
    expectPage(finish(), 409, expiredPage);
    const ServiceAuthState after = currentState();
    EXPECT_EQ(after.authState, "signed_out");
    EXPECT_EQ(after.accountUserId, "");
    EXPECT_EQ(loadAuthState(stateFilePath), after);
}

// Signing out first is what makes the start open a new challenge; without it the old one would be
// returned, as the test above shows.
TEST_F(CallbackDuringRedemption, NewSignInMeanwhileIsNotCompletedByTheOldOne) {
    pendingSignIn(site.baseUrl());
    site.reply(200, redeemReply(challenge, now + hourMs));
    startHeldCallback();
    auto client = this->client();
    ASSERT_TRUE(client.Post("/api/v1/auth/sign-out", "", "application/json"));
    const auto started = client.Post("/api/v1/auth/sign-in/start", "", "application/json");
    ASSERT_TRUE(started);

    // The late reply belongs to the ended sign-in, so it must neither complete nor remove the new
    // one.
    expectPage(finish(), 409, expiredPage);
    const ServiceAuthState after = currentState();
    ASSERT_TRUE(after.pendingAuth);
    EXPECT_EQ(after.pendingAuth->challengeId, test::jsonMember(started->body, "challengeId"));
    EXPECT_EQ(after.accountUserId, "");
}

TEST_F(CallbackDuringRedemption, TwoCallbacksForOneChallengeCompleteItOnce) {
    pendingSignIn(site.baseUrl());
    site.reply(200, redeemReply(challenge, now + hourMs));
    startHeldCallback();
    auto second = std::async(std::launch::async, [this] { return callback("?handoff=abc"); });
    // Both requests must be at the website before the release, so that both callbacks found the
    // sign-in pending and race to complete it.
    ASSERT_TRUE(site.awaitRequests(2)) << "the website was never asked twice";

    const auto first = finish();
    const auto other = second.get();
    ASSERT_TRUE(first && other);
    // Either callback may win, so the statuses are compared without regard to order: one 200 and
    // one 409.
    EXPECT_EQ(std::multiset<int>({first->status, other->status}), std::multiset<int>({200, 409}));
    // Picks the one that lost, whichever it was; it sees the same page as a reload after success.
    EXPECT_EQ((first->status == 200 ? other : first)->body, expiredPage);
    EXPECT_EQ(currentState().authState, "signed_in");
}

}  // namespace
}  // namespace veltrix
