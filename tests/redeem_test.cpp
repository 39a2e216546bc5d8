#include "json.h"
#include "redeem.h"
#include "scripted_site.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

using test::ScriptedSite;

const std::string rejected = "Veltrix Service auth handoff was rejected by the website.";
const std::string invalidJson = "Veltrix Service auth handoff returned invalid JSON.";
const std::string invalidPayload = "Veltrix Service auth handoff returned an invalid payload.";
const std::string incomplete = "Veltrix Service auth handoff response was incomplete.";

std::string replyWith(const std::string& expiry, const std::string& email = "\"ada@example.com\"") {
    return R"({"challengeId": "c1", "accountUserId": "u1", "accountEmail": )" + email +
           R"(, "serviceAccessToken": "t1", "serviceAccessExpiresAtUnixMs": )" + expiry + "}";
}

PendingAuth pendingFor(const std::string& baseUrl) {
    return PendingAuth{"c1", baseUrl, 1, 2};
}

TEST(RedeemHandoff, UnreachableWebsite) {
    std::string error = "left alone on success";
    EXPECT_FALSE(redeemHandoff(pendingFor("http://127.0.0.1:" + std::to_string(test::closedPort())), "h", error));
    EXPECT_EQ(error, "Veltrix Service could not reach the website auth handoff endpoint.");
}

TEST(RedeemHandoff, SendsOneJsonPostAndReturnsTheTrimmedRecord) {
    ScriptedSite site;
    site.reply(200, R"({"challengeId": " c1 ", "accountUserId": 42, "accountEmail": "ada@example.com",
        "issuedAtUtc": " 2026-01-01T00:00:00Z ", "serviceAccessToken": "t1",
        "serviceAccessExpiresAtUnixMs": "1790000000000", "extra": [1, 2]})");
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
    EXPECT_EQ(redemption->serviceAccessExpiresAtUnixMs, 1790000000000);

    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "{\r\n  \"handoff\": \"code \\\"1\\\"\"\r\n}");
    const auto header = [&](const char* name) {
        const auto found = requests[0].headers.find(name);
        return found == requests[0].headers.end() ? std::string() : found->second;
    };
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Accept"), "application/json");
}

TEST(RedeemHandoff, FollowsUpToTwoRedirects) {
    ScriptedSite site;
    site.reply(200, replyWith("1790000000000"));
    std::string error;
    EXPECT_TRUE(redeemHandoff(pendingFor(site.baseUrl() + "/old"), "h", error)) << error;
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_FALSE(redeemHandoff(pendingFor(site.baseUrl() + "/loop"), "h", error));
    EXPECT_EQ(error, "Veltrix Service could not reach the website auth handoff endpoint.");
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

INSTANTIATE_TEST_SUITE_P(
    Cases, RedeemReply,
    ::testing::Values(ReplyCase{401, "{\"error\": \"invalid_handoff\"} ", rejected + " {\"error\": \"invalid_handoff\"} "},
                      ReplyCase{404, "", rejected},
                      ReplyCase{300, "", rejected}, ReplyCase{500, "<b>down</b>", rejected + " <b>down</b>"},
                      ReplyCase{204, "", invalidJson}, ReplyCase{200, "  \r\n", invalidJson},
                      ReplyCase{200, "not json", invalidJson}, ReplyCase{200, "42", invalidJson},
                      ReplyCase{200, "\"text\"", invalidJson}, ReplyCase{200, "null", invalidJson},
                      ReplyCase{200, "[]", invalidPayload}, ReplyCase{200, "[{\"challengeId\": \"c1\"}]", invalidPayload},
                      ReplyCase{200, "{}", incomplete}, ReplyCase{200, replyWith("1790000000000", "\"   \""), incomplete},
                      ReplyCase{200, replyWith("0"), incomplete}, ReplyCase{200, replyWith("-5"), incomplete},
                      ReplyCase{200, replyWith("\"soon\""), incomplete},
                      ReplyCase{200, replyWith("\"99999999999999999999\""), incomplete},
                      ReplyCase{200, replyWith("99999999999999999999"), incomplete},
                      ReplyCase{200, replyWith("1790000000000.9"), ""}, ReplyCase{201, replyWith("\"17\""), ""},
                      // A challenge that is no string is still there; the caller finds it does not match.
                      ReplyCase{200, R"({"challengeId": {"id": "c1"}, "accountUserId": "u1", "accountEmail": "a@b",
                                         "serviceAccessToken": "t1", "serviceAccessExpiresAtUnixMs": 5})", ""},
                      ReplyCase{299, replyWith("1790000000000"), ""}));

TEST(RedeemReplyChecks, StatusIsJudgedBeforeTheBody) {
    // An informational status never reaches the client as a final answer, so it is checked here.
    std::string error;
    EXPECT_FALSE(readRedeemReply(199, replyWith("5"), error));
    EXPECT_EQ(error, rejected + " " + replyWith("5"));
    EXPECT_FALSE(readRedeemReply(300, "[]", error));
    EXPECT_EQ(error, rejected + " []");
    EXPECT_TRUE(readRedeemReply(200, replyWith("5"), error));
}

TEST(RedeemReplyChecks, ExpiryReadsAsTheDocumentSays) {
    std::string error;
    EXPECT_EQ(readRedeemReply(200, replyWith("1790000000000.9"), error)->serviceAccessExpiresAtUnixMs, 1790000000000);
    EXPECT_EQ(readRedeemReply(200, replyWith("\" 1790000000000 \""), error)->serviceAccessExpiresAtUnixMs,
              1790000000000);
}

}  // namespace
}  // namespace veltrix
