// Stopping the service: a signal sets a flag, the watcher thread closes the listener.
#pragma once

#include <httplib.h>

namespace veltrix {

void handleStopSignal(int signalNumber);

// Asks for a stop from ordinary code (not from a signal handler).
void requestStop();
bool isStopRequested();

// Tells the watcher that the accept loop has ended or will never run.
void markAcceptLoopFinished();

void runStopWatcher(httplib::Server& server);

}  // namespace veltrix
