// The redeem reply checks: the first two bytes choose the status, the rest is
// the body. A reply that passes holds every required member, none of them
// longer than it may be, and an expiry ahead of the time it was judged at.
#include "redeem.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2)
        return 0;
    const int status = 100 + (data[0] << 8 | data[1]) % 500;
    constexpr std::int64_t now = 1700000000000;
    std::string error;
    const auto redemption =
        veltrix::readRedeemReply(status, std::string(reinterpret_cast<const char*>(data + 2), size - 2), now, error);
    if (redemption.has_value() == !error.empty())
        std::abort();
    if (redemption && (redemption->challengeId.empty() || redemption->accountUserId.empty() ||
                       redemption->accountEmail.empty() || redemption->serviceAccessToken.empty() ||
                       redemption->challengeId.size() > veltrix::maximumChallengeIdBytes ||
                       redemption->accountUserId.size() > veltrix::maximumAccountUserIdBytes ||
                       redemption->accountEmail.size() > veltrix::maximumAccountEmailBytes ||
                       redemption->serviceAccessToken.size() > veltrix::maximumServiceAccessTokenBytes ||
                       redemption->serviceAccessExpiresAtUnixMs <= now))
        std::abort();
    if (!redemption && error.size() > 1100 + 4 * veltrix::maximumRejectionTextCharacters)
        std::abort();
    return 0;
}
