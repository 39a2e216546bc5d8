// A TCP relay that runs under Wine beside the service: the service answers only
// processes of its own user, and under Wine only Wine's own processes have a
// Windows user. Listens on an ephemeral loopback port (printed on standard
// output) and forwards every connection to the service's port. Given
// "dual-stack", it reaches the service the way .NET's and Java's HTTP clients
// do by default: from an IPv6 socket that also speaks IPv4, to ::ffff:127.0.0.1.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr u_short servicePort = 45981;
bool dualStack = false;

void pump(SOCKET from, SOCKET to) {
    char buffer[16384];
    for (int n; (n = recv(from, buffer, sizeof buffer, 0)) > 0;) {
        for (int sent = 0; sent < n;) {
            const int chunk = send(to, buffer + sent, n - sent, 0);
            if (chunk <= 0) {
                shutdown(from, SD_BOTH);
                return;
            }
            sent += chunk;
        }
    }
    shutdown(to, SD_SEND);
}

SOCKET connectToService() {
    if (dualStack) {
        const SOCKET service = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        const DWORD no = 0;
        setsockopt(service, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(servicePort);
        const unsigned char mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        std::memcpy(&address.sin6_addr, mappedLoopback, sizeof mappedLoopback);
        if (connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return service;
        closesocket(service);
        return INVALID_SOCKET;
    }
    const SOCKET service = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(servicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return service;
    closesocket(service);
    return INVALID_SOCKET;
}

void relay(SOCKET client) {
    const SOCKET service = connectToService();
    if (service != INVALID_SOCKET) {
        std::thread back(pump, service, client);
        pump(client, service);
        back.join();
        closesocket(service);
    }
    closesocket(client);
}

}  // namespace

int main(int argc, char** argv) {
    dualStack = argc > 1 && std::strcmp(argv[1], "dual-stack") == 0;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    std::printf("relay listening on %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (SOCKET client; (client = accept(listener, nullptr, nullptr)) != INVALID_SOCKET;)
        std::thread(relay, client).detach();
    return 0;
}
