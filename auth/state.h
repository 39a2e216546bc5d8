// The machine's one sign-in state and the file it survives restarts in.
#pragma once

#include <cstdint>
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

// The first step of every state-touching request: expire, and save if that changed anything.
void expireAndSaveAuthState(ServiceAuthState& state, const std::string& path);

}  // namespace veltrix
