// The base URL rule: the result is never empty, never ends in '/', and is a
// fixed point of the rule.
#include "config.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string url = veltrix::normalizeBaseUrl(std::string(reinterpret_cast<const char*>(data), size));
    if (url.empty() || url.back() == '/' || veltrix::normalizeBaseUrl(url) != url)
        std::abort();
    return 0;
}
