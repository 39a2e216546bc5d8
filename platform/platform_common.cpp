// The calls whose standard C++ form serves both platforms.
#include "platform.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace veltrix::platform {

#ifndef _WIN32
// On POSIX the environment's and the path's bytes are the names themselves.
// Windows keeps UTF-16 in both, so its side converts (platform_windows.cpp).
std::optional<std::string> environmentValue(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

std::string currentDirectory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

std::string appendPath(const std::string& left, const std::string& right) {
    // The platform's own rule: no separator follows a trailing one.
    return (std::filesystem::path(left) / right).string();
}

std::string parentDirectory(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}
#endif

// The system's own check, one for each side.
PeerOwner systemPeerUserCheck(std::uintptr_t socketHandle);

namespace {

std::atomic<PeerUserCheck> peerUserCheck{systemPeerUserCheck};

}  // namespace

PeerOwner peerOwner(std::uintptr_t socketHandle) {
    return peerUserCheck.load()(socketHandle);
}

PeerUserCheck replacePeerUserCheck(PeerUserCheck check) {
    return peerUserCheck.exchange(check);
}

}  // namespace veltrix::platform
