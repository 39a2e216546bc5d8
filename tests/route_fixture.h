// An in-process service on an ephemeral loopback port, with the real route
// table, for route tests.
#pragma once

#include "config.h"
#include "route_context.h"
#include "routes.h"
#include "state.h"
#include "test_support.h"

#include <httplib.h>

#include <mutex>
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
    std::thread loop;

    RouteFixture() {
        applyServerSettings(server);
        port = bindListener(server, listenAddress, 0);
        registerRoutes(server, context, port);
        loop = std::thread([this] { server.serve(); });
        while (!server.isServing())
            std::this_thread::yield();
    }
    ~RouteFixture() {
        server.shutdown();
        loop.join();
    }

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
