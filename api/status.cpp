#include "status.h"

#include "config.h"
#include "json.h"
#include "response.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace veltrix {

namespace {

std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
    return value / divisor - (value % divisor < 0 ? 1 : 0);
}

}  // namespace

std::string localTimeText(std::int64_t unixMs) {
    const juce::Time time(unixMs);
    const int year = time.getYear();
    const int month = time.getMonth() + 1;
    const int day = time.getDayOfMonth();
    const int hours = time.getHours();
    const int minutes = time.getMinutes();
    const int seconds = time.getSeconds();

    // The offset of this very instant: the broken-down local time read as UTC,
    // minus the instant.
    // Workaround (juce_core 7.0.5): juce::Time::getUTCOffsetSeconds looks at a shifted
    // instant (the UTC fields read as local time) and is an hour off next to
    // daylight-saving changes.
    const std::int64_t localAsUtc =
        daysFromCivil(year, month, day) * 86400 + hours * 3600 + minutes * 60 + seconds;
    const std::int64_t offsetSeconds = localAsUtc - floorDivide(unixMs, 1000);

    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%06.03f", year, month, day, hours, minutes,
                  seconds + time.getMilliseconds() / 1000.0);
    std::string result = text;
    if (offsetSeconds == 0)
        return result + "Z";
    const std::int64_t offsetMinutes = std::llabs(offsetSeconds) / 60;
    std::snprintf(text, sizeof text, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+',
                  static_cast<int>(offsetMinutes / 60), static_cast<int>(offsetMinutes % 60));
    return result + text;
}

void addTimeMember(juce::DynamicObject& object, const char* name, std::int64_t unixMs) {
    if (unixMs > 0)
        object.setProperty(name, toJuceString(localTimeText(unixMs)));
}

std::string buildSignInUrl(const PendingAuth& pendingAuth) {
    return pendingAuth.websiteBaseUrl + "/auth/service" + "?challenge=" + pendingAuth.challengeId;
}

std::string callbackUrl() {
    return std::string("http://") + listenAddress + ":" + std::to_string(listenPort) + callbackPath;
}

juce::var buildAuthStatusJson(const std::string& statusWord, const ServiceAuthState& state) {
    juce::var document = newJsonObject();
    juce::DynamicObject& object = members(document);
    object.setProperty("status", toJuceString(statusWord));
    object.setProperty("service", serviceName);
    object.setProperty("apiVersion", apiVersion);
    object.setProperty("authState", toJuceString(state.authState));
    object.setProperty("accountSignIn", toJuceString(state.authState));
    if (!state.accountUserId.empty())
        object.setProperty("accountUserId", toJuceString(state.accountUserId));
    if (!state.accountEmail.empty())
        object.setProperty("accountEmail", toJuceString(state.accountEmail));
    const std::string websiteBaseUrl = normalizeBaseUrl(state.websiteBaseUrl);
    if (!websiteBaseUrl.empty())
        object.setProperty("websiteBaseUrl", toJuceString(websiteBaseUrl));
    addTimeMember(object, "lastAuthAtUtc", state.lastAuthAtUnixMs);
    addTimeMember(object, "lastUpdatedAtUtc", state.lastUpdatedAtUnixMs);
    addTimeMember(object, "serviceAccessExpiresAtUtc", state.serviceAccessExpiresAtUnixMs);
    if (const auto& pending = state.pendingAuth) {
        if (!pending->challengeId.empty())
            object.setProperty("challengeId", toJuceString(pending->challengeId));
        object.setProperty("signInUrl", toJuceString(buildSignInUrl(*pending)));
        object.setProperty("callbackUrl", toJuceString(callbackUrl()));
        addTimeMember(object, "pendingAuthStartedAtUtc", pending->startedAtUnixMs);
        addTimeMember(object, "pendingAuthExpiresAtUtc", pending->expiresAtUnixMs);
    }
    return document;
}

std::string buildServiceStatusJson(const std::string& runtime, const ServiceAuthState& state) {
    juce::var document = buildAuthStatusJson(okStatusWord, state);
    if (isJsonObject(document))
        members(document).setProperty("runtime", toJuceString(runtime));
    return toJsonText(document);
}

namespace {

// The last document a thread built and the record it came from: pollers ask
// for the same one again and again, and building it (a JSON tree, local
// times, its text) costs more than the rest of their request. The document
// depends on nothing but the record; the time zone is read once per process.
struct LastDocument {
    bool built = false;
    ServiceAuthState record;
    std::string text;
};

// A status document's text, made from the record alone.
using BuildDocument = std::string (*)(const ServiceAuthState& state);

const std::string& documentFor(LastDocument& last, const ServiceAuthState& state, BuildDocument build) {
    if (!last.built || !(last.record == state)) {
        last.text = build(state);
        last.record = state;
        last.built = true;
    }
    return last.text;
}

// Locks the record and applies its expiries. On the loop nothing waits: when
// another thread holds the lock, or an expiry is due (and would be saved),
// the request moves to a worker and this returns false.
bool lockRecordForStatus(RouteContext& context, const Request& request, Answer& answer,
                         std::unique_lock<std::mutex>& lock) {
    if (!request.onLoop) {
        lock = std::unique_lock<std::mutex>(context.stateMutex);
        expireAndSaveAuthState(context.state, context.stateFilePath);
        return true;
    }
    lock = std::unique_lock<std::mutex>(context.stateMutex, std::try_to_lock);
    if (lock.owns_lock() && !hasExpiryDue(context.state))
        return true;
    answer.runOnWorker = true;
    return false;
}

std::string serviceStatusDocument(const ServiceAuthState& state) {
    return buildServiceStatusJson(standaloneRuntime, state);
}

std::string authStatusDocument(const ServiceAuthState& state) {
    return toJsonText(buildAuthStatusJson(okStatusWord, state));
}

// Answers with the document `build` makes of the record. Each document keeps
// its own last copy, so that pollers of both routes do not undo each other's.
template <BuildDocument build>
void answerStatusDocument(RouteContext& context, const Request& request, Answer& answer) {
    std::unique_lock<std::mutex> lock;
    if (!lockRecordForStatus(context, request, answer, lock))
        return;
    thread_local LastDocument last;
    const std::string& document = documentFor(last, context.state, build);
    applyCorsHeaders(request, answer);
    answer.setContent(document, jsonContentType);
}

}  // namespace

void handleHealth(const Request& request, Answer& answer) {
    static const std::string document = [] {
        juce::var health = newJsonObject();
        members(health).setProperty("status", okStatusWord);
        return toJsonText(health);
    }();
    applyCorsHeaders(request, answer);
    answer.setContent(document, jsonContentType);
}

void handleServiceStatus(RouteContext& context, const Request& request, Answer& answer) {
    answerStatusDocument<serviceStatusDocument>(context, request, answer);
}

void handleAuthStatus(RouteContext& context, const Request& request, Answer& answer) {
    answerStatusDocument<authStatusDocument>(context, request, answer);
}

}  // namespace veltrix
