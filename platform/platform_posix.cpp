#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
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

// What execvp would run for `name`, looked up before forking.
std::string findExecutableOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = directories.find(':', start);
        const std::string directory = directories.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

}  // namespace

PathStatus pathStatus(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return PathStatus::present;
    return (errno == ENOENT || errno == ENOTDIR) ? PathStatus::missing : PathStatus::unknown;
}

bool readPrivateFile(const std::string& path, std::size_t maximumBytes, std::string& contents) {
    contents.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<unsigned long long>(info.st_size) <= maximumBytes;
    if (ok && (info.st_mode & 077) != 0)
        ::fchmod(fd, info.st_mode & 0700);
    char buffer[16384];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        // The file may grow after the size check.
        ok = n > 0 && contents.size() + static_cast<std::size_t>(n) <= maximumBytes;
        if (ok)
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

bool removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return false;
    syncDirectory(parentDirectory(path));
    return true;
}

WriteResult writePrivateFileDurably(const std::string& path, const std::string& bytes) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)
        fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
        return WriteResult::openFailed;
    // The umask may have narrowed the mode further; the owner needs both.
    bool ok = ::fchmod(fd, 0600) == 0;
    ok = ok && writeAll(fd, bytes.data(), bytes.size());
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // A partial file would only take the room that the next save needs.
    if (!ok)
        ::unlink(path.c_str());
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
    const std::string program = findExecutableOnPath("xdg-open");
    if (program.empty())
        return false;
    std::string name = "xdg-open";
    std::string argument = url;
    char* argv[] = {name.data(), argument.data(), nullptr};
    // The opener runs in a grandchild: the child ends at once and is reaped
    // here, and the opener, which may wait for the browser for hours, belongs
    // to init. No thread of ours waits for it. Between fork and exec only
    // async-signal-safe calls are made.
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::setsid();
        const pid_t opener = ::fork();
        if (opener == 0) {
            // The opener's own messages ("Failed to connect to bus", a
            // browser it could not find) are not the service's log lines.
            const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (nowhere >= 0) {
                ::dup2(nowhere, STDIN_FILENO);
                ::dup2(nowhere, STDOUT_FILENO);
                ::dup2(nowhere, STDERR_FILENO);
            }
            // The browser it starts may outlive the service: it must hold none
            // of the service's sockets (the listener would keep the port from
            // the next start), whether or not they are closed on exec.
            ::close_range(3, ~0U, 0);
            ::execve(program.c_str(), argv, environ);
            ::_exit(127);
        }
        ::_exit(opener < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

bool openWaker(Waker& waker) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    waker.readHandle = fds[0];
    waker.writeHandle = fds[1];
    return true;
}

void raiseWaker(Waker& waker) {
    waker.raised.store(true);
    const char byte = 1;
    // The pipe is never drained, so one byte keeps it readable for good.
    if (waker.writeHandle >= 0)
        [[maybe_unused]] const ssize_t ignored = ::write(static_cast<int>(waker.writeHandle), &byte, 1);
}

void waitForWaker(Waker& waker) {
    pollfd entry{static_cast<int>(waker.readHandle), POLLIN, 0};
    while (!waker.raised.load())
        ::poll(&entry, 1, -1);
}

bool isLoopbackPortListening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The port lies in the range that outgoing connections take their port
    // from: a probe while nothing listens can connect to itself.
    const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                           local.sin_port != address.sin_port;
    ::close(fd);
    return listening;
}

std::size_t raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

void closeConnection(std::uintptr_t socketHandle) {
    ::shutdown(static_cast<int>(socketHandle), SHUT_RDWR);
    ::close(static_cast<int>(socketHandle));
}

namespace {

// What a handed socket is, in the words of a socket unit: its type, whether
// it listens, and where it is bound.
std::string describeSocket(int fd) {
    if (sd_is_socket(fd, AF_UNSPEC, 0, -1) <= 0)
        return "a descriptor that is no socket";
    int type = 0;
    socklen_t length = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
    const bool listening = sd_is_socket(fd, AF_UNSPEC, 0, 1) > 0;
    std::string text = type == SOCK_STREAM      ? "a stream socket"
                       : type == SOCK_DGRAM     ? "a datagram socket"
                       : type == SOCK_SEQPACKET ? "a sequential packet socket"
                                                : "a socket of another type";
    text += listening ? " listening on " : type == SOCK_STREAM ? " that does not listen, on " : " on ";
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    char host[INET6_ADDRSTRLEN] = "";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return text + "an address that cannot be read";
    if (bound.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return text + host + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (bound.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return text + "[" + host + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return text + (bound.ss_family == AF_UNIX ? "a file system path" : "an address of another family");
}

bool isListenerAt(int fd, const char* address, int port) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    in_addr wanted{};
    return sd_is_socket_inet(fd, AF_INET, SOCK_STREAM, 1, static_cast<std::uint16_t>(port)) > 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 && bound.sin_family == AF_INET &&
           ::inet_pton(AF_INET, address, &wanted) == 1 && bound.sin_addr.s_addr == wanted.s_addr;
}

}  // namespace

HandedListener handedListener(const char* address, int port) {
    HandedListener listener;
    // Removes the variables, so that nothing the service starts takes them
    // for its own; the descriptors are already closed on exec.
    const int handed = sd_listen_fds(1);
    if (handed == 0)
        return listener;
    listener.state = HandedListener::State::unfit;
    if (handed < 0) {
        listener.handed = "a socket that could not be taken (" + std::string(std::strerror(-handed)) + ")";
        return listener;
    }
    if (handed > 1) {
        listener.handed = std::to_string(handed) + " sockets";
        return listener;
    }
    const int fd = SD_LISTEN_FDS_START;
    if (!isListenerAt(fd, address, port)) {
        listener.handed = describeSocket(fd);
        return listener;
    }
    listener.state = HandedListener::State::usable;
    listener.handle = static_cast<std::uintptr_t>(fd);
    return listener;
}

}  // namespace veltrix::platform
