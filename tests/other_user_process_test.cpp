// Another user of the machine against the running service: requests queued
// behind held connections, and a flood of connections kept open and renewed.
#include "client_answer.h"
#include "config.h"
#include "log.h"
#include "process_support.h"
#include "raw_connection.h"
#include "records.h"
#include "state.h"

#include <gtest/gtest.h>

#include <pwd.h>

namespace veltrix {
namespace {

using test::RawConnection;
using test::ServiceProcess;
using test::TemporaryDirectory;

constexpr char intruderUser[] = "nobody";

struct OtherUserProcessTest : ::testing::Test {
    TemporaryDirectory directory;
    std::string stateFile = directory.file("state/service-auth-state.json");
    std::map<std::string, std::string> environment{{"VELTRIX_SERVICE_STATE_DIR", directory.file("state")},
                                                   {"VELTRIX_SERVICE_SITE_URL", ""}};

    void SetUp() override {
        if (::geteuid() != 0 || ::getpwnam(intruderUser) == nullptr)
            GTEST_SKIP() << "needs root and the user " << intruderUser;
    }

    std::unique_ptr<ServiceProcess> startService() {
        auto service = std::make_unique<ServiceProcess>(VELTRIX_SERVICE_BINARY, environment, directory.file("service"));
        EXPECT_TRUE(test::waitForHealth(listenPort));
        return service;
    }

    // The intruder tool, run as another user by setpriv.
    std::unique_ptr<ServiceProcess> startIntruder(std::vector<std::string> arguments) {
        const passwd* account = ::getpwnam(intruderUser);
        std::vector<std::string> all{"--reuid=" + std::to_string(account->pw_uid),
                                     "--regid=" + std::to_string(account->pw_gid), "--clear-groups",
                                     VELTRIX_INTRUDER_BINARY};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return std::make_unique<ServiceProcess>("setpriv", environment, directory.file("intruder"), all);
    }
};

// The client closes its socket at once, and its request waits behind held
// connections: by the time its owner is looked up, the socket it came from is
// gone. A gone socket must never read as a user who may sign the owner out.
TEST_F(OtherUserProcessTest, RequestQueuedBehindHeldConnectionsChangesNothing) {
    const std::map<std::string, std::string> requests{
        {"sign-out", "POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"},
        {"sign-in start", "POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"},
    };
    ServiceAuthState pending;
    pending.pendingAuth = test::pendingAt(currentTimeUnixMs());
    recomputeAuthState(pending);
    ASSERT_TRUE(saveAuthState(stateFile, pending));
    const std::string savedText = test::readFile(stateFile);

    auto service = startService();
    for (const auto& [name, request] : requests) {
        auto intruder = startIntruder({"queue", std::to_string(listenPort), "300", request});
        ASSERT_TRUE(intruder->waitForExit(std::chrono::seconds(30))) << name;
        EXPECT_EQ(intruder->standardOutput(), "done\n") << name << ": " << intruder->errorOutput();

        httplib::Client owner("127.0.0.1", listenPort);
        const auto status = owner.Get("/api/v1/auth/status");
        ASSERT_TRUE(test::answered(status));
        EXPECT_EQ(test::jsonMember(status->body, "authState"), "sign_in_pending") << name;
        EXPECT_EQ(test::jsonMember(status->body, "challengeId"), test::testChallengeId) << name;
        EXPECT_EQ(test::readFile(stateFile), savedText) << name;
    }
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
}

// Another user's connections take no place among the owner's: with a thousand
// of them open and renewed, half of them refused requests and half heads cut
// short, every request of the owner is answered.
TEST_F(OtherUserProcessTest, FloodOfAnotherUserLeavesEveryOwnerRequestAnswered) {
    auto service = startService();
    auto intruder = startIntruder({"flood", std::to_string(listenPort), "1000"});
    ASSERT_TRUE(test::waitUntil([&] {
        return intruder->standardOutput() == "flooding\n" || !intruder->stillRunning();
    }, std::chrono::seconds(30)));
    ASSERT_TRUE(intruder->stillRunning()) << intruder->errorOutput();

    httplib::Client keptAlive("127.0.0.1", listenPort);
    keptAlive.set_keep_alive(true);
    for (int i = 0; i < 20; ++i) {
        const auto answer = keptAlive.Get("/health");
        ASSERT_TRUE(test::answered(answer)) << "kept-alive request " << i;
        EXPECT_EQ(answer->status, 200) << "kept-alive request " << i;

        RawConnection fresh(listenPort, 5);
        ASSERT_TRUE(fresh.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(fresh.receiveHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "new connection " << i;
    }
    intruder.reset();
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
    EXPECT_EQ(service->exitStatus, 0);
}

// Another user's program on the service's port would receive the browser's
// return from the website: the log says so, and whose it is.
TEST_F(OtherUserProcessTest, BindFailureNamesAnotherUsersProgramOnThePort) {
    auto intruder = startIntruder({"listen", std::to_string(listenPort)});
    test::waitUntil([&] { return intruder->standardOutput() == "listening\n" || !intruder->stillRunning(); });
    ASSERT_EQ(intruder->standardOutput(), "listening\n") << intruder->errorOutput();
    ServiceProcess service(VELTRIX_SERVICE_BINARY, environment, directory.file("service"));
    ASSERT_TRUE(service.waitForExit());
    EXPECT_EQ(service.exitStatus, 1);
    EXPECT_EQ(service.errorOutput(),
              test::startLine + logLinePrefix + "Veltrix Service could not bind to the localhost port.\n" +
                  logLinePrefix + "Veltrix Service found a program of another user of this machine (" + intruderUser +
                  ") listening on 127.0.0.1:45981 (process " + std::to_string(intruder->pid) +
                  "): a sign-in through the browser would reach that program instead of Veltrix Service. Ask that "
                  "user or an administrator to stop it, then start Veltrix Service again.\n");
}

}  // namespace
}  // namespace veltrix
