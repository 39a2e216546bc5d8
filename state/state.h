// The machine's one sign-in state and the file it survives restarts in.
#pragma once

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

    // The defaults: signed out, website defaultWebsiteBaseUrl. Cannot fail.
    ServiceAuthState();
};

// Field by field. Cannot fail.
bool operator==(const PendingAuth& a, const PendingAuth& b);
bool operator==(const ServiceAuthState& a, const ServiceAuthState& b);

// The wall clock in milliseconds since the Unix epoch. Cannot fail.
std::int64_t currentTimeUnixMs();

// Sets authState from the other fields. Cannot fail.
void recomputeAuthState(ServiceAuthState& state);

// Drops a lapsed pending sign-in and an expired account; true when it changed
// anything. Cannot fail; saving is the caller's business.
bool expireAuthState(ServiceAuthState& state);

// Whether expireAuthState would change the record now. Cannot fail.
bool hasExpiryDue(const ServiceAuthState& state);

// The earliest moment at which expireAuthState would change the record, in
// milliseconds since the Unix epoch; 0 when nothing will expire. Cannot fail.
std::int64_t nextExpiryUnixMs(const ServiceAuthState& state);

// The record in the file at `path`. Never fails and never throws: a missing file
// gives the defaults silently; a file that cannot be read, or holds no JSON
// object, gives the defaults and logs one line.
ServiceAuthState loadAuthState(const std::string& path);

// The record in a state file's text; nothing when the text is not a JSON
// object. Logs nothing and never throws.
std::optional<ServiceAuthState> parseAuthStateText(const std::string& text);

// Writes the record to `path` through a temporary file that replaces it. On
// failure logs one line, returns false and leaves the old file in place (and
// the temporary file, when only the replacing failed); never throws. The record
// in memory is never rolled back.
bool saveAuthState(const std::string& path, const ServiceAuthState& state);

// The file's JSON text for a record, as saveAuthState writes it. Cannot fail.
std::string authStateFileText(const ServiceAuthState& state);

// The state file's text; empty when it is missing, unreadable, not a regular
// file or larger than 1 MiB. Logs nothing and never throws.
std::string readTextFile(const std::string& path);

// Every change of the record ends here: queues it for the subscribers of
// state_changes.h, then saves it, and marks the record unsaved when that fails
// (saveAuthState logs one line, unless the record was unsaved already: the
// keeper's retries then say so). The caller holds the state lock. True when the
// file now holds the record; never throws.
bool saveOrMarkUnsaved(ServiceAuthState& state, const std::string& path);

// The first step of every state-touching request: expire, and save when that
// changed anything. A failed save marks the record unsaved; an unsaved record
// is left to the keeper. Never throws.
void expireAndSaveAuthState(ServiceAuthState& state, const std::string& path);

// Body of the thread that keeps the record while the service runs: it saves an
// unsaved record again every 5 s until that works, with one log line per failed
// try, and, while anybody subscribes to the changes, applies each expiry at the
// moment it falls due. It sleeps otherwise. After stopKeepingAuthState() it
// saves an unsaved record a last time, logs whether that worked, and returns.
// `stateMutex` guards `state`.
void keepAuthState(std::mutex& stateMutex, ServiceAuthState& state, const std::string& path);
void stopKeepingAuthState(std::mutex& stateMutex);

// Tells the keeper to look again, for instance at a new subscriber's expiry.
// Cannot fail.
void wakeStateKeeper();

}  // namespace veltrix
