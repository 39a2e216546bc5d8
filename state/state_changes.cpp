/*
 * Passes each new sign-in record from the thread that changed it to queues that the subscribers
 * empty at their own pace. A publication copies the subscriber list, makes or reuses the change,
 * queues a shared pointer to it and then calls notify. The list and each queue have separate
 * mutexes, never held together here, and notify runs with neither held, so it may take from its
 * queue at once.
 */
#include "state_changes.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace veltrix {

struct StateSubscription {
    StateChangeText makeText = nullptr;
    std::function<void()> notify;
    // Guards the queue and the overflow mark: filled by the publisher, emptied by the subscriber.
    std::mutex mutex;
    std::vector<std::shared_ptr<const StateChange>> queue;
    bool overflowed = false;
};

namespace {

// Guards the list of subscribers.
std::mutex subscribersMutex;
std::vector<std::shared_ptr<StateSubscription>> subscribers;

// The changes made for one publication, one for each way of telling it:
// making the text is what a change costs, so a thousand subscribers that tell
// it alike share one.
using MadeChanges = std::vector<std::pair<StateChangeText, std::shared_ptr<const StateChange>>>;

std::shared_ptr<const StateChange> changeToldWith(MadeChanges& made, StateChangeText makeText,
                                                  const ServiceAuthState& state) {
    // Searched by function pointer, so subscribers with the same makeText share one object. A null
    // makeText matches in the same way and gives one change with an empty text.
    for (const auto& [madeWith, change] : made)
        if (madeWith == makeText)
            return change;
    auto change = std::make_shared<const StateChange>(StateChange{state, makeText ? makeText(state) : std::string()});
    made.emplace_back(makeText, change);
    return change;
}

}  // namespace

std::shared_ptr<StateSubscription> subscribeToStateChanges(StateChangeText makeText, std::function<void()> notify) {
    auto subscription = std::make_shared<StateSubscription>();
    subscription->makeText = makeText;
    subscription->notify = std::move(notify);
    std::lock_guard<std::mutex> lock(subscribersMutex);
    subscribers.push_back(subscription);
    return subscription;
}

void unsubscribeFromStateChanges(const std::shared_ptr<StateSubscription>& subscription) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), subscription), subscribers.end());
}

std::vector<std::shared_ptr<const StateChange>> takeStateChanges(StateSubscription& subscription, bool& overflowed) {
    std::lock_guard<std::mutex> lock(subscription.mutex);
    // The mark is read but not cleared, so after one lost change each later call reports the loss
    // too.
    overflowed = subscription.overflowed;
    std::vector<std::shared_ptr<const StateChange>> changes;
    changes.swap(subscription.queue);
    return changes;
}

void publishStateChange(const ServiceAuthState& state) {
    std::vector<std::shared_ptr<StateSubscription>> current;
    {
        // Working on a copy lets notify subscribe or unsubscribe without a deadlock, and the
        // copied pointers keep each subscription alive. One removed after the copy can still get
        // this change.
        std::lock_guard<std::mutex> lock(subscribersMutex);
        current = subscribers;
    }
    MadeChanges made;
    for (const auto& subscription : current) {
        auto change = changeToldWith(made, subscription->makeText, state);
        {
            std::lock_guard<std::mutex> lock(subscription->mutex);
            // A full queue keeps its 64 oldest changes and drops the new one.
            if (subscription->queue.size() < stateChangeQueueLimit)
                subscription->queue.push_back(std::move(change));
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
