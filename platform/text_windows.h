// The one conversion between the program's UTF-8 and Windows' UTF-16, for the
// Windows calls of every layer. Windows only.
#pragma once

#include <string>

namespace veltrix::platform {

// Invalid UTF-8 or UTF-16 becomes the replacement character; never fails.
std::wstring wideFromUtf8(const std::string& text);
std::string utf8FromWide(const std::wstring& wide);

}  // namespace veltrix::platform
