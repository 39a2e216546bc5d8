#include "connection_facts.h"

namespace veltrix {

namespace {

thread_local ConnectionFacts* current = nullptr;

}  // namespace

ConnectionFacts* currentConnection() {
    return current;
}

void setCurrentConnection(ConnectionFacts* facts) {
    current = facts;
}

bool handlerMayWait() {
    return current == nullptr || !current->onLoop;
}

void answerOnWorkerInstead() {
    if (current != nullptr && current->onLoop)
        current->movedToWorker = true;
}

}  // namespace veltrix
