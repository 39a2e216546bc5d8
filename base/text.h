#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrix {

// Escapes the five characters that can end an HTML text or attribute value.
std::string escapeHtml(const std::string& text);

// `bytes` bytes from the system's secure random source as lowercase hexadecimal;
// throws when that source fails.
std::string secureRandomHex(std::size_t bytes);

// ASCII letters compared without regard to case, as HTTP names and tokens are.
bool equalsIgnoringCase(std::string_view left, std::string_view right);

// The text with its ASCII letters in lower case.
std::string toLowerAscii(std::string text);

// The text as it may go into a log line: bytes that could break the line or
// the terminal (below 0x20, 0x7f) show as '?'.
std::string printable(std::string_view text);

// A byte below 0x20 but tab, or 0x7f: what no HTTP header line may hold.
bool hasControlByte(std::string_view text);

}  // namespace veltrix
