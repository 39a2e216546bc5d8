#include "log.h"

#include "platform.h"

#include <cstdio>

namespace veltrix {

void logLine(const std::string& message) {
    static const bool binary = (platform::makeStandardErrorBinary(), true);
    (void)binary;
    // One write per line, so lines from several threads never interleave.
    const std::string line = logLinePrefix + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace veltrix
