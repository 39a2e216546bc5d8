// A TCP relay that runs under Wine beside the service: the service answers only
// processes of its own user, and under Wine only Wine's own processes have a
// Windows user. Listens on an ephemeral loopback port (printed on standard
// output) and forwards every connection to the service's port. Given
// "dual-stack", it reaches the service the way .NET's and Java's HTTP clients
// do by default: from an IPv6 socket that also speaks IPv4, to ::ffff:127.0.0.1.
// Given "owner-of-dual-stack", it prints what the system's IPv6 TCP table shows
// for a dual-stack connection of its own: "dual-stack row: state S process P"
// (P is 0 when the table names no process), or "dual-stack row: none".
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>
#include <string>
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

SOCKET connectDualStack(u_short port) {
    const SOCKET socket6 = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    const DWORD no = 0;
    setsockopt(socket6, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    const unsigned char mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::memcpy(&address.sin6_addr, mappedLoopback, sizeof mappedLoopback);
    if (connect(socket6, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return socket6;
    closesocket(socket6);
    return INVALID_SOCKET;
}

SOCKET connectToService() {
    if (dualStack)
        return connectDualStack(servicePort);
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

// The IPv6 table's row of a dual-stack connection to a listener of our own.
int printDualStackRow(SOCKET listener, u_short port) {
    const SOCKET client = connectDualStack(port);
    const SOCKET accepted = accept(listener, nullptr, nullptr);
    send(client, "x", 1, 0);  // a socket that has been used, like a client's after its request
    sockaddr_in6 local{};
    int length = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0);
    std::string table(size + 4096, '\0');
    size = static_cast<DWORD>(table.size());
    std::string found = "none";
    if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_ALL, 0) == NO_ERROR) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i)
            if (static_cast<u_short>(rows->table[i].dwLocalPort) == local.sin6_port)
                found = "state " + std::to_string(rows->table[i].dwState) + " process " +
                        std::to_string(rows->table[i].dwOwningPid);
    }
    std::printf("dual-stack row: %s\n", found.c_str());
    closesocket(accepted);
    closesocket(client);
    return 0;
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
    if (argc > 1 && std::strcmp(argv[1], "owner-of-dual-stack") == 0)
        return printDualStackRow(listener, ntohs(address.sin_port));
    std::printf("relay listening on %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (SOCKET client; (client = accept(listener, nullptr, nullptr)) != INVALID_SOCKET;)
        std::thread(relay, client).detach();
    return 0;
}
