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
