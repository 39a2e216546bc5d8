// veltrix-status-poller: asks GET /api/v1/auth/status on the port one request
// after another, on one kept-alive connection, until its standard input
// closes; then prints "requests median_ms slowest_ms".
//   veltrix-status-poller PORT

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: veltrix-status-poller PORT\n");
        return 2;
    }
    std::atomic<bool> running{true};
    std::thread watcher([&running] {
        while (std::getchar() != EOF) {
        }
        running = false;
    });
    httplib::Client client("127.0.0.1", std::atoi(argv[1]));
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    std::vector<double> times;
    do {
        const auto started = std::chrono::steady_clock::now();
        const auto answer = client.Get("/api/v1/auth/status");
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (!answer || answer->status != 200) {
            std::fprintf(stderr, "the status request failed\n");
            std::_Exit(1);
        }
    } while (running);
    watcher.join();
    std::sort(times.begin(), times.end());
    std::printf("%zu %.2f %.2f\n", times.size(), times[times.size() / 2], times.back());
    return 0;
}
