#pragma once

#include <string>

namespace veltrix {

inline constexpr char logLinePrefix[] = "[Kestrava] ";

// One line on standard error: the prefix, the message, a line feed.
void logLine(const std::string& message);

}  // namespace veltrix
