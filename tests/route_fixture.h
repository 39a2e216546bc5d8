// An in-process service on an ephemeral loopback port, with the real route
// table, for route tests.
#pragma once

#include "config.h"
#include "events.h"
#include "route_context.h"
#include "routes.h"
#include "state.h"
#include "test_support.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrix::test {

struct RouteFixture {
    TemporaryDirectory directory;
    std::string stateFilePath = directory.file("state/service-auth-state.json");
    std::mutex stateMutex;
    ServiceAuthState state;
    RouteContext context{stateMutex, state, stateFilePath};
    ApiServer server;
    int port = 0;
    std::atomic<bool> loopEnded{false};
    std::thread loop;
    std::thread keeper;

    // Throws when the server cannot bind or serve, so that the test fails at once.
    explicit RouteFixture(const ServerLimits& limits = ServerLimits{}) : server(limits) {
        applyServerSettings(server);
        port = server.bind(listenAddress, 0);
        if (port <= 0)
            throw std::runtime_error("the route fixture could not bind a loopback port");
        registerRoutes(server, context, port);
        keeper = std::thread(keepAuthState, std::ref(stateMutex), std::ref(state), std::cref(stateFilePath));
        loop = std::thread([this] {
            server.serve();
            loopEnded = true;
        });
        if (!waitUntil([this] { return server.isServing() || loopEnded; }) || !server.isServing()) {
            server.shutdown();
            loop.join();
            stopKeeper();
            throw std::runtime_error("the route fixture's accept loop did not start");
        }
    }
    ~RouteFixture() {
        server.shutdown();
        endAuthEventStreams();
        loop.join();
        stopKeeper();
    }
    void stopKeeper() {
        stopKeepingAuthState(stateMutex);
        keeper.join();
    }

    // A page origin the service serves: a loopback port that this process
    // listens on, the fixture's own.
    std::string ownPageOrigin() const { return "http://localhost:" + std::to_string(port); }

    httplib::Client client() const {
        httplib::Client c(listenAddress, port);
        c.set_read_timeout(10, 0);
        return c;
    }

    // Replaces the record as if it had been loaded from disk.
    void setState(const ServiceAuthState& record) {
        std::lock_guard<std::mutex> lock(stateMutex);
        state = record;
    }
    ServiceAuthState currentState() {
        std::lock_guard<std::mutex> lock(stateMutex);
        return state;
    }
};

}  // namespace veltrix::test
