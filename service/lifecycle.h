// Stopping the service: a signal sets a flag and wakes the watcher thread,
// which shuts the server down.
#pragma once

#include "server.h"

namespace veltrix {

// Installs handleStopSignal for interrupt and termination requests.
void installStopSignals();

void handleStopSignal(int signalNumber);

// Asks for a stop from ordinary code (not from a signal handler).
void requestStop();
bool isStopRequested();

// Sleeps until a stop is requested, then shuts the server down.
void runStopWatcher(ApiServer& server);

}  // namespace veltrix
