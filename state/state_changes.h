// Telling subscribers that the sign-in record changed. Each subscriber gets
// every change, in order, as a snapshot of the record in a bounded queue of
// its own; nothing ticks, and a change with no subscriber costs nothing.
#pragma once

#include "state.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace veltrix {

// Changes a subscriber may fall behind by; one more and it has missed a change
// (a client that reads slower than the record changes, which no real one does).
inline constexpr std::size_t stateChangeQueueLimit = 64;

struct StateSubscription;

// Subscribes to every later change of the record. The caller holds the state
// lock, so that what it reads of the record now and the queue miss nothing.
// `notify` runs on the publishing thread, under the state lock, once a
// snapshot is queued or the queue has overflowed; it must not block or take
// the state lock. Never throws but for lack of memory.
std::shared_ptr<StateSubscription> subscribeToStateChanges(std::function<void()> notify);

// No further snapshots are queued for it. Cannot fail.
void unsubscribeFromStateChanges(const std::shared_ptr<StateSubscription>& subscription);

// The snapshots queued since the last call, oldest first; `overflowed` when
// changes were lost because the queue was full. Cannot fail.
std::vector<ServiceAuthState> takeStateChanges(StateSubscription& subscription, bool& overflowed);

// Queues a snapshot of the record for every subscriber and notifies each.
// Called for every change of the record, under the state lock. Cannot fail.
void publishStateChange(const ServiceAuthState& state);

// Whether anybody is subscribed now. Cannot fail.
bool hasStateSubscribers();

}  // namespace veltrix
