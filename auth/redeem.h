// Exchanging a handoff code with the website for the account and its access token.
#pragma once

#include "state.h"

#include <cstdint>
#include <optional>
#include <string>

namespace veltrix {

inline constexpr char redeemPath[] = "/api/service-auth/redeem";

struct HandoffRedemption {
    std::string challengeId;
    std::string accountUserId;
    std::string accountEmail;
    std::string issuedAtUtc;
    std::string expiresAtUtc;
    std::string serviceAccessToken;
    std::int64_t serviceAccessExpiresAtUnixMs = 0;
};

// One POST to the pending sign-in's website. On failure returns nothing and
// replaces `errorMessage` with the reason.
std::optional<HandoffRedemption> redeemHandoff(const PendingAuth& pendingAuth, const std::string& handoff,
                                               std::string& errorMessage);

// The checks applied to the website's reply, in order.
std::optional<HandoffRedemption> readRedeemReply(int status, const std::string& body, std::string& errorMessage);

}  // namespace veltrix
