#pragma once

#include <cstddef>
#include <string>

namespace veltrix {

// Escapes the five characters that can end an HTML text or attribute value.
std::string escapeHtml(const std::string& text);

// `bytes` bytes from the system's secure random source as lowercase hexadecimal;
// throws when that source fails.
std::string secureRandomHex(std::size_t bytes);

}  // namespace veltrix
