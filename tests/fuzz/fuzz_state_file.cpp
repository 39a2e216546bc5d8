// The state file reader: any bytes load or are refused, and what loads writes
// back a text that loads to the same record.
#include "state.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto state = veltrix::parseAuthStateText(std::string(reinterpret_cast<const char*>(data), size));
    if (!state)
        return 0;
    const std::string written = veltrix::authStateFileText(*state);
    const auto reloaded = veltrix::parseAuthStateText(written);
    if (!reloaded || veltrix::authStateFileText(*reloaded) != written)
        std::abort();
    return 0;
}
