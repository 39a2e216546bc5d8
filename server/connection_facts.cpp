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

}  // namespace veltrix
