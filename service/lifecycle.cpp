#include "lifecycle.h"

#include "platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veltrix {

namespace {

std::atomic<bool> stopRequested{false};
std::condition_variable stopCondition;
std::mutex stopMutex;
bool listenerBound = false;
bool acceptLoopFinished = false;

// A signal handler may not notify a condition variable; it raises this instead,
// so the watcher sleeps until there is something to do.
platform::Waker stopWaker;

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void setAndNotify(bool& flag) {
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        flag = true;
    }
    stopCondition.notify_all();
}

}  // namespace

void installStopSignals() {
    platform::openWaker(stopWaker);
    platform::installStopHandler(handleStopSignal);
}

void handleStopSignal(int) {
    stopRequested.exchange(true);
    platform::raiseWaker(stopWaker);
}

void requestStop() {
    stopRequested.exchange(true);
    platform::raiseWaker(stopWaker);
}

bool isStopRequested() {
    return stopRequested.load();
}

void markListenerBound() {
    setAndNotify(listenerBound);
}

void markAcceptLoopFinished() {
    setAndNotify(acceptLoopFinished);
}

void runStopWatcher(ApiServer& server) {
    platform::waitForWaker(stopWaker);

    std::unique_lock<std::mutex> lock(stopMutex);
    stopCondition.wait(lock, [] { return listenerBound || acceptLoopFinished; });
    if (acceptLoopFinished)
        return;
    // The library closes nothing while its accept loop has not started; shutting
    // the listener down makes that loop end as soon as it starts.
    if (server.is_running() || platform::interruptListener(server.listeningSocket())) {
        server.shutdown();
        return;
    }
    while (!acceptLoopFinished) {
        if (server.is_running()) {
            server.shutdown();
            return;
        }
        stopCondition.wait_for(lock, std::chrono::milliseconds(5));
    }
}

}  // namespace veltrix
