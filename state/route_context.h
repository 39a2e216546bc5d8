// The handlers' shared context, beside the state record it binds.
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
