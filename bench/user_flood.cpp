// veltrix-user-flood: what another user of the machine can throw at the
// loopback PORT for SECONDS, at RATE new connections a second or with COUNT
// connections in flight, and what came back. Run as that user (setpriv).
//   veltrix-user-flood PORT silent RATE SECONDS
//     connections that send nothing; each is held until the service closes
//     it, or for 8 s
//   veltrix-user-flood PORT bodies RATE SECONDS BYTES
//     connections that each send a POST head declaring BYTES and then all of
//     them, reading whatever comes back
//   veltrix-user-flood PORT silent-in-flight COUNT SECONDS
//     COUNT connections open at once that send nothing; each one that ends
//     (the service closes it, or 8 s pass) is replaced at once
//   veltrix-user-flood PORT resets-in-flight COUNT SECONDS
//     COUNT connections in flight at once, each reset (closed with a zero
//     linger time) as soon as it is established, and replaced at once
// At the end it prints "opened N refused R answered A unanswered U": answers
// that are a 403 (R), any other answer (A: must be 0, or the service served
// another user), and connections that ended without a whole status line (U);
// resets-in-flight prints "opened N reset R unconnected U" instead: the
// connections reset, and those that failed or were still not established
// after 8 s.
#include "platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto silentHold = std::chrono::seconds(8);
// What a flooding client waits for an answer after its last byte.
constexpr auto answerWait = std::chrono::seconds(2);

struct Flooder {
    std::string request;  // empty for a silent connection
    std::size_t sent = 0;
    bool connected = false;
    std::string received;
    Clock::time_point deadline;
};

struct Tally {
    std::size_t opened = 0;
    std::size_t refused = 0;
    std::size_t answered = 0;
    std::size_t unanswered = 0;
    std::size_t reset = 0;
};

void count(Tally& tally, const std::string& received) {
    if (received.rfind("HTTP/1.1 403 ", 0) == 0)
        ++tally.refused;
    else if (received.rfind("HTTP/", 0) == 0 && received.find("\r\n") != std::string::npos)
        ++tally.answered;
    else
        ++tally.unanswered;
}

int openConnection(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : "";
    if (argc < 5 || (mode == "bodies" && argc < 6) ||
        (mode != "silent" && mode != "bodies" && mode != "silent-in-flight" && mode != "resets-in-flight")) {
        std::fprintf(stderr,
                     "usage: veltrix-user-flood PORT silent|bodies RATE SECONDS [BYTES]\n"
                     "       veltrix-user-flood PORT silent-in-flight|resets-in-flight COUNT SECONDS\n");
        return 2;
    }
    veltrix::platform::raiseOpenFileLimit();
    const int port = std::atoi(argv[1]);
    const bool bodies = mode == "bodies";
    const bool resets = mode == "resets-in-flight";
    const bool inFlight = resets || mode == "silent-in-flight";
    const double rate = inFlight ? 0 : std::atof(argv[3]);
    const std::size_t inFlightCount = inFlight ? std::strtoull(argv[3], nullptr, 10) : 0;
    const auto duration = std::chrono::duration<double>(std::atof(argv[4]));
    std::string request;
    if (bodies) {
        const std::size_t bytes = std::strtoull(argv[5], nullptr, 10);
        request = "POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(bytes) + "\r\n\r\n" + std::string(bytes, 'x');
    }

    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, Flooder> open;
    Tally tally;
    const auto finish = [&](int fd) {
        if (resets) {
            ++(open[fd].connected ? tally.reset : tally.unanswered);
        } else {
            count(tally, open[fd].received);
        }
        if (resets && open[fd].connected) {
            // A zero linger time makes the close send a reset, not the end of the stream.
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(fd);
        open.erase(fd);
    };
    const auto start = Clock::now();
    const auto interval = std::chrono::duration<double>(1.0 / rate);
    std::size_t due = 0;
    std::vector<epoll_event> events(256);
    char scratch[65536];
    while (Clock::now() - start < duration || !open.empty()) {
        const auto now = Clock::now();
        // Opens the connections due by now, at the rate asked or up to the
        // count in flight. In flight, one that cannot be opened now (no port
        // or descriptor to spare) is tried again in the next round.
        while (now - start < duration &&
               (inFlight ? open.size() < inFlightCount
                         : std::chrono::duration<double>(now - start) >= interval * due)) {
            ++due;
            const int fd = openConnection(port);
            if (fd < 0) {
                if (inFlight)
                    break;
                continue;
            }
            ++tally.opened;
            Flooder& flooder = open[fd];
            flooder.request = request;
            flooder.deadline = now + (bodies ? answerWait * 5 : std::chrono::duration_cast<Clock::duration>(silentHold));
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | (bodies || resets ? EPOLLOUT : 0u);
            event.data.fd = fd;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
        }
        const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            const auto found = open.find(fd);
            if (found == open.end())
                continue;
            Flooder& flooder = found->second;
            const std::uint32_t happened = events[static_cast<std::size_t>(i)].events;
            if (resets) {
                // Established: writable with no error. Refused or failed: an error or a hang-up.
                flooder.connected = (happened & (EPOLLERR | EPOLLHUP)) == 0 && (happened & EPOLLOUT) != 0;
                finish(fd);
                continue;
            }
            bool done = false;
            if ((events[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0 && flooder.sent < flooder.request.size()) {
                const ssize_t n = ::send(fd, flooder.request.data() + flooder.sent, flooder.request.size() - flooder.sent,
                                         MSG_NOSIGNAL);
                if (n > 0) {
                    flooder.sent += static_cast<std::size_t>(n);
                } else if (errno != EAGAIN) {
                    // Reset while sending: whatever answer came is still read below.
                    flooder.sent = flooder.request.size();
                }
                if (flooder.sent == flooder.request.size()) {
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = fd;
                    ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
                    flooder.deadline = Clock::now() + answerWait;
                }
            }
            if ((events[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                for (;;) {
                    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
                    if (n > 0) {
                        flooder.received.append(scratch, static_cast<std::size_t>(n));
                        continue;
                    }
                    done = n == 0 || errno != EAGAIN;
                    break;
                }
            }
            if (done)
                finish(fd);
        }
        const auto later = Clock::now();
        std::vector<int> expired;
        for (const auto& [fd, flooder] : open)
            if (later >= flooder.deadline)
                expired.push_back(fd);
        for (const int fd : expired)
            finish(fd);
    }
    if (resets)
        std::printf("opened %zu reset %zu unconnected %zu\n", tally.opened, tally.reset, tally.unanswered);
    else
        std::printf("opened %zu refused %zu answered %zu unanswered %zu\n", tally.opened, tally.refused,
                    tally.answered, tally.unanswered);
    return 0;
}
