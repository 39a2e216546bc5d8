#include "callback.h"

#include "config.h"
#include "log.h"
#include "redeem.h"
#include "response.h"
#include "text.h"

#include <optional>

namespace veltrix {

namespace {

constexpr char failedTitle[] = "Veltrix Sign-In Failed";
constexpr char expiredTitle[] = "Veltrix Sign-In Expired";
constexpr char completeTitle[] = "Veltrix Sign-In Complete";
constexpr char missingHandoffMessage[] = "The website did not provide a valid sign-in handoff.";
constexpr char noPendingMessage[] = "Start sign-in from Veltrix Service again.";
constexpr char mismatchMessage[] = "The website returned a mismatched sign-in challenge.";
constexpr char completeMessage[] = "Veltrix Service is now signed in on this machine. You can close this window.";
constexpr char completeUnsavedMessage[] = "Veltrix Service is signed in, but could not save the sign-in on this machine yet.";

constexpr char handoffParameter[] = "handoff";

// Why a sign-in ended without an account, for the one log line it gets: the
// page tells the browser, the log tells whoever looks after the machine.
constexpr char noHandoffReason[] =
    "the website's return to the callback carried no handoff; start the sign-in again from the program that asked "
    "for it.";
constexpr char noPendingReason[] =
    "no sign-in was pending (it lapsed after 10 minutes, a sign-out ended it, or it was completed already); start "
    "the sign-in again.";

void logFailedSignIn(const std::string& reason) {
    logLine("Veltrix Service sign-in failed: " + reason);
}

// The website's answer could not be used: what failed, where, and what to do.
std::string redemptionFailureReason(const PendingAuth& pending, const std::string& errorMessage) {
    // The message may quote the website's own answer.
    return printable(errorMessage) + " (" + printable(pending.websiteBaseUrl) + redeemPath + "); check that this machine reaches that " +
           "website and that " + siteUrlVariable + " names the right one, then start the sign-in again.";
}

void answerPage(Answer& answer, int status, const char* title, const std::string& message) {
    answer.status = status;
    answer.setContent(renderResultPage(title, message), htmlContentType);
}

void completeSignIn(ServiceAuthState& state, const HandoffRedemption& redemption) {
    const std::string pendingWebsite = state.pendingAuth->websiteBaseUrl;
    state.pendingAuth.reset();
    state.accountUserId = redemption.accountUserId;
    state.accountEmail = redemption.accountEmail;
    state.websiteBaseUrl = normalizeBaseUrl(pendingWebsite);
    state.serviceAccessToken = redemption.serviceAccessToken;
    state.serviceAccessExpiresAtUnixMs = redemption.serviceAccessExpiresAtUnixMs;
    const std::int64_t now = currentTimeUnixMs();
    state.lastAuthAtUnixMs = now;
    state.lastUpdatedAtUnixMs = now;
    recomputeAuthState(state);
}

// Under the lock: the expiry sweep, then a copy of the pending sign-in, if any.
std::optional<PendingAuth> takePendingSignIn(RouteContext& context) {
    std::lock_guard<std::mutex> lock(context.stateMutex);
    expireAndSaveAuthState(context.state, context.stateFilePath);
    return context.state.pendingAuth;
}

// Under the lock again, once the website has answered: completes the sign-in
// only if the one redeemed is still the pending one. A sign-out, a new sign-in
// or a second callback for the same challenge may have come first.
enum class Stored { no, saved, unsaved };

Stored storeSignIn(RouteContext& context, const PendingAuth& redeemed, const HandoffRedemption& redemption) {
    std::lock_guard<std::mutex> lock(context.stateMutex);
    ServiceAuthState& state = context.state;
    expireAndSaveAuthState(state, context.stateFilePath);
    if (!state.pendingAuth || !(*state.pendingAuth == redeemed))
        return Stored::no;
    completeSignIn(state, redemption);
    // The website has spent the handoff: the sign-in stays in memory and is
    // saved again until that works.
    return saveOrMarkUnsaved(state, context.stateFilePath) ? Stored::saved : Stored::unsaved;
}

}  // namespace

std::string renderResultPage(const std::string& title, const std::string& message) {
    const std::string safeTitle = escapeHtml(title);
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + safeTitle +
           "</title></head><body><main style=\"font-family: -apple-system, BlinkMacSystemFont, sans-serif; "
           "max-width: 720px; margin: 48px auto; padding: 0 20px;\"><h1>" +
           safeTitle + "</h1><p>" + escapeHtml(message) + "</p></main></body></html>";
}

void handleSignInCallback(RouteContext& context, const Request& request, Answer& answer) {
    applyCorsHeaders(request, answer);
    if (!request.hasQueryValue(handoffParameter)) {
        logFailedSignIn(noHandoffReason);
        answerPage(answer, 400, failedTitle, missingHandoffMessage);
        return;
    }
    const std::string handoff = request.queryValue(handoffParameter);

    const std::optional<PendingAuth> pending = takePendingSignIn(context);
    if (!pending) {
        logFailedSignIn(noPendingReason);
        answerPage(answer, 409, expiredTitle, noPendingMessage);
        return;
    }

    // The website is asked without the lock: status, sign-in start and sign-out never wait for it.
    std::string errorMessage;
    const auto redemption = redeemHandoff(*pending, handoff, errorMessage);
    if (!redemption) {
        logFailedSignIn(redemptionFailureReason(*pending, errorMessage));
        answerPage(answer, 502, failedTitle, errorMessage);
        return;
    }
    if (redemption->challengeId != pending->challengeId) {
        logFailedSignIn("the website " + printable(pending->websiteBaseUrl) +
                        " returned another sign-in's challenge; start the sign-in again.");
        answerPage(answer, 409, failedTitle, mismatchMessage);
        return;
    }

    switch (storeSignIn(context, *pending, *redemption)) {
        case Stored::no:
            logFailedSignIn(noPendingReason);
            answerPage(answer, 409, expiredTitle, noPendingMessage);
            return;
        case Stored::unsaved:
            answerPage(answer, 200, completeTitle, completeUnsavedMessage);
            return;
        case Stored::saved:
            answerPage(answer, 200, completeTitle, completeMessage);
            return;
    }
}

}  // namespace veltrix
