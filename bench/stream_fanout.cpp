// veltrix-stream-fanout: opens COUNT auth event streams on the loopback PORT
// and reads the first event of each, then prints "holding OPEN" (the streams
// that were served). At the first line on standard input it starts a sign-in,
// which changes the record, and prints "fanout MS": the time until every open
// stream has received the change. It ends at the end of standard input.
//   veltrix-stream-fanout PORT COUNT
#include "platform.h"
#include "raw_connection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

namespace {

using veltrix::test::RawConnection;

struct Stream {
    std::unique_ptr<RawConnection> connection;
    std::string received;
    bool served = false;
};

std::size_t eventsIn(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find("data: ", at)) != std::string::npos; at += 6)
        ++count;
    return count;
}

// Reads what has arrived on every stream until each has `events` events (or
// has ended, or 10 s pass in silence); streams that end are dropped.
void readUntil(std::vector<Stream>& streams, std::size_t events) {
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<Stream*> owners;
        for (Stream& stream : streams)
            if (stream.connection && eventsIn(stream.received) < events) {
                waiting.push_back(pollfd{stream.connection->fd, POLLIN, 0});
                owners.push_back(&stream);
            }
        if (waiting.empty() || ::poll(waiting.data(), waiting.size(), 10000) <= 0)
            return;
        char buffer[4096];
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0)
                continue;
            const ssize_t n = ::recv(waiting[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                owners[i]->connection.reset();
            else
                owners[i]->received.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: veltrix-stream-fanout PORT COUNT\n");
        return 2;
    }
    veltrix::platform::raiseOpenFileLimit();
    const int port = std::atoi(argv[1]);
    std::vector<Stream> streams(static_cast<std::size_t>(std::atoi(argv[2])));
    for (Stream& stream : streams) {
        stream.connection = std::make_unique<RawConnection>(port);
        stream.connection->send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    readUntil(streams, 1);
    std::size_t open = 0;
    for (Stream& stream : streams) {
        stream.served = stream.connection && stream.received.rfind("HTTP/1.1 200 ", 0) == 0;
        if (!stream.served)
            stream.connection.reset();
        open += stream.served ? 1 : 0;
    }
    std::printf("holding %zu\n", open);
    std::fflush(stdout);

    std::string line;
    if (!std::getline(std::cin, line))
        return 0;
    const auto changedAt = std::chrono::steady_clock::now();
    RawConnection start(port);
    start.send("POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
               "Connection: close\r\n\r\n{}");
    readUntil(streams, 2);
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changedAt).count();
    std::size_t reached = 0;
    for (Stream& stream : streams)
        reached += stream.connection && eventsIn(stream.received) >= 2 ? 1 : 0;
    std::printf("fanout %.1f %zu\n", took, reached);
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
