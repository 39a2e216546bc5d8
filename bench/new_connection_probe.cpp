// veltrix-new-connection-probe: GET /health on a new connection for each
// request to the loopback PORT, RATE requests a second at a steady pace for
// SECONDS. One thread makes them all without waiting for an answer before the
// next one is due, so that a slow answer holds back no later request and
// takes no more of the machine than a fast one. Each request is timed from
// before its connect to the end of its answer. Prints "P99_MS REQUESTS SLOW
// FAILED": the 99th percentile of the answered, the requests made, those that
// took over a second (a connect tried again after its first packet was
// dropped), and those without a whole answer within 10 s.
//   veltrix-new-connection-probe PORT RATE SECONDS
#include "platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto answerWait = std::chrono::seconds(10);
constexpr char request[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

struct Pending {
    Clock::time_point started;
    bool sent = false;
    std::string received;
};

// Whether `received` holds a whole answer: its head, and as many body bytes
// as its Content-Length says.
bool isWhole(const std::string& received) {
    const auto headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    std::string head = received.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const auto field = head.find("\r\ncontent-length:");
    const std::size_t length =
        field == std::string::npos ? 0 : std::strtoull(head.c_str() + field + 17, nullptr, 10);
    return received.size() >= headEnd + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: veltrix-new-connection-probe PORT RATE SECONDS\n");
        return 2;
    }
    veltrix::platform::raiseOpenFileLimit();
    const int port = std::atoi(argv[1]);
    const double rate = std::atof(argv[2]);
    const auto duration = std::chrono::duration<double>(std::atof(argv[3]));
    const auto interval = std::chrono::duration<double>(1.0 / rate);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, Pending> pending;
    std::vector<double> answered;
    std::size_t made = 0;
    std::size_t failed = 0;
    const auto finish = [&](int fd, bool whole) {
        if (whole)
            answered.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - pending[fd].started).count());
        else
            ++failed;
        ::close(fd);
        pending.erase(fd);
    };

    const auto start = Clock::now();
    std::vector<epoll_event> events(64);
    char buffer[4096];
    while (Clock::now() - start < duration || !pending.empty()) {
        const auto now = Clock::now();
        while (now - start < duration && std::chrono::duration<double>(now - start) >= interval * made) {
            const auto started = start + std::chrono::duration_cast<Clock::duration>(interval * made);
            ++made;
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                ++failed;
                continue;
            }
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
                ::close(fd);
                ++failed;
                continue;
            }
            // Timed from when it was due, so that a late turn of this loop
            // counts against the answer rather than hiding.
            pending[fd].started = started;
            epoll_event event{};
            event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            event.data.fd = fd;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
        }
        const auto nextDue = start + std::chrono::duration_cast<Clock::duration>(interval * made);
        const auto untilDue = std::chrono::ceil<std::chrono::milliseconds>(nextDue - Clock::now()).count();
        const int wait = static_cast<int>(std::clamp<long long>(untilDue, 0, 10));
        const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), wait);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            const auto found = pending.find(fd);
            if (found == pending.end())
                continue;
            Pending& probe = found->second;
            const std::uint32_t happened = events[static_cast<std::size_t>(i)].events;
            if (!probe.sent && (happened & EPOLLOUT) != 0 && (happened & EPOLLERR) == 0) {
                probe.sent = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1);
                if (!probe.sent) {
                    finish(fd, false);
                    continue;
                }
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.fd = fd;
                ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
            }
            if ((happened & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0)
                continue;
            bool ended = false;
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    probe.received.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                ended = n == 0 || errno != EAGAIN;
                break;
            }
            if (isWhole(probe.received))
                finish(fd, true);
            else if (ended)
                finish(fd, false);
        }
        const auto later = Clock::now();
        std::vector<int> expired;
        for (const auto& [fd, probe] : pending)
            if (later - probe.started > answerWait)
                expired.push_back(fd);
        for (const int fd : expired)
            finish(fd, false);
    }
    std::sort(answered.begin(), answered.end());
    double p99 = 0;
    if (!answered.empty()) {
        const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(answered.size())));
        p99 = answered[std::max<std::size_t>(rank, 1) - 1];
    }
    const auto slow = static_cast<std::size_t>(
        answered.end() - std::upper_bound(answered.begin(), answered.end(), 1000.0));
    std::printf("%.3f %zu %zu %zu\n", p99, made, slow, failed);
    return 0;
}
