/*
 * Checks the sign-in start and sign-out routes over real HTTP, and the request parser and
 * challenge generator by direct calls. A route test seeds the in-memory record with setState,
 * sends a request through post(), then compares the JSON answer with currentState() and with what
 * loadAuthState reads back from disk. Seeding does not touch the file, so the file's presence
 * afterwards shows whether the request wrote it. The browser tests put a script named xdg-open
 * first on PATH and learn from the file it leaves what the service launched.
 */
#include "client_answer.h"
#include "records.h"
#include "route_fixture.h"
#include "signin.h"
#include "status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veltrix {
namespace {

using test::readFile;
using test::RouteFixture;
using test::ScopedEnvironment;
using test::writeFile;
using test::hourMs;
using test::signedInRecord;
using test::parsedJson;

// Two fallbacks are kept apart. A body that is not a JSON object, or a siteBaseUrl that is
// missing, null or blank, gives the configured site; a siteBaseUrl that is present but
// unacceptable, such as 42 or an https address, gives the built-in default even though a site is
// configured.
TEST(ParseSignInStartRequest, FallsBackToDefaults) {
    ScopedEnvironment site(siteUrlVariable, "http://localhost:9999/");
    struct Case {
        std::string body;
        std::string siteBaseUrl;
        bool openBrowser;
    };
    const std::string fallback = defaultWebsiteBaseUrl;
    // For openBrowser, true and the number 2 count as yes, while 0, null and the string "true"
    // count as no. The last row nests 100000 brackets, which could exhaust the stack of a
    // recursive parser; it has to end like any other unusable body.
    for (const Case& c : std::vector<Case>{
             {"", "http://localhost:9999", false},
             {"not json", "http://localhost:9999", false},
             {"[{\"openBrowser\": true}]", "http://localhost:9999", false},
             {"\"http://localhost:3000\"", "http://localhost:9999", false},
             {"{\"siteBaseUrl\": \"  http://localhost:3000/ \", \"openBrowser\": true}", "http://localhost:3000", true},
             {"{\"siteBaseUrl\": null, \"openBrowser\": 2}", "http://localhost:9999", true},
             {"{\"siteBaseUrl\": \"   \", \"openBrowser\": 0}", "http://localhost:9999", false},
             {"{\"siteBaseUrl\": \"https://example.org\"}", fallback, false},
             {"{\"siteBaseUrl\": 42, \"openBrowser\": \"true\"}", fallback, false},
             {"{\"siteBaseUrl\": {\"a\": 1}, \"openBrowser\": null}", fallback, false},
             {"{\"siteBaseUrl\": [\"http://localhost:3000\"]}", fallback, false},
             {"{\"openBrowser\": false}", "http://localhost:9999", false},
             {std::string(100000, '[') , "http://localhost:9999", false},
         }) {
        const SignInStartRequest request = parseSignInStartRequest(c.body);
        // Cutting the body to 80 characters keeps a failure of the 100000-bracket row readable.
        EXPECT_EQ(request.siteBaseUrl, c.siteBaseUrl) << c.body.substr(0, 80);
        EXPECT_EQ(request.openBrowser, c.openBrowser) << c.body.substr(0, 80);
    }
}

TEST(GenerateChallengeId, Is32LowercaseHexCharactersAndNeverRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string challenge = generateChallengeId();
        // The length has to be asserted separately, because the character check below would also
        // pass for an empty or short string.
        ASSERT_EQ(challenge.size(), 32u);
        EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos) << challenge;
        EXPECT_TRUE(seen.insert(challenge).second);
    }
}

// Bases are constructed before members, so the server is already serving when site sets the
// variable. Tests that call site.apply() therefore rely on the service reading the variable while
// it handles a request, not at startup.
struct SignInTest : ::testing::Test, RouteFixture {
    ScopedEnvironment site{siteUrlVariable, std::nullopt};

    juce::var post(const std::string& path, const std::string& body = "") {
        const auto result = client().Post(path, body, "application/json");
        EXPECT_TRUE(test::answered(result));
        // The function returns a value, so it cannot use ASSERT; this check keeps a failed request
        // from being dereferenced and gives the caller an empty value instead.
        if (!result)
            return juce::var();
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        return parsedJson(result->body);
    }
    std::string stateFileText() { return readFile(stateFilePath); }
};

TEST_F(SignInTest, StartWithoutBodyCreatesPendingSignInForTheConfiguredWebsite) {
    site.apply("http://127.0.0.1:8787/");
    const juce::var answer = post("/api/v1/auth/sign-in/start");
    // Comparing whole vectors makes a missing, extra or reordered member fail, not just a wrong
    // value.
    EXPECT_EQ(test::jsonMemberNames(answer),
              (std::vector<std::string>{"status", "service", "apiVersion", "authState", "accountSignIn",
                                        "websiteBaseUrl", "lastUpdatedAtUtc", "challengeId", "signInUrl",
                                        "callbackUrl", "pendingAuthStartedAtUtc", "pendingAuthExpiresAtUtc",
                                        "browserOpened"}));
    EXPECT_EQ(test::jsonMember(answer, "status"), "pending");
    EXPECT_EQ(test::jsonMember(answer, "authState"), "sign_in_pending");
    // A missing member would also convert to false, so the type is checked before the value.
    EXPECT_TRUE(answer["browserOpened"].isBool());
    EXPECT_FALSE(static_cast<bool>(answer["browserOpened"]));
    const std::string challenge = test::jsonMember(answer, "challengeId");
    EXPECT_EQ(test::jsonMember(answer, "signInUrl"), "http://127.0.0.1:8787/auth/service?challenge=" + challenge);
    // The callback names the fixed port 45981, not the ephemeral port on which the fixture
    // listens.
    EXPECT_EQ(test::jsonMember(answer, "callbackUrl"), "http://127.0.0.1:45981/api/v1/auth/callback");

    const ServiceAuthState saved = loadAuthState(stateFilePath);
    ASSERT_TRUE(saved.pendingAuth);
    EXPECT_EQ(saved.pendingAuth->challengeId, challenge);
    // A pending sign-in lasts 600000 ms, ten minutes: one started at 1000000 expires at 1600000.
    EXPECT_EQ(saved.pendingAuth->expiresAtUnixMs, saved.pendingAuth->startedAtUnixMs + 600000);
    EXPECT_EQ(saved.lastUpdatedAtUnixMs, saved.pendingAuth->startedAtUnixMs);
    EXPECT_EQ(saved.websiteBaseUrl, "http://127.0.0.1:8787");
    EXPECT_EQ(test::jsonMember(answer, "pendingAuthExpiresAtUtc"), localTimeText(saved.pendingAuth->expiresAtUnixMs));
    EXPECT_EQ(test::jsonMember(answer, "lastUpdatedAtUtc"), test::jsonMember(answer, "pendingAuthStartedAtUtc"));
}

TEST_F(SignInTest, SiteBaseUrlIsTrimmedOrFallsBack) {
    site.apply("http://localhost:9999");
    // The record carries a website of its own, different from the configured one, so the last case
    // can show that the configured site wins over the remembered one.
    ServiceAuthState other;
    other.websiteBaseUrl = "http://127.0.0.1:1234";
    setState(other);
    const juce::var trimmed = post("/api/v1/auth/sign-in/start", "{\"siteBaseUrl\": \" http://localhost:3000/ \"}");
    EXPECT_EQ(test::jsonMember(trimmed, "signInUrl").rfind("http://localhost:3000/auth/service?challenge=", 0), 0u);
    EXPECT_EQ(currentState().websiteBaseUrl, "http://localhost:3000");

    // Seeding again drops the pending sign-in left by the previous request; otherwise this start
    // would return that one and ignore the new address.
    setState(other);
    post("/api/v1/auth/sign-in/start", "{\"siteBaseUrl\": \"https://evil.test\"}");
    EXPECT_EQ(currentState().websiteBaseUrl, defaultWebsiteBaseUrl);

    setState(other);
    post("/api/v1/auth/sign-in/start", "{}");
    EXPECT_EQ(currentState().websiteBaseUrl, "http://localhost:9999");
}

TEST_F(SignInTest, SecondStartReturnsTheSamePendingSignInWithoutWriting) {
    const juce::var first = post("/api/v1/auth/sign-in/start");
    const std::string fileBefore = stateFileText();
    // With the file gone, any write by the second start would show as the file coming back.
    std::filesystem::remove(stateFilePath);
    const juce::var second = post("/api/v1/auth/sign-in/start", "{\"siteBaseUrl\": \"http://localhost:3000\"}");
    EXPECT_EQ(test::jsonMember(second, "challengeId"), test::jsonMember(first, "challengeId"));
    EXPECT_EQ(test::jsonMember(second, "signInUrl"), test::jsonMember(first, "signInUrl"));
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));
    // Proves that the first start did write the file, so its absence above means something.
    EXPECT_FALSE(fileBefore.empty());
}

TEST_F(SignInTest, StartWhileSignedInChangesNothing) {
    const std::int64_t now = currentTimeUnixMs();
    const ServiceAuthState signedIn = signedInRecord(now);
    setState(signedIn);
    const juce::var answer = post("/api/v1/auth/sign-in/start", "{\"openBrowser\": true}");
    EXPECT_EQ(test::jsonMember(answer, "status"), "already_signed_in");
    EXPECT_EQ(test::jsonMember(answer, "authState"), "signed_in");
    EXPECT_FALSE(answer.getDynamicObject()->hasProperty("browserOpened"));
    // Comparing the whole record also catches a changed timestamp.
    EXPECT_EQ(currentState(), signedIn);
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));

    // Once the access has expired, the same request signs out and starts afresh.
    setState(test::expiredRecord(now));
    const juce::var restarted = post("/api/v1/auth/sign-in/start");
    EXPECT_EQ(test::jsonMember(restarted, "status"), "pending");
    EXPECT_EQ(currentState().serviceAccessToken, "");
}

TEST_F(SignInTest, StartAfterExpiryGivesANewChallenge) {
    setState(test::lapsedPendingRecord(currentTimeUnixMs()));
    const juce::var answer = post("/api/v1/auth/sign-in/start");
    EXPECT_NE(test::jsonMember(answer, "challengeId"), test::testChallengeId);
    // The new challenge must reach the disk too, replacing the lapsed one.
    EXPECT_EQ(loadAuthState(stateFilePath).pendingAuth->challengeId, test::jsonMember(answer, "challengeId"));
}

TEST_F(SignInTest, SignOutInEveryStateRewritesTheFile) {
    const std::int64_t now = currentTimeUnixMs();
    const ServiceAuthState signedIn = signedInRecord(now);
    ServiceAuthState pending;
    pending.pendingAuth = PendingAuth{"abc", "http://localhost", now, now + 600000};

    // Each record is taken by copy because recomputeAuthState modifies it and the elements of the
    // list are const.
    for (ServiceAuthState before : {ServiceAuthState(), signedIn, pending}) {
        recomputeAuthState(before);
        setState(before);
        // Removing the file each round ensures that the record loaded below was written by this
        // sign-out and not by the previous one.
        std::filesystem::remove(stateFilePath);
        const juce::var answer = post("/api/v1/auth/sign-out");
        EXPECT_EQ(test::jsonMember(answer, "status"), "signed_out");
        EXPECT_EQ(test::jsonMember(answer, "authState"), "signed_out");
        EXPECT_EQ(test::jsonMember(answer, "websiteBaseUrl"), normalizeBaseUrl(before.websiteBaseUrl));
        EXPECT_EQ(answer.getDynamicObject()->hasProperty("lastAuthAtUtc"), before.lastAuthAtUnixMs > 0);
        const ServiceAuthState saved = loadAuthState(stateFilePath);
        EXPECT_FALSE(saved.pendingAuth);
        EXPECT_EQ(saved.serviceAccessToken, "");
        EXPECT_EQ(saved.serviceAccessExpiresAtUnixMs, 0);
        EXPECT_EQ(saved.lastAuthAtUnixMs, before.lastAuthAtUnixMs);
        // Equality is allowed because the sign-out may fall in the same millisecond as now.
        EXPECT_GE(saved.lastUpdatedAtUnixMs, now);
    }
}

// Puts a recording xdg-open first on PATH.
struct BrowserTest : SignInTest {
    std::string recordPath = directory.file("opened-url");
    // The old PATH stays behind the test directory so that the script can still find mv.
    ScopedEnvironment path{"PATH", directory.path.string() + ":" + std::getenv("PATH")};

    BrowserTest() {
        const std::string script = directory.file("xdg-open");
        // The script writes to a .part file and then renames it, so a test that polls for the
        // final name cannot read half an address. printf adds no newline, which lets the text be
        // compared exactly.
        writeFile(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + recordPath + ".part\"\nmv \"" + recordPath +
                              ".part\" \"" + recordPath + "\"\n");
        ::chmod(script.c_str(), 0755);
    }

    // Waits because the start request may be answered before the launched script has finished
    // writing.
    std::string openedUrl() {
        test::waitUntil([this] { return std::filesystem::exists(recordPath); });
        return readFile(recordPath);
    }
};

TEST_F(BrowserTest, OpensExactlyTheSignInUrlWithoutAShell) {
    // A shell would run the $(...) part and create the marker file; $IFS stands in for a space,
    // which keeps literal blanks out of the address.
    const std::string hostile = "http://127.0.0.1:8787/$(touch$IFS" + directory.file("pwned") + ");x&y=1";
    const juce::var answer =
        post("/api/v1/auth/sign-in/start", "{\"siteBaseUrl\": \"" + hostile + "\", \"openBrowser\": true}");
    EXPECT_TRUE(static_cast<bool>(answer["browserOpened"]));
    EXPECT_EQ(test::jsonMember(answer, "signInUrl").rfind(hostile + "/auth/service?challenge=", 0), 0u);
    EXPECT_EQ(openedUrl(), test::jsonMember(answer, "signInUrl"));
    // Checked after openedUrl() has waited for the launch, so a shell would have had time to
    // create the file.
    EXPECT_FALSE(std::filesystem::exists(directory.file("pwned")));

}

TEST_F(BrowserTest, RepeatedStartsOpenOneWindowASecondAndLeaveNoThreadOrChild) {
    const auto started = std::chrono::steady_clock::now();
    const juce::var first = post("/api/v1/auth/sign-in/start", "{\"openBrowser\": true}");
    EXPECT_TRUE(static_cast<bool>(first["browserOpened"]));
    const juce::var again = post("/api/v1/auth/sign-in/start", "{\"openBrowser\": true}");
    // On a slow machine the two starts may lie more than a second apart, and then a second window
    // is allowed. The clock was read before the first request, so the measured time is never
    // shorter than the real gap.
    if (std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
        EXPECT_FALSE(static_cast<bool>(again["browserOpened"]));
    }
    EXPECT_EQ(test::jsonMember(again, "challengeId"), test::jsonMember(first, "challengeId"));

    // Openers that never return, one for each new pending sign-in.
    writeFile(directory.file("xdg-open"), "#!/bin/sh\nexec sleep 30\n");
    const auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
    const auto before = threads();
    // Signing out first gives each start a new challenge, and a new sign-in opens its window at
    // once, even within the second that holds back repeats.
    for (int i = 0; i < 20; ++i) {
        post("/api/v1/auth/sign-out", "");
        EXPECT_TRUE(static_cast<bool>(post("/api/v1/auth/sign-in/start", "{\"openBrowser\": true}")["browserOpened"]));
    }
    // A thread waiting on each opener would add 20, far beyond the margin of 4.
    EXPECT_LT(threads(), before + 5);
    // The openers sleep for 30 seconds, so they would still be listed here if they were children
    // of any thread of this process.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        EXPECT_EQ(readFile((task.path() / "children").string()), "") << task.path();
}

// The browser may outlive the service: holding the service's listener, it
// would keep the port from the service's next start.
TEST_F(BrowserTest, TheBrowserHoldsNoneOfTheServicesDescriptors) {
    // The script lists the targets of its own open descriptors; an inherited listener or
    // connection would read as "socket:[...]".
    writeFile(directory.file("xdg-open"), "#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"" +
                                              recordPath + ".part\"\nmv \"" + recordPath + ".part\" \"" + recordPath +
                                              "\"\n");
    EXPECT_TRUE(static_cast<bool>(post("/api/v1/auth/sign-in/start", "{\"openBrowser\": true}")["browserOpened"]));
    const std::string descriptors = openedUrl();
    EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
}

// PATH names a directory that does not exist, so no opener is found. The failed launch does not
// undo the sign-in: it stays pending, and the answer is still a 200.
TEST_F(BrowserTest, LaunchThatCannotStartReportsFalse) {
    path.apply(directory.file("nowhere"));
    const juce::var answer = post("/api/v1/auth/sign-in/start", "{\"openBrowser\": true}");
    EXPECT_FALSE(static_cast<bool>(answer["browserOpened"]));
    EXPECT_EQ(test::jsonMember(answer, "status"), "pending");
}

}  // namespace
}  // namespace veltrix
