// Telling waiters that the sign-in record changed. Nothing ticks: each wait
// takes the signal that the next change raises, and a change with nobody
// waiting costs a counter.
#pragma once

#include "platform.h"

#include <memory>

namespace veltrix {

// A one-shot signal: raised once, it stays raised.
using ChangeSignal = std::shared_ptr<platform::Waker>;

// The signal that the next change of the record, or wakeStateWaiters(), raises.
// Null when the system cannot make one (no descriptor left); never throws.
ChangeSignal nextStateChange();

// Raises the signal of everyone waiting now. saveOrMarkUnsaved calls it for
// every change of the record, under the state lock. Cannot fail.
void notifyStateChanged();

// Wakes every waiter without a change, for instance to end a wait at the stop.
// Cannot fail.
void wakeStateWaiters();

}  // namespace veltrix
