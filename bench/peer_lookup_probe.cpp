// veltrix-peer-lookup-probe: the cost of finding the user behind a loopback
// connection (`connection`, the default) or behind the listeners of a page on
// localhost (`listener`, as for a page's origin: its own listener, or the
// listeners already on PORT), in microseconds per lookup (median of 2000).
//   veltrix-peer-lookup-probe [connection | listener [PORT]]
#include "platform.h"
#include "raw_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace {

constexpr int lookups = 2000;

template <typename Lookup>
int printMedianMicroseconds(Lookup lookup) {
    std::vector<double> micros;
    for (int i = 0; i < lookups; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!lookup())
            return 1;
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(micros.begin(), micros.begin() + lookups / 2, micros.end());
    std::printf("%.2f\n", micros[lookups / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "connection";
    const int listener = veltrix::test::listenOnLoopback(0, 0, 1);
    if (listener < 0)
        return 1;
    const std::uint16_t port = veltrix::test::boundPort(listener);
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
