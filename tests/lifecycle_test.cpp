// The stop watcher: a stop that comes before the accept loop runs still ends it.
#include "config.h"
#include "server.h"
#include "lifecycle.h"
#include "routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

namespace veltrix {
namespace {

constexpr auto deadline = std::chrono::seconds(10);

[[noreturn]] void endWith(int status, const char* reason) {
    std::fputs(reason, stderr);
    std::_Exit(status);
}

// main's order of events with the stop requested right after the watcher
// started. The watcher has done all it will do before the accept loop starts,
// so nothing but its handling of the early stop can end that loop.
[[noreturn]] void serveAfterAnEarlyStop() {
    installStopSignals();
    ApiServer server;
    applyServerSettings(server);
    auto watcher = std::async(std::launch::async, runStopWatcher, std::ref(server));
    requestStop();
    if (server.bind(listenAddress, 0) <= 0)
        endWith(2, "could not bind a loopback port\n");
    if (watcher.wait_for(deadline) != std::future_status::ready)
        endWith(3, "the stop watcher waited for an accept loop that had not started\n");
    auto loop = std::async(std::launch::async, [&server] { return server.serve(); });
    if (loop.wait_for(deadline) != std::future_status::ready)
        endWith(4, "the accept loop kept running although the stop had been requested\n");
    std::_Exit(0);
}

TEST(StopWatcher, StopRequestedBeforeTheAcceptLoopStartsStillEndsIt) {
    // The stop flags are one-shot and live as long as the process: the sequence
    // runs in a fresh child of this test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serveAfterAnEarlyStop(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrix
