// The handlers' shared context; a target of its own, since it needs the state
// record and the base library does not.
#pragma once

#include "state.h"

#include <mutex>
#include <string>

namespace veltrix {

// What every state-touching handler is bound to: the one record, its file and
// the lock that serialises both.
struct RouteContext {
    std::mutex& stateMutex;
    ServiceAuthState& state;
    const std::string& stateFilePath;
};

}  // namespace veltrix
