/*
 * Starts browser sign-ins and signs the account out, each as one request handler working on the
 * shared auth record. Both handlers hold the context's state mutex from their first look at the
 * record until the answer is built. A start expires stale data first, then reports an existing
 * account, reuses the pending sign-in or creates one, and may open its page in the browser. A
 * sign-out clears account and pending sign-in in memory before it deals with the file.
 */
#include "signin.h"

#include "config.h"
#include "json.h"
#include "platform.h"
#include "response.h"
#include "status.h"
#include "text.h"

#include <chrono>

namespace veltrix {

namespace {

constexpr char alreadySignedInStatusWord[] = "already_signed_in";
constexpr char pendingStatusWord[] = "pending";
constexpr char signedOutStatusWord[] = "signed_out";
constexpr char accountNotRemovedMessage[] = "Veltrix Service could not remove the account from this machine.";

bool readsAsTrue(const juce::var& value) {
    if (value.isBool())
        return static_cast<bool>(value);
    if (value.isInt() || value.isInt64() || value.isDouble())
        return static_cast<double>(value) != 0.0;
    return false;
}

// One launch per pending sign-in per second at most: a page or program that
// repeats its start must not flood the desktop with browser windows.
constexpr auto browserLaunchInterval = std::chrono::seconds(1);

struct BrowserLaunch {
    std::string challengeId;
    std::chrono::steady_clock::time_point at;
};

// Guarded by the state lock, like the record whose pending sign-in it follows.
BrowserLaunch lastBrowserLaunch;

// Call with the state lock held. False means either a launch held back or one that failed.
bool openSignInPage(const PendingAuth& pending) {
    const auto now = std::chrono::steady_clock::now();
    // With a launch at 10.0 s, a repeat at 10.4 s is held back and one at 11.0 s passes. Another
    // challenge passes at once.
    if (lastBrowserLaunch.challengeId == pending.challengeId && now - lastBrowserLaunch.at < browserLaunchInterval)
        return false;
    if (!platform::openUrlInBrowser(buildSignInUrl(pending)))
        return false;
    // Recorded only after success, so a failed launch can be retried without waiting.
    lastBrowserLaunch = {pending.challengeId, now};
    return true;
}

void startPendingSignIn(ServiceAuthState& state, const std::string& siteBaseUrl) {
    const std::string challengeId = generateChallengeId();
    const std::int64_t now = currentTimeUnixMs();
    // Both times come from one clock reading: a start at 1000000 expires at 1600000.
    state.pendingAuth = PendingAuth{challengeId, siteBaseUrl, now, now + pendingAuthLifetimeMs};
    state.websiteBaseUrl = siteBaseUrl;
    state.lastUpdatedAtUnixMs = now;
    recomputeAuthState(state);
}

}  // namespace

SignInStartRequest parseSignInStartRequest(const std::string& body) {
    SignInStartRequest request{normalizeBaseUrl(""), false};
    juce::var document;
    if (body.empty() || !parseJson(body, document) || !isJsonObject(document))
        return request;
    // A missing member reads as empty text, which selects the same default site as an unreadable
    // body.
    request.siteBaseUrl = normalizeBaseUrl(jsonMemberText(document, "siteBaseUrl"));
    request.openBrowser = readsAsTrue(document["openBrowser"]);
    return request;
}

std::string generateChallengeId() {
    return secureRandomHex(16);
}

void handleSignInStart(RouteContext& context, const Request& request, Answer& answer) {
    applyCorsHeaders(request, answer);
    const SignInStartRequest signIn = parseSignInStartRequest(request.body);

    std::lock_guard<std::mutex> lock(context.stateMutex);
    ServiceAuthState& state = context.state;
    // Must precede the checks below, or a lapsed sign-in would be handed out again.
    expireAndSaveAuthState(state, context.stateFilePath);

    if (state.authState == signedInState) {
        setJsonAnswer(answer, buildAuthStatusJson(alreadySignedInStatusWord, state));
        return;
    }
    // A sign-in still pending keeps its challenge and site; the site in a repeated request is then
    // ignored.
    if (!state.pendingAuth) {
        startPendingSignIn(state, signIn.siteBaseUrl);
        saveOrMarkUnsaved(state, context.stateFilePath);
    }

    const bool browserOpened = signIn.openBrowser && openSignInPage(*state.pendingAuth);
    juce::var document = buildAuthStatusJson(pendingStatusWord, state);
    members(document).setProperty("browserOpened", browserOpened);
    setJsonAnswer(answer, document);
}

void handleSignOut(RouteContext& context, const Request& request, Answer& answer) {
    applyCorsHeaders(request, answer);
    std::lock_guard<std::mutex> lock(context.stateMutex);
    ServiceAuthState& state = context.state;
    state.pendingAuth.reset();
    state.accountUserId.clear();
    state.accountEmail.clear();
    state.serviceAccessToken.clear();
    state.serviceAccessExpiresAtUnixMs = 0;
    state.lastUpdatedAtUnixMs = currentTimeUnixMs();
    recomputeAuthState(state);
    // The account must not stay on disk: without a save, the file goes.
    if (!saveOrMarkUnsaved(state, context.stateFilePath) && !platform::removeFile(context.stateFilePath)) {
        // Reached only when both the save and the removal failed; the record in memory is signed
        // out even so.
        setErrorAnswer(answer, 500, errorStatusWord, accountNotRemovedMessage);
        return;
    }
    setJsonAnswer(answer, buildAuthStatusJson(signedOutStatusWord, state));
}

}  // namespace veltrix
