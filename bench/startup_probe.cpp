// veltrix-startup-probe: starts a server program and reports, in milliseconds,
// how long it took from exec to its first 200 answer on GET /health; then stops it.
//   veltrix-startup-probe PORT PROGRAM [ARGUMENTS...]

#include "process_support.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: veltrix-startup-probe PORT PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    // Read before the spawn, so process creation and exec count towards the figure.
    const auto started = std::chrono::steady_clock::now();
    pid_t child = 0;
    // `argv + 2` serves as the child's own argument vector: it begins with the program's path and
    // ends with the null pointer that closes `argv`. The path is used as given, with no PATH
    // search.
    if (posix_spawn(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 100000);
    // Checked only between attempts, so a request already under way can run past it.
    const auto deadline = started + std::chrono::seconds(10);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        if (veltrix::test::isListening(port)) {
            const auto result = client.Get("/health");
            // A failed request gives an empty result, and like any status but 200 it leads to
            // another try.
            answered = result && result->status == 200;
        }
        // Skipped after the answer, so the pause never adds to the measured time.
        if (!answered)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Taken before the child is stopped, to leave its shutdown out.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    if (!answered)
        return 1;
    std::printf("%.2f\n", std::chrono::duration<double, std::milli>(elapsed).count());
    return 0;
}
