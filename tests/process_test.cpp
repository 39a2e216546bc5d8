#include "config.h"
#include "process_support.h"
#include "state.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

using test::ServiceProcess;
using test::TemporaryDirectory;

const std::string startLine = "[Kestrava] Starting Veltrix Service on http://127.0.0.1:45981\n";

struct ProcessTest : ::testing::Test {
    TemporaryDirectory directory;
    std::map<std::string, std::string> environment{{"VELTRIX_SERVICE_STATE_DIR", directory.file("state")},
                                                   {"VELTRIX_SERVICE_SITE_URL", ""}};

    std::unique_ptr<ServiceProcess> start(const std::string& name = "service") {
        return std::make_unique<ServiceProcess>(VELTRIX_SERVICE_BINARY, environment, directory.file(name + ".err"));
    }
};

TEST_F(ProcessTest, InterruptAndTerminationEndServingWithStatusZero) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        auto service = start();
        ASSERT_TRUE(test::waitForHealth(listenPort));
        ::kill(service->pid, signalNumber);
        ASSERT_TRUE(service->waitForExit());
        EXPECT_EQ(service->exitStatus, 0) << signalNumber;
        EXPECT_EQ(service->errorOutput(), startLine);
        // Nothing is written at exit.
        EXPECT_FALSE(std::filesystem::exists(directory.file("state")));
    }
}

TEST_F(ProcessTest, StopRequestedRightAtStartStillEndsTheService) {
    // The start line comes after the handlers are installed and before the accept loop runs.
    auto service = start();
    while (service->errorOutput().empty() && service->stillRunning())
        std::this_thread::yield();
    ::kill(service->pid, SIGTERM);
    ASSERT_TRUE(service->waitForExit());
    EXPECT_EQ(service->exitStatus, 0);
}

TEST_F(ProcessTest, SecondCopyCannotBindAndExitsOne) {
    auto first = start("first");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    auto second = start("second");
    ASSERT_TRUE(second->waitForExit());
    EXPECT_EQ(second->exitStatus, 1);
    EXPECT_EQ(second->errorOutput(),
              startLine + "[Kestrava] Veltrix Service could not bind to the localhost port.\n");
    EXPECT_TRUE(first->stillRunning());
    EXPECT_TRUE(test::waitForHealth(listenPort));
    ::kill(first->pid, SIGINT);
    ASSERT_TRUE(first->waitForExit());
    EXPECT_EQ(first->exitStatus, 0);
}

TEST_F(ProcessTest, ExpiredTokenIsClearedAndSavedAtStart) {
    const std::string path = directory.file("state/service-auth-state.json");
    ServiceAuthState expired;
    expired.accountUserId = "u";
    expired.accountEmail = "e@example.com";
    expired.serviceAccessToken = "t";
    expired.serviceAccessExpiresAtUnixMs = currentTimeUnixMs() - 1;
    expired.lastAuthAtUnixMs = 1000;
    ASSERT_TRUE(saveAuthState(path, expired));

    auto service = start();
    ASSERT_TRUE(test::waitForHealth(listenPort));
    const ServiceAuthState saved = loadAuthState(path);
    EXPECT_EQ(saved.serviceAccessToken, "");
    EXPECT_EQ(saved.accountUserId, "");
    EXPECT_EQ(saved.lastAuthAtUnixMs, 1000);
    EXPECT_GT(saved.lastUpdatedAtUnixMs, 0);
    ::kill(service->pid, SIGTERM);
    ASSERT_TRUE(service->waitForExit());
}

}  // namespace
}  // namespace veltrix
