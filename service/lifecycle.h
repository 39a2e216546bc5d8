// Stopping the service: a signal sets a flag and wakes the watcher thread,
// which closes the listener.
#pragma once

#include "connection.h"

namespace veltrix {

// Installs handleStopSignal for interrupt and termination requests.
void installStopSignals();

void handleStopSignal(int signalNumber);

// Asks for a stop from ordinary code (not from a signal handler).
void requestStop();
bool isStopRequested();

// Tell the watcher that the listener is bound, or that the accept loop has
// ended or will never run.
void markListenerBound();
void markAcceptLoopFinished();

void runStopWatcher(ApiServer& server);

}  // namespace veltrix
