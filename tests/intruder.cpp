// veltrix-test-intruder: what another user of the machine does to the service,
// run by the process tests under setpriv as that user.
//   veltrix-test-intruder queue PORT HELD REQUEST
//     HELD connections that each send one request and hold on, then one more
//     that sends REQUEST and closes at once; then waits until the service has
//     closed every held connection, prints "done" and exits.
//   veltrix-test-intruder listen PORT
//     listens on 127.0.0.1:PORT, prints "listening" and runs until it is killed.
//   veltrix-test-intruder flood PORT COUNT
//     keeps COUNT connections open, half with a whole request, half with a
//     request head cut short, and opens a new one for every one the service
//     ends; prints "flooding" once all are open, and runs until it is killed.
#include "platform.h"
#include "raw_connection.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using veltrix::test::RawConnection;

const std::string heldRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string cutShortHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

const std::string& floodBytes(std::size_t index) {
    return index % 2 == 0 ? heldRequest : cutShortHead;
}

std::unique_ptr<RawConnection> open(int port, const std::string& bytes) {
    auto connection = std::make_unique<RawConnection>(port, 5);
    connection->send(bytes);
    return connection;
}

int queueBehindHeldConnections(int port, int held, const std::string& request) {
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < held; ++i)
        connections.push_back(open(port, heldRequest));
    open(port, request);  // closed at once
    for (auto& connection : connections)
        connection->receiveUntilClosed();
    std::printf("done\n");
    return 0;
}

int flood(int port, std::size_t count) {
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (std::size_t i = 0; i < count; ++i)
        connections.push_back(open(port, floodBytes(i)));
    std::printf("flooding\n");
    std::fflush(stdout);
    std::vector<pollfd> entries(count);
    char scratch[4096];
    for (;;) {
        for (std::size_t i = 0; i < count; ++i)
            entries[i] = {connections[i]->fd, POLLIN, 0};
        if (::poll(entries.data(), entries.size(), -1) < 0)
            return 1;
        for (std::size_t i = 0; i < count; ++i) {
            if (entries[i].revents == 0)
                continue;
            if (::recv(connections[i]->fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0)
                continue;
            connections[i] = open(port, floodBytes(i));
        }
    }
}

int listenOn(int port) {
    // The port may still hold the closed connections of a test before.
    if (veltrix::test::listenOnLoopback(port, SO_REUSEADDR) < 0)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    veltrix::platform::raiseOpenFileLimit();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "queue" && argc == 5)
        return queueBehindHeldConnections(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (mode == "listen" && argc == 3)
        return listenOn(std::atoi(argv[2]));
    if (mode == "flood" && argc == 4)
        return flood(std::atoi(argv[2]), static_cast<std::size_t>(std::atoi(argv[3])));
    std::fprintf(stderr, "usage: veltrix-test-intruder queue PORT HELD REQUEST | listen PORT | flood PORT COUNT\n");
    return 2;
}
