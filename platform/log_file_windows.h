// Windows only: the file that the launcher gives the service as its standard
// error, since a service started from the sign-in entry has no console to show.
#pragma once

#include <cstdint>
#include <string>

namespace veltrix::platform {

// Opens `path` for appending only, as a handle that a child process inherits;
// a new file is readable by the current user only. A file that has passed
// `rotateAtBytes` is first renamed to `path` + ".1", replacing the older one.
// 0 when the file cannot be opened.
std::uintptr_t openRotatedLogForChild(const std::string& path, std::uint64_t rotateAtBytes);

}  // namespace veltrix::platform
