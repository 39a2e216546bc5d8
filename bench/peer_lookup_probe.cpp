// veltrix-peer-lookup-probe: the cost of finding the user behind a loopback
// connection (`connection`, the default) or behind the sockets of a page on
// localhost (`listener`, as for a page's origin: its own listener, or the
// sockets already on PORT), in microseconds per lookup (median of 2000).
//   veltrix-peer-lookup-probe [connection | listener [PORT]]
//   veltrix-peer-lookup-probe beside-other-user COUNT
// The last, run as root, prints four figures for the owner's page: on
// localhost (its listener on 127.0.0.1 alone vouches for no lookup to come,
// so each walks the machine's connections) and on 127.0.0.1 (vouched once,
// then the listener's lookup alone), each with its listener alone and beside
// COUNT connections and COUNT listeners that the user nobody holds on other
// ports (in as many processes as their descriptors need, each with its limit
// raised).
#include "platform.h"
#include "raw_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int lookups = 2000;

template <typename Lookup>
bool medianMicroseconds(Lookup lookup, double& median) {
    std::vector<double> micros;
    for (int i = 0; i < lookups; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!lookup())
            return false;
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(micros.begin(), micros.begin() + lookups / 2, micros.end());
    median = micros[lookups / 2];
    return true;
}

template <typename Lookup>
int printMedianMicroseconds(Lookup lookup) {
    double median = 0;
    if (!medianMicroseconds(lookup, median))
        return 1;
    std::printf("%.2f\n", median);
    return 0;
}

// The other user's listeners take ports from here up, below the ports that
// connections take for their own end, so that both fit.
constexpr int firstOtherPort = 10000;
constexpr int lastOtherPort = 32767;

// One child's share of the other user's sockets: `listeners` listeners on
// free ports from `firstPort` on, and `connections` connections to the first
// of them, both ends held.
struct Share {
    int listeners = 0;
    int connections = 0;
    int firstPort = firstOtherPort;
};

// In a child that runs as `account`: opens its share of sockets, writes one
// byte to `ready` (1 when all are open), then holds them until `hold` closes.
[[noreturn]] void holdShare(const passwd& account, const Share& share, int ready, int hold) {
    char opened = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.pw_gid) != 0 || ::setuid(account.pw_uid) != 0) {
        std::fprintf(stderr, "cannot become %s\n", account.pw_name);
        if (::write(ready, &opened, 1) != 1)
            ::_exit(3);
        ::_exit(2);
    }
    std::vector<int> listeners;
    for (int port = share.firstPort; static_cast<int>(listeners.size()) < share.listeners && port <= lastOtherPort;
         ++port) {
        const int fd = veltrix::test::listenOnLoopback(port, 0, listeners.empty() ? 1024 : 1);
        if (fd >= 0)
            listeners.push_back(fd);
    }
    std::vector<int> connected;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listeners.empty() ? 0 : veltrix::test::boundPort(listeners.front()));
    for (int i = 0; !listeners.empty() && i < share.connections; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            break;
        connected.push_back(client);
        const int served = ::accept(listeners.front(), nullptr, nullptr);
        if (served < 0)
            break;
        connected.push_back(served);
    }
    const bool all = static_cast<int>(listeners.size()) == share.listeners &&
                     static_cast<int>(connected.size()) == 2 * share.connections;
    if (!all)
        std::fprintf(stderr, "opened %zu of %d listeners and %zu of %d connections\n", listeners.size(),
                     share.listeners, connected.size() / 2, share.connections);
    opened = static_cast<char>(all ? 1 : 0);
    if (::write(ready, &opened, 1) != 1)
        ::_exit(3);
    char none;
    while (::read(hold, &none, 1) > 0) {
    }
    ::_exit(0);
}

int besideAnotherUser(int count, int pageListener) {
    using veltrix::platform::PortOwner;
    const veltrix::platform::LoopbackPage localhostPage{std::array<std::uint8_t, 4>{127, 0, 0, 1}, true,
                                                        veltrix::test::boundPort(pageListener)};
    const veltrix::platform::LoopbackPage ipv4Page{std::array<std::uint8_t, 4>{127, 0, 0, 1}, false,
                                                   veltrix::test::boundPort(pageListener)};
    const auto lookup = [&localhostPage] {
        return veltrix::platform::loopbackListenerOwner(localhostPage) == PortOwner::ownUser;
    };
    const auto vouchedLookup = [&ipv4Page] {
        return veltrix::platform::loopbackListenerOwner(ipv4Page) == PortOwner::ownUser;
    };
    const passwd* account = ::getpwnam("nobody");
    if (::geteuid() != 0 || account == nullptr || count <= 0) {
        std::fprintf(stderr, "beside-other-user needs root, the user nobody and a COUNT\n");
        return 2;
    }
    double alone = 0;
    double vouchedAlone = 0;
    if (!medianMicroseconds(lookup, alone) || !medianMicroseconds(vouchedLookup, vouchedAlone))
        return 1;
    // Each child holds as many descriptors as one process may: a listener
    // takes one, a connection two.
    const auto perChild = static_cast<int>(veltrix::platform::raiseOpenFileLimit()) - 64;
    const int children = (3 * count + perChild - 1) / perChild;
    const int portsPerChild = (lastOtherPort - firstOtherPort + 1) / children;
    if (perChild < 3 || count / children + 1 > portsPerChild) {
        std::fprintf(stderr, "too few descriptors or ports for %d listeners and connections\n", count);
        return 2;
    }
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
        return 1;
    std::fflush(nullptr);
    std::vector<pid_t> holders;
    for (int child = 0; child < children; ++child) {
        const Share share{count / children + (child < count % children ? 1 : 0),
                          count / children + (child < count % children ? 1 : 0), firstOtherPort + child * portsPerChild};
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(pageListener);
            ::close(ready[0]);
            ::close(hold[1]);
            holdShare(*account, share, ready[1], hold[0]);
        }
        if (holder > 0)
            holders.push_back(holder);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    bool opened = static_cast<int>(holders.size()) == children;
    for (std::size_t i = 0; opened && i < holders.size(); ++i) {
        char one = 0;
        opened = ::read(ready[0], &one, 1) == 1 && one == 1;
    }
    double beside = 0;
    double vouchedBeside = 0;
    const bool measured =
        opened && medianMicroseconds(lookup, beside) && medianMicroseconds(vouchedLookup, vouchedBeside);
    ::close(hold[1]);
    for (pid_t holder : holders)
        ::waitpid(holder, nullptr, 0);
    if (!measured)
        return 1;
    std::printf("%.2f %.2f %.2f %.2f\n", alone, beside, vouchedAlone, vouchedBeside);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "connection";
    const int listener = veltrix::test::listenOnLoopback(0, 0, 1);
    if (listener < 0)
        return 1;
    const std::uint16_t port = veltrix::test::boundPort(listener);
    if (kind == "beside-other-user")
        return besideAnotherUser(argc > 2 ? std::atoi(argv[2]) : 0, listener);
    if (kind == "listener") {
        using veltrix::platform::PortOwner;
        veltrix::platform::LoopbackPage page{std::array<std::uint8_t, 4>{127, 0, 0, 1}, true, port};
        // Someone else's port answers whatever it answers; one of our own must be ours.
        const bool elsewhere = argc > 2;
        if (elsewhere)
            page.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
        return printMedianMicroseconds([&page, elsewhere] {
            const PortOwner owner = veltrix::platform::loopbackListenerOwner(page);
            return owner == PortOwner::ownUser || (elsewhere && owner != PortOwner::unknown);
        });
    }
    const veltrix::test::RawConnection client(port);
    if (!client.connected)
        return 1;
    const auto accepted = static_cast<std::uintptr_t>(::accept(listener, nullptr, nullptr));
    return printMedianMicroseconds(
        [accepted] { return veltrix::platform::peerOwner(accepted) == veltrix::platform::PeerOwner::ownUser; });
}
