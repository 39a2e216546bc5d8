// Records and JSON look-ups that several tests share.
#pragma once

#include "json.h"
#include "state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltrix::test {

constexpr std::int64_t hourMs = 3600 * 1000;

// A signed-in account whose token is valid for another hour.
inline ServiceAuthState signedInRecord(std::int64_t now) {
    ServiceAuthState state;
    state.accountUserId = "user-1";
    state.accountEmail = "ada@example.com";
    state.websiteBaseUrl = "http://localhost:8787";
    state.serviceAccessToken = "secret-token";
    state.serviceAccessExpiresAtUnixMs = now + hourMs;
    state.lastAuthAtUnixMs = now - 1000;
    state.lastUpdatedAtUnixMs = now - 1000;
    recomputeAuthState(state);
    return state;
}

// The challenge of every pending sign-in that the tests build.
inline constexpr char testChallengeId[] = "0123456789abcdef0123456789abcdef";

// A pending sign-in for `websiteBaseUrl`, started at `startedAt` and lapsing ten minutes later.
inline PendingAuth pendingAt(std::int64_t startedAt, const std::string& websiteBaseUrl = "http://127.0.0.1:8787") {
    return PendingAuth{testChallengeId, websiteBaseUrl, startedAt, startedAt + 600000};
}

// The account of signedInRecord, its token expired a moment before `now`.
inline ServiceAuthState expiredRecord(std::int64_t now) {
    ServiceAuthState state = signedInRecord(now);
    state.serviceAccessExpiresAtUnixMs = now - 1;
    recomputeAuthState(state);
    return state;
}

// No account, and a pending sign-in for `websiteBaseUrl` that lapsed a moment before `now`.
inline ServiceAuthState lapsedPendingRecord(std::int64_t now, const std::string& websiteBaseUrl = "http://localhost") {
    ServiceAuthState state;
    state.pendingAuth = pendingAt(now - 600001, websiteBaseUrl);
    recomputeAuthState(state);
    return state;
}

inline juce::var parsedJson(const std::string& text) {
    juce::var document;
    EXPECT_TRUE(parseJson(text, document)) << text;
    return document;
}

inline std::string jsonMember(const juce::var& document, const char* name) {
    return document[name].toString().toStdString();
}

inline std::string jsonMember(const std::string& text, const char* name) {
    return jsonMember(parsedJson(text), name);
}

inline std::vector<std::string> jsonMemberNames(const juce::var& document) {
    std::vector<std::string> names;
    if (auto* object = document.getDynamicObject())
        for (const auto& property : object->getProperties())
            names.push_back(property.name.toString().toStdString());
    return names;
}

inline std::vector<std::string> jsonMemberNames(const std::string& text) {
    return jsonMemberNames(parsedJson(text));
}

}  // namespace veltrix::test
