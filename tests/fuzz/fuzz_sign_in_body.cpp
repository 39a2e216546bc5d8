// The sign-in start body reader: never fails, always yields an accepted base URL.
#include "config.h"
#include "signin.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto request = veltrix::parseSignInStartRequest(std::string(reinterpret_cast<const char*>(data), size));
    if (request.siteBaseUrl.empty() || request.siteBaseUrl.back() == '/' ||
        veltrix::normalizeBaseUrl(request.siteBaseUrl) != request.siteBaseUrl)
        std::abort();
    return 0;
}
