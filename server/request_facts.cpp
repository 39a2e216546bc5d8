/*
 * Handlers reach their request's facts through a pointer kept per thread; until setCurrentRequest
 * sets it, the calls that mark the request do nothing.
 */
#include "request_facts.h"

namespace veltrix {

namespace {

thread_local RequestFacts* current = nullptr;

}  // namespace

RequestFacts* currentRequest() {
    return current;
}

void setCurrentRequest(RequestFacts* facts) {
    current = facts;
}

// True also when no request is set.
bool handlerMayWait() {
    return current == nullptr || !current->onLoop;
}

// On a worker this changes nothing.
void answerOnWorkerInstead() {
    if (current != nullptr && current->onLoop)
        current->movedToWorker = true;
}

void closeConnectionAfterAnswer() {
    if (current != nullptr)
        current->closeAfterAnswer = true;
}

}  // namespace veltrix
