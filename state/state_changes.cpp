#include "state_changes.h"

#include <algorithm>
#include <mutex>

namespace veltrix {

struct StateSubscription {
    std::function<void()> notify;
    // Guards the queue and the overflow mark: filled by the publisher, emptied by the subscriber.
    std::mutex mutex;
    std::vector<ServiceAuthState> queue;
    bool overflowed = false;
};

namespace {

// Guards the list of subscribers.
std::mutex subscribersMutex;
std::vector<std::shared_ptr<StateSubscription>> subscribers;

// Guards the one-shot signal. Made when the first waiter asks for it, dropped
// when raised: with nobody waiting there is no descriptor and nothing to raise.
std::mutex signalMutex;
ChangeSignal currentSignal;

}  // namespace

std::shared_ptr<StateSubscription> subscribeToStateChanges(std::function<void()> notify) {
    auto subscription = std::make_shared<StateSubscription>();
    subscription->notify = std::move(notify);
    std::lock_guard<std::mutex> lock(subscribersMutex);
    subscribers.push_back(subscription);
    return subscription;
}

void unsubscribeFromStateChanges(const std::shared_ptr<StateSubscription>& subscription) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), subscription), subscribers.end());
}

std::vector<ServiceAuthState> takeStateChanges(StateSubscription& subscription, bool& overflowed) {
    std::lock_guard<std::mutex> lock(subscription.mutex);
    overflowed = subscription.overflowed;
    std::vector<ServiceAuthState> changes;
    changes.swap(subscription.queue);
    return changes;
}

void publishStateChange(const ServiceAuthState& state) {
    std::vector<std::shared_ptr<StateSubscription>> current;
    {
        std::lock_guard<std::mutex> lock(subscribersMutex);
        current = subscribers;
    }
    for (const auto& subscription : current) {
        {
            std::lock_guard<std::mutex> lock(subscription->mutex);
            if (subscription->queue.size() < stateChangeQueueLimit)
                subscription->queue.push_back(state);
            else
                subscription->overflowed = true;
        }
        if (subscription->notify)
            subscription->notify();
    }
}

bool hasStateSubscribers() {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    return !subscribers.empty();
}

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

void wakeStateWaiters() {
    std::lock_guard<std::mutex> lock(signalMutex);
    if (currentSignal)
        platform::raiseWaker(*currentSignal);
    currentSignal.reset();
}

}  // namespace veltrix
