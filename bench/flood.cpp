// veltrix-flood: holds SILENT connections that never send a byte and SLOW ones
// that send half a request head, to the loopback PORT, until it is killed.
//   veltrix-flood PORT SILENT SLOW
#include "platform.h"
#include "raw_connection.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: veltrix-flood PORT SILENT SLOW\n");
        return 2;
    }
    veltrix::platform::raiseOpenFileLimit();
    const int port = std::atoi(argv[1]);
    std::vector<std::unique_ptr<veltrix::test::RawConnection>> held;
    for (int i = 0; i < std::atoi(argv[2]); ++i)
        held.push_back(std::make_unique<veltrix::test::RawConnection>(port));
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
        held.push_back(std::make_unique<veltrix::test::RawConnection>(port));
        held.back()->send("GET /health HTTP/1.1\r\nX-Slow: ");
    }
    std::printf("holding %zu connections\n", held.size());
    std::fflush(stdout);
    ::pause();
    return 0;
}
