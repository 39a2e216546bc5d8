#include "command_line.h"
#include "config.h"
#include "lifecycle.h"
#include "log.h"
#include "platform.h"
#include "route_context.h"
#include "routes.h"
#include "state.h"
#include "text.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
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
    while (server.bind(listenAddress, listenPort) < 0) {
        if (isStopRequested() || std::chrono::steady_clock::now() >= deadline ||
            platform::isLoopbackPortListening(listenPort))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(bindRetryPauseMs));
    }
    return true;
}

// What holds the port the service could not bind, and what the user can do
// about it: the line after the bind failure.
std::string portHolderLine(const veltrix::platform::PortHolder& holder) {
    using veltrix::platform::PortHolderKind;
    const std::string address = std::string(veltrix::listenAddress) + ":" + std::to_string(veltrix::listenPort);
    const std::string process = holder.processId != 0 ? "process " + std::to_string(holder.processId) : std::string();
    switch (holder.kind) {
        case PortHolderKind::thisProgram:
            return "Veltrix Service is already running" + (process.empty() ? std::string() : " as " + process) +
                   " on " + address + "; this copy ends.";
        case PortHolderKind::otherProgram:
            return "Veltrix Service found another program of this user listening on " + address + " (" +
                   (process.empty() ? std::string("its process is not known") : process) +
                   (holder.program.empty() ? std::string() : ", " + veltrix::printable(holder.program)) +
                   "); stop that program, then start Veltrix Service again.";
        case PortHolderKind::otherUser:
            return "Veltrix Service found a program of another user of this machine" +
                   (holder.user.empty() ? std::string() : " (" + holder.user + ")") + " listening on " + address +
                   (process.empty() ? std::string() : " (" + process + ")") +
                   ": a sign-in through the browser would reach that program instead of Veltrix Service. Ask that "
                   "user or an administrator to stop it, then start Veltrix Service again.";
        case PortHolderKind::nobody:
            return "Veltrix Service found nothing listening on " + address +
                   ": the address may not be available on this machine, or a connection held the port for a "
                   "moment; start Veltrix Service again.";
        case PortHolderKind::unknown:
            break;
    }
    return "Veltrix Service could not tell what holds " + address +
           "; another copy of the service may be running, or another program listens there.";
}

// What the service manager handed instead of the service's socket, and what
// its socket unit must say.
std::string unfitSocketLine(const std::string& handed) {
    using namespace veltrix;
    const std::string address = std::string(listenAddress) + ":" + std::to_string(listenPort);
    return "Veltrix Service was handed " + handed + " by its service manager, but serves only one TCP socket " +
           "listening on " + address + ": its socket unit must say ListenStream=" + address + " and nothing else.";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veltrix;

    std::string argument;
    switch (readCommandLine(argc, argv, argument)) {
        case CommandLineRequest::serve:
            break;
        case CommandLineRequest::help:
            std::fputs(usageText(resolveStateFilePath()).c_str(), stdout);
            return 0;
        case CommandLineRequest::version:
            std::fputs(versionText().c_str(), stdout);
            return 0;
        case CommandLineRequest::unknown:
            std::fputs(unknownArgumentText(argument).c_str(), stderr);
            return 2;
    }

    installStopSignals();
    std::mutex stateMutex;
    const std::string stateFilePath = resolveStateFilePath();
    ServiceAuthState state = loadAuthState(stateFilePath);
    // Read now, so that a setting the service ignores is named at start.
    integratorOrigins();
    reportIgnoredSiteUrl();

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
        const platform::HandedListener handed = platform::handedListener(listenAddress, listenPort);
        // A copy that does not hold the port writes nothing, so the expiry is
        // saved only once the port is ours; the log lines keep their order.
        if (handed.state == platform::HandedListener::State::unfit) {
            logLine(startLine);
            logLine(unfitSocketLine(handed.handed));
            exitStatus = 1;
        } else if (handed.state == platform::HandedListener::State::usable ? !server.adopt(handed.handle)
                                                                            : !bindServicePort(server)) {
            logLine(startLine);
            logLine("Veltrix Service could not bind to the localhost port.");
            logLine(portHolderLine(platform::loopbackPortHolder(listenPort)));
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
