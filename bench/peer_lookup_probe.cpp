// veltrix-peer-lookup-probe: the cost of finding the user behind a loopback
// connection (`connection`, the default) or behind the listener of a loopback
// port (`listener`, as for a page's origin), in microseconds per lookup
// (median of 2000).
#include "platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    if (kind == "listener") {
        const int port = ntohs(address.sin_port);
        return printMedianMicroseconds(
            [port] { return veltrix::platform::loopbackListenerOwner(port) == veltrix::platform::PortOwner::ownUser; });
    }
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    const auto accepted = static_cast<std::uintptr_t>(::accept(listener, nullptr, nullptr));
    return printMedianMicroseconds(
        [accepted] { return veltrix::platform::peerOwner(accepted) == veltrix::platform::PeerOwner::ownUser; });
}
