#include "state.h"

#include "config.h"
#include "json.h"
#include "log.h"
#include "platform.h"
#include "state_changes.h"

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

void recomputeAuthState(ServiceAuthState& state) {
    if (state.pendingAuth) {
        state.authState = signInPendingState;
        return;
    }
    const bool hasAccount =
        !state.accountUserId.empty() && !state.accountEmail.empty() && !state.serviceAccessToken.empty();
    state.authState =
        hasAccount && state.serviceAccessExpiresAtUnixMs > currentTimeUnixMs() ? signedInState : signedOutState;
}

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

bool expireAuthState(ServiceAuthState& state) {
    const std::int64_t now = currentTimeUnixMs();
    bool changed = false;
    if (state.pendingAuth && state.pendingAuth->expiresAtUnixMs <= now) {
        state.pendingAuth.reset();
        changed = true;
    }
    if (!state.serviceAccessToken.empty() && state.serviceAccessExpiresAtUnixMs > 0 &&
        state.serviceAccessExpiresAtUnixMs <= now) {
        state.accountUserId.clear();
        state.accountEmail.clear();
        state.serviceAccessToken.clear();
        state.serviceAccessExpiresAtUnixMs = 0;
        changed = true;
    }
    if (!changed)
        return false;
    recomputeAuthState(state);
    state.lastUpdatedAtUnixMs = currentTimeUnixMs();
    return true;
}

std::string readTextFile(const std::string& path) {
    std::string contents;
    platform::readPrivateFile(path, maximumStateFileBytes, contents);
    return contents;
}

ServiceAuthState loadAuthState(const std::string& path) {
    ServiceAuthState state;
    if (platform::pathStatus(path) == platform::PathStatus::missing)
        return state;

    const std::string text = readTextFile(path);
    if (text.empty()) {
        logLine(unreadableFileMessage);
        return state;
    }

    if (auto loaded = parseAuthStateText(text))
        return *loaded;
    logLine(invalidFileMessage);
    return state;
}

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

bool saveAuthState(const std::string& path, const ServiceAuthState& state) {
    if (!platform::createPrivateDirectories(platform::parentDirectory(path))) {
        logLine(createDirectoryFailedMessage);
        return false;
    }

    const std::string text = authStateFileText(state);
    const std::string temporaryPath = path + temporaryFileSuffix;
    switch (platform::writePrivateFileDurably(temporaryPath, text)) {
        case platform::WriteResult::openFailed:
            logLine(openFailedMessage);
            return false;
        case platform::WriteResult::writeFailed:
            logLine(writeFailedMessage);
            return false;
        case platform::WriteResult::ok:
            break;
    }

    if (!platform::replaceFileAtomically(temporaryPath, path)) {
        logLine(replaceFailedMessage);
        return false;
    }
    return true;
}

namespace {

// How long an unsaved record waits for its next save when no request comes.
constexpr auto saveRetryInterval = std::chrono::seconds(5);

// Waited on with the state lock; told when a save fails and at the stop.
std::condition_variable unsavedCondition;
std::atomic<bool> retryStopped{false};

}  // namespace

bool saveOrMarkUnsaved(ServiceAuthState& state, const std::string& path) {
    // Every change of the record is saved here: event streams learn of it now.
    notifyStateChanged();
    state.unsaved = !saveAuthState(path, state);
    if (state.unsaved)
        unsavedCondition.notify_all();
    return !state.unsaved;
}

void expireAndSaveAuthState(ServiceAuthState& state, const std::string& path) {
    if (expireAuthState(state) || state.unsaved)
        saveOrMarkUnsaved(state, path);
}

void retryUnsavedSaves(std::mutex& stateMutex, ServiceAuthState& state, const std::string& path) {
    std::unique_lock<std::mutex> lock(stateMutex);
    while (!retryStopped.load()) {
        if (!state.unsaved) {
            unsavedCondition.wait(lock);
            continue;
        }
        unsavedCondition.wait_for(lock, saveRetryInterval);
        if (state.unsaved && !retryStopped.load())
            expireAndSaveAuthState(state, path);
    }
}

void stopRetryingSaves(std::mutex& stateMutex) {
    std::lock_guard<std::mutex> lock(stateMutex);
    retryStopped.store(true);
    unsavedCondition.notify_all();
}

}  // namespace veltrix
