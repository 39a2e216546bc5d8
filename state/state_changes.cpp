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

}  // namespace veltrix
