// Exchanging a handoff code with the website for the account and its access token.
#pragma once

#include "state.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace veltrix {

inline constexpr char redeemPath[] = "/api/service-auth/redeem";

// However the website behaves, a redemption ends within this time.
inline constexpr std::chrono::milliseconds redeemTotalTimeout{10000};

// Of a rejection's body, at most this many characters reach the result page.
inline constexpr std::size_t maximumRejectionTextCharacters = 1000;

// Longest accepted member texts, in bytes; anything longer makes the reply incomplete.
inline constexpr std::size_t maximumChallengeIdBytes = 128;
inline constexpr std::size_t maximumAccountUserIdBytes = 256;
inline constexpr std::size_t maximumAccountEmailBytes = 320;
inline constexpr std::size_t maximumServiceAccessTokenBytes = 16 * 1024;

struct HandoffRedemption {
    std::string challengeId;
    std::string accountUserId;
    std::string accountEmail;
    std::string issuedAtUtc;
    std::string expiresAtUtc;
    std::string serviceAccessToken;
    std::int64_t serviceAccessExpiresAtUnixMs = 0;
};

// One POST to the pending sign-in's website, following at most two redirects
// within its origin. On failure returns nothing and replaces `errorMessage`
// with the reason.
std::optional<HandoffRedemption> redeemHandoff(const PendingAuth& pendingAuth, const std::string& handoff,
                                               std::string& errorMessage);

// The checks applied to the website's final reply, in order. `body` may be cut
// one byte beyond the longest reply that is read; a token that has expired by
// `nowUnixMs` makes the reply incomplete.
std::optional<HandoffRedemption> readRedeemReply(int status, const std::string& body, std::int64_t nowUnixMs,
                                                 std::string& errorMessage);

}  // namespace veltrix
