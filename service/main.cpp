#include "config.h"
#include "lifecycle.h"
#include "log.h"
#include "route_context.h"
#include "routes.h"
#include "state.h"

#include <httplib.h>

#include <mutex>
#include <thread>

int main() {
    using namespace veltrix;

    installStopSignals();
    std::mutex stateMutex;
    const std::string stateFilePath = resolveStateFilePath();
    ServiceAuthState state = loadAuthState(stateFilePath);
    expireAndSaveAuthState(state, stateFilePath);

    int exitStatus = 0;
    {
        ApiServer server;
        applyServerSettings(server);
        RouteContext context{stateMutex, state, stateFilePath};
        registerRoutes(server, context, listenPort);

        std::thread watcher(runStopWatcher, std::ref(server));
        logLine(std::string("Starting Veltrix Service on http://") + listenAddress + ":" + std::to_string(listenPort));

        if (bindListener(server, listenAddress, listenPort) < 0) {
            logLine("Veltrix Service could not bind to the localhost port.");
            exitStatus = 1;
        } else {
            markListenerBound();
            if (!server.listen_after_bind() && !isStopRequested())
                logLine("Veltrix Service stopped unexpectedly.");
        }
        markAcceptLoopFinished();
        requestStop();
        watcher.join();
    }
    return exitStatus;
}
