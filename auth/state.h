// The machine's one sign-in state and the file it survives restarts in.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace veltrix {

inline constexpr char signedOutState[] = "signed_out";
inline constexpr char signInPendingState[] = "sign_in_pending";
inline constexpr char signedInState[] = "signed_in";

struct PendingAuth {
    std::string challengeId;
    std::string websiteBaseUrl;
    std::int64_t startedAtUnixMs = 0;
    std::int64_t expiresAtUnixMs = 0;
};

struct ServiceAuthState {
    std::string authState = signedOutState;
    std::string accountUserId;
    std::string accountEmail;
    std::string websiteBaseUrl;
    std::string serviceAccessToken;
    std::int64_t serviceAccessExpiresAtUnixMs = 0;
    std::int64_t lastAuthAtUnixMs = 0;
    std::int64_t lastUpdatedAtUnixMs = 0;
    std::optional<PendingAuth> pendingAuth;

    // Not part of the record or its file: the last save of this record failed,
    // and the next state-touching request or the retry thread saves it again.
    bool unsaved = false;

    ServiceAuthState();
};

bool operator==(const PendingAuth& a, const PendingAuth& b);
bool operator==(const ServiceAuthState& a, const ServiceAuthState& b);

std::int64_t currentTimeUnixMs();

void recomputeAuthState(ServiceAuthState& state);

// Drops a lapsed pending sign-in and an expired account; true when it changed anything.
bool expireAuthState(ServiceAuthState& state);

ServiceAuthState loadAuthState(const std::string& path);

// The record in a state file's text; nothing when the text is not a JSON object.
std::optional<ServiceAuthState> parseAuthStateText(const std::string& text);
bool saveAuthState(const std::string& path, const ServiceAuthState& state);

// The file's JSON text for a record, as saveAuthState writes it.
std::string authStateFileText(const ServiceAuthState& state);

// The state file's text; empty when it is missing, unreadable, not a regular
// file or larger than 1 MiB.
std::string readTextFile(const std::string& path);
std::int64_t readJsonInt64(const juce::var& value);

// Saves the record and marks it unsaved when that fails (which logs one line);
// the caller holds the state lock. True when the file now holds the record.
bool saveOrMarkUnsaved(ServiceAuthState& state, const std::string& path);

// The first step of every state-touching request: expire, and save if that
// changed anything or an earlier save failed.
void expireAndSaveAuthState(ServiceAuthState& state, const std::string& path);

// Body of the thread that saves an unsaved record every few seconds until a
// save succeeds. It sleeps while nothing is unsaved and returns after
// stopRetryingSaves(). `stateMutex` guards `state`.
void retryUnsavedSaves(std::mutex& stateMutex, ServiceAuthState& state, const std::string& path);
void stopRetryingSaves(std::mutex& stateMutex);

}  // namespace veltrix
