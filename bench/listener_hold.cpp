// veltrix-listener-hold: holds COUNT listening sockets that share the
// loopback PORT (SO_REUSEPORT), as another user of the machine may, until it
// is killed; prints "holding COUNT" once all listen. Run as that user (setpriv).
//   veltrix-listener-hold PORT COUNT
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: veltrix-listener-hold PORT COUNT\n");
        return 2;
    }
    veltrix::platform::raiseOpenFileLimit();
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            std::fprintf(stderr, "listener %d of %d failed\n", i + 1, count);
            return 1;
        }
        held.push_back(fd);
    }
    std::printf("holding %d\n", count);
    std::fflush(stdout);
    ::pause();
    return 0;
}
