#include "lifecycle.h"

#include "events.h"
#include "platform.h"
#include "redeem_http.h"

#include <atomic>

namespace veltrix {

namespace {

std::atomic<bool> stopRequested{false};

// A signal handler may not notify a condition variable; it raises this waker
// (a pipe), so the watcher sleeps until there is something to do.
platform::Waker stopWaker;

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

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
    handleStopSignal(0);
}

bool isStopRequested() {
    return stopRequested.load();
}

void runStopWatcher(ApiServer& server) {
    platform::waitForWaker(stopWaker);
    // A stream waits for changes of the record, not on the server; it ends
    // with its last chunk while its connection can still take it.
    stopAuthEventStreams();
    // Safe at any moment: before the listener is bound, before serve() runs,
    // and while it runs.
    server.shutdown();
    // A callback waiting for a slow website would otherwise hold the stop up
    // to the redemption's own bound.
    abortWebsiteExchanges();
}

}  // namespace veltrix
