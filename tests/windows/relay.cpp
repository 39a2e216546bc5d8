// A TCP relay that runs under Wine beside the service: the service answers only
// processes of its own user, and under Wine only Wine's own processes have a
// Windows user. Listens on an ephemeral loopback port (printed on standard
// output) and forwards every connection to the service's port.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <thread>

namespace {

constexpr u_short servicePort = 45981;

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

void relay(SOCKET client) {
    const SOCKET service = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(servicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::thread back(pump, service, client);
        pump(client, service);
        back.join();
    }
    closesocket(service);
    closesocket(client);
}

}  // namespace

int main() {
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
