// veltrix-listener-hold: holds COUNT listening sockets that share the
// loopback PORT (SO_REUSEPORT), as another user of the machine may, until it
// is killed; prints "holding COUNT" once all listen. Run as that user (setpriv).
//   veltrix-listener-hold PORT COUNT
#include "platform.h"
#include "raw_connection.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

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
        const int fd = veltrix::test::listenOnLoopback(port, SO_REUSEPORT, 1);
        if (fd < 0) {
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
