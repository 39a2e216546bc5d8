#pragma once

#include <string>

namespace veltrix {

// The tag "[Kestrava] " is deliberate, not a slip for the service's name: every
// log line carries exactly this tag, so do not "correct" it.
inline constexpr char logLinePrefix[] = "[Kestrava] ";

// One line on standard error: the prefix, the message, a line feed.
void logLine(const std::string& message);

}  // namespace veltrix
