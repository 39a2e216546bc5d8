#include "state_changes.h"

#include <mutex>

namespace veltrix {

namespace {

std::mutex signalMutex;
// Made when the first waiter asks for it, dropped when raised: with nobody
// waiting there is no descriptor and nothing to raise.
ChangeSignal currentSignal;

}  // namespace

ChangeSignal nextStateChange() {
    std::lock_guard<std::mutex> lock(signalMutex);
    if (!currentSignal) {
        auto signal = std::shared_ptr<platform::Waker>(new platform::Waker, [](platform::Waker* waker) {
            platform::closeWaker(*waker);
            delete waker;
        });
        if (!platform::openWaker(*signal))
            return nullptr;
        currentSignal = std::move(signal);
    }
    return currentSignal;
}

void notifyStateChanged() {
    wakeStateWaiters();
}

void wakeStateWaiters() {
    std::lock_guard<std::mutex> lock(signalMutex);
    if (currentSignal)
        platform::raiseWaker(*currentSignal);
    currentSignal.reset();
}

}  // namespace veltrix
