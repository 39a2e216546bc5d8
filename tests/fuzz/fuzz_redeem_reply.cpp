// The redeem reply checks: the first two bytes choose the status, the rest is
// the body. A reply that passes holds every required member.
#include "redeem.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2)
        return 0;
    const int status = 100 + (data[0] << 8 | data[1]) % 500;
    std::string error;
    const auto redemption =
        veltrix::readRedeemReply(status, std::string(reinterpret_cast<const char*>(data + 2), size - 2), 0, error);
    if (redemption.has_value() == !error.empty())
        std::abort();
    if (redemption && (redemption->challengeId.empty() || redemption->accountUserId.empty() ||
                       redemption->accountEmail.empty() || redemption->serviceAccessToken.empty() ||
                       redemption->serviceAccessExpiresAtUnixMs <= 0))
        std::abort();
    return 0;
}
