// Telling subscribers that the sign-in record changed. Each subscriber gets
// every change, in order, in a bounded queue of its own; nothing ticks, and a
// change with no subscriber costs nothing.
#pragma once

#include "state.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrix {

// Changes a subscriber may fall behind by; one more and it has missed a change
// (a client that reads slower than the record changes, which no real one does).
inline constexpr std::size_t stateChangeQueueLimit = 64;

// How a subscriber wants a change told: the text it sends on, made from the
// snapshot alone. Runs on the publishing thread, under the state lock; must
// not take the state lock. Returns a text and does not throw but for lack of
// memory.
using StateChangeText = std::string (*)(const ServiceAuthState& snapshot);

// One change of the record, as every subscriber that asked for the same text
// gets it: the same object, made once, never changed afterwards.
struct StateChange {
    ServiceAuthState snapshot;
    std::string text;
};

struct StateSubscription;

// Subscribes to every later change of the record, told with `makeText`. The
// caller holds the state lock, so that what it reads of the record now and
// the queue miss nothing. `notify` runs on the publishing thread, under the
// state lock, once a change is queued or the queue has overflowed; it must
// not block or take the state lock. Never throws but for lack of memory.
std::shared_ptr<StateSubscription> subscribeToStateChanges(StateChangeText makeText, std::function<void()> notify);

// No further changes are queued for it. Cannot fail.
void unsubscribeFromStateChanges(const std::shared_ptr<StateSubscription>& subscription);

// The changes queued since the last call, oldest first; `overflowed` when
// changes were lost because the queue was full. Cannot fail.
std::vector<std::shared_ptr<const StateChange>> takeStateChanges(StateSubscription& subscription, bool& overflowed);

// Queues the change for every subscriber and notifies each; its text is made
// once for all the subscribers that tell it the same way. Called for every
// change of the record, under the state lock. Cannot fail.
void publishStateChange(const ServiceAuthState& state);

// Whether anybody is subscribed now. Cannot fail.
bool hasStateSubscribers();

}  // namespace veltrix
