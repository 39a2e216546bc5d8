// The fixture of the process tests that start the built service on a state
// directory of their own.
#pragma once

#include "config.h"
#include "process_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace veltrix::test {

struct ServiceFixture : ::testing::Test {
    TemporaryDirectory directory;
    std::string stateFile = directory.file("state/service-auth-state.json");
    // Under AddressSanitizer freed memory is held back in a quarantine; keep it
    // small, so that resident size still shows what the service itself keeps.
    std::map<std::string, std::string> environment{{"VELTRIX_SERVICE_STATE_DIR", directory.file("state")},
                                                   {"VELTRIX_SERVICE_SITE_URL", ""},
                                                   {"ASAN_OPTIONS", "quarantine_size_mb=4"}};

    // Starts the service, under another program when `prefix` names one (such
    // as strace or prlimit); its output goes to files named after `name`.
    std::unique_ptr<ServiceProcess> start(const std::string& name = "service", std::vector<std::string> prefix = {}) {
        std::string binary = VELTRIX_SERVICE_BINARY;
        if (!prefix.empty()) {
            prefix.push_back(binary);
            binary = prefix.front();
            prefix.erase(prefix.begin());
        }
        return std::make_unique<ServiceProcess>(binary, environment, directory.file(name), prefix);
    }

    // The same, and waits until it answers /health.
    std::unique_ptr<ServiceProcess> startServing(std::vector<std::string> prefix = {}) {
        auto service = start("service", std::move(prefix));
        EXPECT_TRUE(waitForHealth(listenPort)) << service->errorOutput();
        return service;
    }

    // Ends the service (or `pid`, the service under a prefix program) with
    // SIGTERM; it exits in time with status 0.
    static void stop(ServiceProcess& service, pid_t pid = 0) {
        ::kill(pid > 0 ? pid : service.pid, SIGTERM);
        ASSERT_TRUE(service.waitForExit());
        EXPECT_EQ(service.exitStatus, 0);
    }
};

}  // namespace veltrix::test
