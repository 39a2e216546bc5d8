/*
 * Redeems handoff codes against a scripted local website and compares the resulting record or the
 * exact error text. The tests that call redeemHandoff aim a pending sign-in at the site, and
 * several also look at the requests it received. Those that call readRedeemReply pass a status, a
 * body and a clock reading directly, which pins down cases such as an expiry equal to the present
 * moment. A reply is judged by its status first, then as JSON, then by its members.
 */
#include "config.h"
#include "json.h"
#include "redeem.h"
#include "redeem_http.h"
#include "scripted_site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace veltrix {
namespace {

using test::ScriptedSite;

// The checks compare these texts whole, so a change of wording in the client has to be repeated
// here. Only `rejected` may have something after it: a space and the website's body, left off when
// that body is empty, as the 404 case shows.
const std::string unreachable = "Veltrix Service could not reach the website auth handoff endpoint.";
const std::string rejected = "Veltrix Service auth handoff was rejected by the website.";
const std::string invalidJson = "Veltrix Service auth handoff returned invalid JSON.";
const std::string invalidPayload = "Veltrix Service auth handoff returned an invalid payload.";
const std::string incomplete = "Veltrix Service auth handoff response was incomplete.";

// 2100-01-01: a token expiry that stays ahead of any clock these tests run under.
const std::string farFuture = "4102444800000";

// Both arguments are pasted in as raw JSON, so the caller picks the type: 0 gives a number, "soon"
// with its quotes a string. An e-mail passed here has to bring its own quotes, or the reply stops
// being JSON.
std::string replyWith(const std::string& expiry, const std::string& email = "\"ada@example.com\"") {
    return R"({"challengeId": "c1", "accountUserId": "u1", "accountEmail": )" + email +
           R"(, "serviceAccessToken": "t1", "serviceAccessExpiresAtUnixMs": )" + expiry + "}";
}

// The last two values are the start and the lapse in Unix milliseconds, long past on any clock.
// Redemptions with this record still succeed below, so redeemHandoff itself does not refuse a
// lapsed sign-in.
PendingAuth pendingFor(const std::string& baseUrl) {
    return PendingAuth{"c1", baseUrl, 1, 2};
}

TEST(RedeemHandoff, UnreachableWebsite) {
    std::string error = "left alone on success";
    EXPECT_FALSE(redeemHandoff(pendingFor("http://127.0.0.1:" + std::to_string(test::closedPort())), "h", error));
    EXPECT_EQ(error, unreachable);
}

TEST(RedeemHandoff, NeverCallsTheServiceItself) {
    const std::string port = std::to_string(listenPort);
    for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port + "/site"}) {
        std::string error;
        EXPECT_FALSE(redeemHandoff(pendingFor(base), "h", error)) << base;
        EXPECT_EQ(error, unreachable) << base;
    }
}

TEST(RedeemHandoff, SendsOneJsonPostAndReturnsTheTrimmedRecord) {
    ScriptedSite site;
    // Several conversions are packed into one reply: spaces around strings are trimmed, the number
    // 42 becomes the text "42", and an expiry sent as a string becomes an integer. The unknown
    // `extra` is ignored, and the absent expiresAtUtc comes out empty without failing the
    // redemption.
    site.reply(200, R"({"challengeId": " c1 ", "accountUserId": 42, "accountEmail": "ada@example.com",
        "issuedAtUtc": " 2026-01-01T00:00:00Z ", "serviceAccessToken": "t1",
        "serviceAccessExpiresAtUnixMs": ")" + farFuture + R"(", "extra": [1, 2]})");
    std::string error;
    const auto redemption = redeemHandoff(pendingFor(site.baseUrl()), "code \"1\"", error);
    ASSERT_TRUE(redemption) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(redemption->challengeId, "c1");
    EXPECT_EQ(redemption->accountUserId, "42");
    EXPECT_EQ(redemption->accountEmail, "ada@example.com");
    EXPECT_EQ(redemption->issuedAtUtc, "2026-01-01T00:00:00Z");
    EXPECT_EQ(redemption->expiresAtUtc, "");
    EXPECT_EQ(redemption->serviceAccessToken, "t1");
    EXPECT_EQ(redemption->serviceAccessExpiresAtUnixMs, std::stoll(farFuture));

    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The code holds two quotes, which must arrive escaped. The layout counts too, with CRLF line
    // ends and a two-space indent, so another JSON formatting fails here although it means the
    // same.
    EXPECT_EQ(requests[0].body, "{\r\n  \"handoff\": \"code \\\"1\\\"\"\r\n}");
    const auto header = [&](const char* name) {
        const auto found = requests[0].headers.find(name);
        return found == requests[0].headers.end() ? std::string() : found->second;
    };
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("Content-Length"), std::to_string(requests[0].body.size()));
    // Nothing beyond what a plain POST carries: no Expect, no Accept-Encoding.
    std::set<std::string> names;
    for (const auto& [name, value] : requests[0].headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.rfind("remote_", 0) != 0 && lower.rfind("local_", 0) != 0)
            names.insert(lower);
    }
    EXPECT_EQ(names, (std::set<std::string>{"accept", "content-length", "content-type", "host", "user-agent"}));
}

// `requests` counts each POST the site receives, the first included: 1 means the redirect was not
// followed, 2 that it was followed once.
struct RedirectCase {
    int status;
    std::string location;  // "{site}" stands for the website's host and port
    std::string error;     // empty: success
    std::size_t requests;
};

class RedeemRedirect : public ::testing::TestWithParam<RedirectCase> {};

// Within the website's origin a redirect repeats the same POST with its body;
// anywhere else, and beyond the second, the redemption fails without sending it.
TEST_P(RedeemRedirect, RepeatsThePostOnlyWithinTheOrigin) {
    ScriptedSite site;
    site.reply(200, replyWith(farFuture));
    std::string location = GetParam().location;
    if (const auto at = location.find("{site}"); at != std::string::npos)
        location.replace(at, 6, "127.0.0.1:" + std::to_string(site.port));
    site.redirect(GetParam().status, location);

    std::string error;
    // With a base ending in /moved, the first POST is redirected. A target outside /moved, such as
    // redeemPath, gets the 200 reply; one still under it is redirected again, which is how the
    // cases run past the limit of two.
    const auto redemption = redeemHandoff(pendingFor(site.baseUrl() + "/moved"), "h", error);
    EXPECT_EQ(error, GetParam().error) << location;
    EXPECT_EQ(redemption.has_value(), GetParam().error.empty());
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), GetParam().requests) << location;
    for (const auto& received : requests) {
        EXPECT_EQ(received.method, "POST");
        EXPECT_EQ(received.body, requests[0].body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedeemRedirect,
    ::testing::Values(RedirectCase{302, redeemPath, "", 2}, RedirectCase{301, redeemPath, "", 2},
                      RedirectCase{303, redeemPath, "", 2}, RedirectCase{307, redeemPath, "", 2},
                      RedirectCase{308, redeemPath, "", 2},
                      RedirectCase{302, std::string("http://{site}") + redeemPath, "", 2},
                      RedirectCase{302, "redeem-again", unreachable, 3},  // a relative one stays under /moved
                      RedirectCase{302, "/moved/once-more", unreachable, 3},
                      RedirectCase{302, "http://localhost:1/api/service-auth/redeem", unreachable, 1},
                      RedirectCase{302, "//evil.test/api/service-auth/redeem", unreachable, 1},
                      RedirectCase{302, "https://{site}/api/service-auth/redeem", unreachable, 1},
                      RedirectCase{302, "http://{site}@evil.test/", unreachable, 1},
                      RedirectCase{302, "http://127.0.0.1:45981/api/v1/auth/callback?handoff=zz", unreachable, 1},
                      RedirectCase{302, "", rejected, 1}));

TEST(RedeemHandoff, ReadsAtMost64KiB) {
    ScriptedSite site;
    std::string error;
    // Padding with spaces after the closing brace keeps the JSON valid, so the size alone decides.
    // At exactly maximumReplyBytes it is redeemed; one byte more gives the unreachable error, not
    // the one for invalid JSON.
    std::string longest = replyWith(farFuture);
    longest.resize(maximumReplyBytes, ' ');
    site.reply(200, longest);
    EXPECT_TRUE(redeemHandoff(pendingFor(site.baseUrl()), "h", error)) << error;

    site.reply(200, longest + " ");
    EXPECT_FALSE(redeemHandoff(pendingFor(site.baseUrl()), "h", error));
    EXPECT_EQ(error, unreachable);

    // A rejection shows the first 1,000 characters of what the website said.
    site.reply(401, std::string(3 * maximumReplyBytes, '"'));
    EXPECT_FALSE(redeemHandoff(pendingFor(site.baseUrl()), "h", error));
    EXPECT_EQ(error, rejected + " " + std::string(1000, '"'));
}

struct ReplyCase {
    int status;
    std::string body;
    std::string error;  // empty: success
};

class RedeemReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RedeemReply, IsCheckedInOrder) {
    ScriptedSite site;
    site.reply(GetParam().status, GetParam().body);
    std::string error;
    const auto redemption = redeemHandoff(pendingFor(site.baseUrl()), "h", error);
    EXPECT_EQ(error, GetParam().error) << GetParam().status << " " << GetParam().body;
    EXPECT_EQ(redemption.has_value(), GetParam().error.empty());
}

// 204 passes as a 2xx status and then fails as JSON, because its body is empty. A bare 42 or null
// counts as invalid JSON, an array as an invalid payload, and {} as incomplete. The expiry 1000
// lies one second after the epoch, and 99999999999999999999 exceeds a signed 64-bit integer, which
// ends near 9.2e18; both make the reply incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedeemReply,
    ::testing::Values(ReplyCase{401, "{\"error\": \"invalid_handoff\"} ", rejected + " {\"error\": \"invalid_handoff\"} "},
                      ReplyCase{404, "", rejected},
                      ReplyCase{300, "", rejected}, ReplyCase{500, "<b>down</b>", rejected + " <b>down</b>"},
                      ReplyCase{204, "", invalidJson}, ReplyCase{200, "  \r\n", invalidJson},
                      ReplyCase{200, "not json", invalidJson}, ReplyCase{200, "42", invalidJson},
                      ReplyCase{200, "\"text\"", invalidJson}, ReplyCase{200, "null", invalidJson},
                      ReplyCase{200, "[]", invalidPayload}, ReplyCase{200, "[{\"challengeId\": \"c1\"}]", invalidPayload},
                      ReplyCase{200, "{}", incomplete}, ReplyCase{200, replyWith(farFuture, "\"   \""), incomplete},
                      ReplyCase{200, replyWith("0"), incomplete}, ReplyCase{200, replyWith("-5"), incomplete},
                      ReplyCase{200, replyWith("1000"), incomplete},
                      ReplyCase{200, replyWith("\"soon\""), incomplete},
                      ReplyCase{200, replyWith("\"99999999999999999999\""), incomplete},
                      ReplyCase{200, replyWith("99999999999999999999"), incomplete},
                      ReplyCase{200, replyWith(farFuture + ".9"), ""},
                      ReplyCase{201, replyWith("\"" + farFuture + "\""), ""},
                      // A challenge that is no string is still there; the caller finds it does not match.
                      ReplyCase{200, R"({"challengeId": {"id": "c1"}, "accountUserId": "u1", "accountEmail": "a@b",
                                         "serviceAccessToken": "t1", "serviceAccessExpiresAtUnixMs": )" + farFuture + "}", ""},
                      ReplyCase{299, replyWith(farFuture), ""}));

constexpr std::int64_t now = 1700000000000;

TEST(RedeemReplyChecks, StatusIsJudgedBeforeTheBody) {
    // An informational status never reaches the client as a final answer, so it is checked here.
    std::string error;
    EXPECT_FALSE(readRedeemReply(199, replyWith(farFuture), now, error));
    EXPECT_EQ(error, rejected + " " + replyWith(farFuture));
    EXPECT_FALSE(readRedeemReply(300, "[]", now, error));
    EXPECT_EQ(error, rejected + " []");
    EXPECT_FALSE(readRedeemReply(500, std::string(maximumReplyBytes + 1, 'x'), now, error));
    EXPECT_EQ(error, rejected + " " + std::string(1000, 'x'));
    EXPECT_TRUE(readRedeemReply(200, replyWith(farFuture), now, error));
}

TEST(RedeemReplyChecks, RejectionTextIsCutBetweenCharacters) {
    std::string error;
    std::string twoByteCharacters;
    // 1,001 characters of two bytes make 2,002 bytes. The limit of 1,000 counts characters, so
    // 2,000 bytes remain; counting bytes would keep only 500 characters.
    for (int i = 0; i < 1001; ++i)
        twoByteCharacters += "\xC3\xA9";  // é
    EXPECT_FALSE(readRedeemReply(403, twoByteCharacters, now, error));
    EXPECT_EQ(error, rejected + " " + twoByteCharacters.substr(0, 2000));
}

TEST(RedeemReplyChecks, ExpiryMustLieAhead) {
    std::string error;
    // The fraction is dropped, not rounded: now.9 becomes now, which is still ahead of a clock at
    // now - 1.
    EXPECT_EQ(readRedeemReply(200, replyWith(std::to_string(now) + ".9"), now - 1, error)->serviceAccessExpiresAtUnixMs,
              now);
    EXPECT_EQ(readRedeemReply(200, replyWith("\" " + std::to_string(now + 1) + " \""), now, error)
                  ->serviceAccessExpiresAtUnixMs,
              now + 1);
    // An expiry equal to the clock is already too late; the first accepted value is now + 1.
    EXPECT_FALSE(readRedeemReply(200, replyWith(std::to_string(now)), now, error));
    EXPECT_EQ(error, incomplete);
}

TEST(RedeemReplyChecks, MembersBeyondTheirSizeAreIncomplete) {
    const auto reply = [](std::size_t challenge, std::size_t user, std::size_t email, std::size_t token) {
        return R"({"challengeId": ")" + std::string(challenge, 'c') + R"(", "accountUserId": ")" +
               std::string(user, 'u') + R"(", "accountEmail": ")" + std::string(email, 'e') +
               R"(", "serviceAccessToken": ")" + std::string(token, 't') +
               R"(", "serviceAccessExpiresAtUnixMs": )" + farFuture + "}";
    };
    // Challenge id 128 bytes, user id 256, e-mail 320, token 16 KiB.
    const std::size_t challenge = 128, user = 256, email = 320, token = 16 * 1024;
    std::string error;
    EXPECT_TRUE(readRedeemReply(200, reply(challenge, user, email, token), now, error)) << error;
    // Each reply goes one byte over in a single member while the other three stay at their limits,
    // so every limit is tried on its own.
    for (const std::string& longer :
         {reply(challenge + 1, user, email, token), reply(challenge, user + 1, email, token),
          reply(challenge, user, email + 1, token), reply(challenge, user, email, token + 1)}) {
        EXPECT_FALSE(readRedeemReply(200, longer, now, error));
        EXPECT_EQ(error, incomplete);
    }
}

}  // namespace
}  // namespace veltrix
