#include "config.h"
#include "lifecycle.h"
#include "log.h"
#include "platform.h"
#include "route_context.h"
#include "routes.h"
#include "state.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The port lies in the range that the system takes ports of outgoing
// connections from: one of those may hold it for a moment while nothing
// listens on it.
constexpr auto bindRetryTime = std::chrono::seconds(3);
constexpr int bindRetryPauseMs = 50;

// Binds the listening port; retries while the port is taken but nothing
// listens on it, and gives up at once when another copy listens.
bool bindServicePort(veltrix::ApiServer& server) {
    using namespace veltrix;
    const auto deadline = std::chrono::steady_clock::now() + bindRetryTime;
    while (bindListener(server, listenAddress, listenPort) < 0) {
        if (isStopRequested() || std::chrono::steady_clock::now() >= deadline ||
            platform::isLoopbackPortListening(listenPort))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(bindRetryPauseMs));
    }
    return true;
}

}  // namespace

int main() {
    using namespace veltrix;

    installStopSignals();
    std::mutex stateMutex;
    const std::string stateFilePath = resolveStateFilePath();
    ServiceAuthState state = loadAuthState(stateFilePath);
    // Read now, so that an entry the service ignores is named at start.
    integratorOrigins();

    int exitStatus = 0;
    {
        ApiServer server;
        applyServerSettings(server);
        RouteContext context{stateMutex, state, stateFilePath};
        registerRoutes(server, context, listenPort);
        std::thread watcher(runStopWatcher, std::ref(server));
        std::thread keeper(keepAuthState, std::ref(stateMutex), std::ref(state), std::cref(stateFilePath));

        const std::string startLine =
            std::string("Starting Veltrix Service on http://") + listenAddress + ":" + std::to_string(listenPort);
        // A copy that does not hold the port writes nothing, so the expiry is
        // saved only once the port is ours; the log lines keep their order.
        if (!bindServicePort(server)) {
            logLine(startLine);
            logLine("Veltrix Service could not bind to the localhost port.");
            exitStatus = 1;
        } else {
            expireAndSaveAuthState(state, stateFilePath);
            logLine(startLine);
            if (!server.serve() && !isStopRequested()) {
                logLine("Veltrix Service stopped unexpectedly.");
                exitStatus = 1;
            }
        }
        requestStop();
        watcher.join();
        // Every handler has ended: the keeper's last save sees the last change.
        stopKeepingAuthState(stateMutex);
        keeper.join();
    }
    return exitStatus;
}
