/*
 * Holds the logic of the service's sign-in record: loading it from a JSON file, deriving its
 * state, letting it expire and saving it. A change that goes through saveOrMarkUnsaved is written,
 * then published to subscribers, and wakes the keeper. The keeper runs keepAuthState on a thread
 * of its own, retries failed saves and applies expiries while somebody subscribes. Only
 * keepAuthState and stopKeepingAuthState lock the state mutex here; the other functions take no
 * lock. To stop, call stopKeepingAuthState and then join the keeper, which tries a last save if
 * one is still owed.
 */
#include "state.h"

#include "config.h"
#include "json.h"
#include "log.h"
#include "platform.h"
#include "state_changes.h"
#include "text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace veltrix {

namespace {

constexpr char unreadableFileMessage[] = "Veltrix Service auth state file exists but could not be read.";
constexpr char invalidFileMessage[] = "Veltrix Service auth state file is invalid JSON.";
constexpr char createDirectoryFailedMessage[] = "Veltrix Service could not create the auth state directory.";
constexpr char openFailedMessage[] = "Veltrix Service could not open the auth state file for writing.";
constexpr char writeFailedMessage[] = "Veltrix Service could not write the auth state file.";
constexpr char replaceFailedMessage[] = "Veltrix Service could not replace the auth state file.";

constexpr char temporaryFileSuffix[] = ".tmp";

// A state file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t maximumStateFileBytes = 1024 * 1024;

// The file holds strings and numbers only: an object or array where a string
// belongs was not written by the service and reads as absent.
std::string storedText(const juce::var& object, const char* name) {
    const juce::var& member = object[name];
    return member.isObject() || member.isArray() ? std::string() : jsonMemberText(object, name);
}

// All or nothing: without a challenge id and two positive times the entry reads as absent. It has
// to be dropped here, because recomputeAuthState reports a pending sign-in for whatever entry is
// present.
std::optional<PendingAuth> readPendingAuth(const juce::var& object) {
    if (!isJsonObject(object))
        return std::nullopt;
    PendingAuth pending;
    pending.challengeId = storedText(object, "challengeId");
    pending.websiteBaseUrl = normalizeBaseUrl(storedText(object, "websiteBaseUrl"));
    pending.startedAtUnixMs = readJsonInt64(object["startedAtUnixMs"]);
    pending.expiresAtUnixMs = readJsonInt64(object["expiresAtUnixMs"]);
    if (pending.challengeId.empty() || pending.startedAtUnixMs <= 0 || pending.expiresAtUnixMs <= 0)
        return std::nullopt;
    return pending;
}

}  // namespace

ServiceAuthState::ServiceAuthState() : websiteBaseUrl(defaultWebsiteBaseUrl) {}

bool operator==(const PendingAuth& a, const PendingAuth& b) {
    return a.challengeId == b.challengeId && a.websiteBaseUrl == b.websiteBaseUrl &&
           a.startedAtUnixMs == b.startedAtUnixMs && a.expiresAtUnixMs == b.expiresAtUnixMs;
}

// The unsaved mark is left out of the comparison: it tells whether the file holds the record, not
// what the record says.
bool operator==(const ServiceAuthState& a, const ServiceAuthState& b) {
    return a.authState == b.authState && a.accountUserId == b.accountUserId && a.accountEmail == b.accountEmail &&
           a.websiteBaseUrl == b.websiteBaseUrl && a.serviceAccessToken == b.serviceAccessToken &&
           a.serviceAccessExpiresAtUnixMs == b.serviceAccessExpiresAtUnixMs &&
           a.lastAuthAtUnixMs == b.lastAuthAtUnixMs && a.lastUpdatedAtUnixMs == b.lastUpdatedAtUnixMs &&
           a.pendingAuth == b.pendingAuth;
}

std::int64_t currentTimeUnixMs() {
    return juce::Time::currentTimeMillis();
}

// The authState field is derived, so this must run after a change to the pending entry, the
// account fields or the token's expiry. A pending sign-in takes precedence even over a valid
// account.
void recomputeAuthState(ServiceAuthState& state) {
    if (state.pendingAuth) {
        state.authState = signInPendingState;
        return;
    }
    const bool hasAccount =
        !state.accountUserId.empty() && !state.accountEmail.empty() && !state.serviceAccessToken.empty();
    // An expiry of 0 is not later than now, so a token without a known expiry counts as signed
    // out.
    state.authState =
        hasAccount && state.serviceAccessExpiresAtUnixMs > currentTimeUnixMs() ? signedInState : signedOutState;
}

// Returns the earlier of the two expiries, or 0 when there is none: a pending sign-in ending at
// 5000 and a token ending at 9000 give 5000. The result may already lie in the past.
std::int64_t nextExpiryUnixMs(const ServiceAuthState& state) {
    std::int64_t next = 0;
    const auto consider = [&next](std::int64_t at) {
        if (at > 0 && (next == 0 || at < next))
            next = at;
    };
    if (state.pendingAuth)
        consider(state.pendingAuth->expiresAtUnixMs);
    if (!state.serviceAccessToken.empty())
        consider(state.serviceAccessExpiresAtUnixMs);
    return next;
}

namespace {

// The end time itself counts as lapsed. There is no exception for 0 as there is for the account
// below.
bool pendingSignInLapsed(const ServiceAuthState& state, std::int64_t now) {
    return state.pendingAuth && state.pendingAuth->expiresAtUnixMs <= now;
}

// An expiry of 0 or less means that none is known: such an account is not cleared, although
// recomputeAuthState reports it as signed out.
bool accountExpired(const ServiceAuthState& state, std::int64_t now) {
    return !state.serviceAccessToken.empty() && state.serviceAccessExpiresAtUnixMs > 0 &&
           state.serviceAccessExpiresAtUnixMs <= now;
}

}  // namespace

// Lets a caller learn whether expireAuthState would change something without modifying the record.
bool hasExpiryDue(const ServiceAuthState& state) {
    const std::int64_t now = currentTimeUnixMs();
    return pendingSignInLapsed(state, now) || accountExpired(state, now);
}

// Returns whether the record changed; saving it is left to the caller. Both checks use the same
// moment. The website address and the time of the last sign-in survive an expired account.
bool expireAuthState(ServiceAuthState& state) {
    const std::int64_t now = currentTimeUnixMs();
    bool changed = false;
    if (pendingSignInLapsed(state, now)) {
        state.pendingAuth.reset();
        changed = true;
    }
    if (accountExpired(state, now)) {
        state.accountUserId.clear();
        state.accountEmail.clear();
        state.serviceAccessToken.clear();
        state.serviceAccessExpiresAtUnixMs = 0;
        changed = true;
    }
    if (!changed)
        return false;
    // Runs after both removals, since the result depends on what is left: a lapsed sign-in over a
    // still valid account goes back to signed in.
    recomputeAuthState(state);
    state.lastUpdatedAtUnixMs = currentTimeUnixMs();
    return true;
}

std::string readTextFile(const std::string& path) {
    std::string contents;
    // The call's own result is not used, so callers have just the text to go by; loadAuthState
    // takes empty text as unreadable, a file of zero bytes included.
    platform::readPrivateFile(path, maximumStateFileBytes, contents);
    return contents;
}

// Hands back a usable record on every path. A missing file is the normal first start and is not
// logged; an unreadable or invalid one is logged and left in place.
ServiceAuthState loadAuthState(const std::string& path) {
    ServiceAuthState state;
    if (platform::pathStatus(path) == platform::PathStatus::missing)
        return state;

    const std::string text = readTextFile(path);
    if (text.empty()) {
        logLine(unreadableFileMessage);
        logLine("Veltrix Service starts signed out: it could not read " + printable(path) +
                " (a regular file of at most 1 MiB that this user can read); fix or remove it and restart the "
                "service, or sign in again, which replaces it.");
        return state;
    }

    if (auto loaded = parseAuthStateText(text))
        return *loaded;
    logLine(invalidFileMessage);
    logLine("Veltrix Service starts signed out: " + printable(path) +
            " holds no auth state it can read; move it away to keep it, or sign in again, which replaces it.");
    return state;
}

// Gives nothing only when the text does not parse or is not an object. The stored pending entry is
// judged separately, so a bad one does not cost the account.
std::optional<ServiceAuthState> parseAuthStateText(const std::string& text) {
    juce::var document;
    if (!parseJson(text, document) || !isJsonObject(document))
        return std::nullopt;

    ServiceAuthState state;
    state.accountUserId = storedText(document, "accountUserId");
    state.accountEmail = storedText(document, "accountEmail");
    state.websiteBaseUrl = normalizeBaseUrl(storedText(document, "websiteBaseUrl"));
    state.serviceAccessToken = storedText(document, "serviceAccessToken");
    state.serviceAccessExpiresAtUnixMs = readJsonInt64(document["serviceAccessExpiresAtUnixMs"]);
    state.lastAuthAtUnixMs = readJsonInt64(document["lastAuthAtUnixMs"]);
    state.lastUpdatedAtUnixMs = readJsonInt64(document["lastUpdatedAtUnixMs"]);
    state.pendingAuth = readPendingAuth(document["pendingAuth"]);
    // The file's own authState member is not read: a record saved as signed in whose token has
    // expired since then loads as signed out.
    recomputeAuthState(state);
    return state;
}

std::string authStateFileText(const ServiceAuthState& state) {
    juce::var document = newJsonObject();
    juce::DynamicObject* object = &members(document);
    object->setProperty("authState", toJuceString(state.authState));
    object->setProperty("accountUserId", toJuceString(state.accountUserId));
    object->setProperty("accountEmail", toJuceString(state.accountEmail));
    object->setProperty("websiteBaseUrl", toJuceString(normalizeBaseUrl(state.websiteBaseUrl)));
    object->setProperty("serviceAccessToken", toJuceString(state.serviceAccessToken));
    object->setProperty("serviceAccessExpiresAtUnixMs", static_cast<juce::int64>(state.serviceAccessExpiresAtUnixMs));
    object->setProperty("lastAuthAtUnixMs", static_cast<juce::int64>(state.lastAuthAtUnixMs));
    object->setProperty("lastUpdatedAtUnixMs", static_cast<juce::int64>(state.lastUpdatedAtUnixMs));
    // Without a pending sign-in the member is left out altogether, which readPendingAuth takes as
    // none when the file is loaded.
    if (state.pendingAuth) {
        juce::var pendingValue = newJsonObject();
        juce::DynamicObject* pending = &members(pendingValue);
        pending->setProperty("challengeId", toJuceString(state.pendingAuth->challengeId));
        pending->setProperty("websiteBaseUrl", toJuceString(state.pendingAuth->websiteBaseUrl));
        pending->setProperty("startedAtUnixMs", static_cast<juce::int64>(state.pendingAuth->startedAtUnixMs));
        pending->setProperty("expiresAtUnixMs", static_cast<juce::int64>(state.pendingAuth->expiresAtUnixMs));
        object->setProperty("pendingAuth", pendingValue);
    }
    return toJsonText(document);
}

namespace {

// Writes the file; the message of what failed, or nothing.
const char* writeAuthStateFile(const std::string& path, const ServiceAuthState& state) {
    if (!platform::createPrivateDirectories(platform::parentDirectory(path)))
        return createDirectoryFailedMessage;

    const std::string text = authStateFileText(state);
    // The new text goes to a neighbour of the target first, so a failed or interrupted write
    // leaves the previous file in place. The replacement further down must stay after the durable
    // write, or an incomplete file could take the good one's name.
    const std::string temporaryPath = path + temporaryFileSuffix;
    switch (platform::writePrivateFileDurably(temporaryPath, text)) {
        case platform::WriteResult::openFailed:
            return openFailedMessage;
        case platform::WriteResult::writeFailed:
            return writeFailedMessage;
        case platform::WriteResult::ok:
            break;
    }
    if (!platform::replaceFileAtomically(temporaryPath, path))
        return replaceFailedMessage;
    return nullptr;
}

// How long an unsaved record waits for its next save.
constexpr auto saveRetryInterval = std::chrono::seconds(5);

constexpr char savedAtStopMessage[] = "Veltrix Service saved the auth state before stopping.";
constexpr char notSavedAtStopMessage[] =
    "Veltrix Service could not save the auth state before stopping; its last change is lost.";

// Waited on by the keeper with the state lock; told of every change, of a new
// subscriber and of the stop.
std::condition_variable keeperCondition;
// Set under the state lock by stopKeepingAuthState; the keeper resets it as it ends.
std::atomic<bool> keeperStopped{false};

using SteadyClock = std::chrono::steady_clock;

// When the keeper must act next for an expiry: only while somebody follows
// the changes, since every request applies the expiry itself anyway.
SteadyClock::time_point nextExpiryDue(const ServiceAuthState& state) {
    // Without subscribers the keeper has no expiry to wait for, so a new subscriber has to wake it
    // through wakeStateKeeper to have this worked out again.
    const std::int64_t expiry = hasStateSubscribers() ? nextExpiryUnixMs(state) : 0;
    if (expiry <= 0)
        return SteadyClock::time_point::max();
    // Turns a wall-clock time into a steady-clock deadline through the distance between them: an
    // expiry at 10000 seen at 7000 is due in 3 seconds. An expiry already past is clamped to 0 and
    // is due at once.
    return SteadyClock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, expiry - currentTimeUnixMs()));
}

}  // namespace

// Logs the reason for a failure but leaves the unsaved mark alone; setting it is up to the caller.
bool saveAuthState(const std::string& path, const ServiceAuthState& state) {
    if (const char* failure = writeAuthStateFile(path, state)) {
        logLine(failure);
        return false;
    }
    return true;
}

bool saveOrMarkUnsaved(ServiceAuthState& state, const std::string& path) {
    // While the storage fails, the keeper's retries say so, once each; a
    // request that changes the record meanwhile adds no line of its own.
    const bool alreadyUnsaved = state.unsaved;
    // Both branches try the write at once; they differ in whether a failure is logged. A success
    // clears the mark, and with it the keeper's pending retry.
    state.unsaved = alreadyUnsaved ? writeAuthStateFile(path, state) != nullptr : !saveAuthState(path, state);
    if (state.unsaved && !alreadyUnsaved)
        logLine("Veltrix Service keeps the change in memory and tries to save it to " + printable(path) +
                " every 5 s: check that " + printable(platform::parentDirectory(path)) +
                " is a directory this user can write, on a disk with space left (" + stateDirVariable +
                " names another).");
    // Every change of the record ends here: its followers learn of it once the
    // file holds it, or could not take it.
    publishStateChange(state);
    // The keeper may be sleeping towards a deadline worked out from the old record; waking it
    // makes it take the new expiry and the unsaved mark into account.
    keeperCondition.notify_all();
    return !state.unsaved;
}

// When nothing has expired, nothing is written or published.
void expireAndSaveAuthState(ServiceAuthState& state, const std::string& path) {
    if (expireAuthState(state))
        saveOrMarkUnsaved(state, path);
}

void wakeStateKeeper() {
    keeperCondition.notify_all();
}

// Body of the keeper thread. It holds the state lock except while it waits, file writes included,
// so a change made under that lock cannot slip in between working out the deadline and going to
// sleep.
void keepAuthState(std::mutex& stateMutex, ServiceAuthState& state, const std::string& path) {
    std::unique_lock<std::mutex> lock(stateMutex);
    auto nextRetry = SteadyClock::time_point::max();
    while (!keeperStopped.load()) {
        // The maximum stands for no retry planned. A retry already planned is kept across
        // wake-ups: after a failure at second 0 it stays due at second 5 even if a change wakes
        // the keeper at second 3, so frequent changes cannot keep postponing it.
        if (!state.unsaved)
            nextRetry = SteadyClock::time_point::max();
        else if (nextRetry == SteadyClock::time_point::max())
            nextRetry = SteadyClock::now() + saveRetryInterval;
        const auto expiryDue = nextExpiryDue(state);
        const auto deadline = std::min(nextRetry, expiryDue);
        // With no deadline the plain wait is used, because a library that converts the maximum
        // time point to another clock could overflow.
        if (deadline == SteadyClock::time_point::max())
            keeperCondition.wait(lock);
        else
            keeperCondition.wait_until(lock, deadline);
        // On a stop the keeper skips expiry and retry and goes straight to the last save after the
        // loop.
        if (keeperStopped.load())
            break;
        // A wake-up may be a notification, a deadline or spurious, so its cause is not assumed:
        // both deadlines are compared with the clock, and if neither is due the loop just starts
        // over.
        const auto now = SteadyClock::now();
        if (now >= expiryDue)
            expireAndSaveAuthState(state, path);
        // The mark is read again here because the expiry step above may just have saved the
        // record. A retry publishes nothing, as the record's contents are unchanged.
        if (state.unsaved && now >= nextRetry) {
            state.unsaved = !saveAuthState(path, state);
            nextRetry = SteadyClock::now() + saveRetryInterval;
        }
    }
    // Every change was acknowledged to its client: the last one must not be
    // lost to the stop when the storage has come back meanwhile.
    if (state.unsaved) {
        // This attempt does not wait for the planned retry time.
        state.unsaved = !saveAuthState(path, state);
        logLine(state.unsaved ? notSavedAtStopMessage : savedAtStopMessage);
    }
    // Ready for the next keeper (tests run several in one process).
    keeperStopped.store(false);
}

// Asks the keeper to end but does not wait for it; the caller joins the thread. Taking the lock
// matters: without it the flag and the notification could fall between the keeper's check and its
// wait, and it might sleep on with nobody left to wake it.
void stopKeepingAuthState(std::mutex& stateMutex) {
    std::lock_guard<std::mutex> lock(stateMutex);
    keeperStopped.store(true);
    keeperCondition.notify_all();
}

}  // namespace veltrix
