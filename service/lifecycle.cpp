#include "lifecycle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veltrix {

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<bool> acceptLoopFinished{false};
std::condition_variable stopCondition;
std::mutex stopMutex;

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// A signal handler may not notify a condition variable, so every wait is
// bounded and looks at the flag again.
constexpr auto flagCheckInterval = std::chrono::milliseconds(50);

}  // namespace

void handleStopSignal(int) {
    stopRequested.exchange(true);
}

void requestStop() {
    stopRequested.exchange(true);
    stopCondition.notify_all();
}

bool isStopRequested() {
    return stopRequested.load();
}

void markAcceptLoopFinished() {
    acceptLoopFinished.store(true);
    stopCondition.notify_all();
}

void runStopWatcher(httplib::Server& server) {
    std::unique_lock<std::mutex> lock(stopMutex);
    while (!stopRequested.load())
        stopCondition.wait_for(lock, flagCheckInterval);

    // The library closes nothing while its accept loop is not running yet, so a
    // stop that comes early waits here until the loop has started.
    while (!acceptLoopFinished.load()) {
        if (server.is_running()) {
            server.stop();
            return;
        }
        stopCondition.wait_for(lock, std::chrono::milliseconds(5));
    }
}

}  // namespace veltrix
