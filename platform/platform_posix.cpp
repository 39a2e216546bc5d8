#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltrix::platform {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

PathStatus pathStatus(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return PathStatus::present;
    return (errno == ENOENT || errno == ENOTDIR) ? PathStatus::missing : PathStatus::unknown;
}

bool readWholeFile(const std::string& path, std::string& contents) {
    contents.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok)
        contents.clear();
    return ok;
}

bool createPrivateDirectories(const std::string& directory) {
    if (directory.empty())
        return true;
    std::filesystem::path partial;
    for (const auto& part : std::filesystem::path(directory)) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

WriteResult writePrivateFileDurably(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return WriteResult::openFailed;
    // An older file of the same name may carry wider permissions.
    bool ok = ::fchmod(fd, 0600) == 0;
    ok = ok && writeAll(fd, bytes.data(), bytes.size());
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    return ok ? WriteResult::ok : WriteResult::writeFailed;
}

bool replaceFileAtomically(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    syncDirectory(parentDirectory(to));
    return true;
}

bool fillSecureRandom(unsigned char* buffer, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::getrandom(buffer, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool openUrlInBrowser(const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
        return false;
    char program[] = "xdg-open";
    std::string argument = url;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0)
        return false;
    // Some openers wait for the browser to close; reap it off the caller's thread.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void makeStandardErrorBinary() {}

void installStopHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A client that hangs up mid-answer must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
}

void useExclusiveAddress(std::uintptr_t socketHandle) {
    const int yes = 1;
    ::setsockopt(static_cast<int>(socketHandle), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void lengthenListenQueue(std::uintptr_t socketHandle) {
    // Listening again on a listening socket only changes its queue length.
    ::listen(static_cast<int>(socketHandle), SOMAXCONN);
}

}  // namespace veltrix::platform
