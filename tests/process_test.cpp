#include "client_answer.h"
#include "config.h"
#include "event_reader.h"
#include "log.h"
#include "records.h"
#include "process_support.h"
#include "state.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace veltrix {
namespace {

using test::ServiceProcess;
using test::TemporaryDirectory;

using test::startLine;

struct ProcessTest : ::testing::Test {
    TemporaryDirectory directory;
    std::map<std::string, std::string> environment{{"VELTRIX_SERVICE_STATE_DIR", directory.file("state")},
                                                   {"VELTRIX_SERVICE_SITE_URL", ""}};

    std::unique_ptr<ServiceProcess> start(const std::string& name = "service") {
        return std::make_unique<ServiceProcess>(VELTRIX_SERVICE_BINARY, environment, directory.file(name));
    }

    // Starts the stand-in website on an ephemeral port and points the service at it.
    std::unique_ptr<ServiceProcess> startWebsite() {
        auto site = std::make_unique<ServiceProcess>(VELTRIX_DEV_SITE_BINARY, environment, directory.file("site"),
                                                     std::vector<std::string>{"--port", "0"});
        const std::string marker = "listening on ";
        std::string output;
        test::waitUntil([&] {
            output = site->standardOutput();
            return output.find('\n') != std::string::npos || !site->stillRunning();
        });
        const auto at = output.find(marker);
        EXPECT_NE(at, std::string::npos) << output;
        environment["VELTRIX_SERVICE_SITE_URL"] = output.substr(at + marker.size(), output.find('\n') - at - marker.size());
        return site;
    }
};

TEST_F(ProcessTest, InterruptAndTerminationEndServingWithStatusZero) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        auto service = start();
        ASSERT_TRUE(test::waitForHealth(listenPort));
        service->sendSignal(signalNumber);
        ASSERT_TRUE(service->waitForExit());
        EXPECT_EQ(service->exitStatus, 0) << signalNumber;
        EXPECT_EQ(service->errorOutput(), startLine);
        // Nothing is written at exit.
        EXPECT_FALSE(std::filesystem::exists(directory.file("state")));
    }
}

TEST_F(ProcessTest, SecondCopyCannotBindAndExitsOne) {
    auto first = start("first");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    auto second = start("second");
    ASSERT_TRUE(second->waitForExit());
    EXPECT_EQ(second->exitStatus, 1);
    EXPECT_EQ(second->errorOutput(),
              startLine + logLinePrefix + "Veltrix Service could not bind to the localhost port.\n" + logLinePrefix +
                  "Veltrix Service is already running as process " + std::to_string(first->pid) +
                  " on 127.0.0.1:45981; this copy ends.\n");
    EXPECT_TRUE(first->stillRunning());
    EXPECT_TRUE(test::waitForHealth(listenPort));
    first->sendSignal(SIGINT);
    ASSERT_TRUE(first->waitForExit());
    EXPECT_EQ(first->exitStatus, 0);
}

TEST_F(ProcessTest, CommandLineAsksAboutTheProgramWithoutStartingIt) {
    const std::string statePath = directory.file("state") + "/service-auth-state.json";
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        std::vector<std::string> inStandardOutput;
        std::string standardError;
    };
    const std::vector<Case> cases{
        {{"--help"},
         0,
         {"Usage: veltrix-service [--help | --version]\n", "VELTRIX_SERVICE_STATE_DIR", "VELTRIX_SERVICE_SITE_URL",
          "VELTRIX_SERVICE_ALLOWED_ORIGINS", "\n  " + statePath + "\n", "journalctl --user -u veltrix-service"},
         ""},
        {{"-h"}, 0, {"Usage: veltrix-service"}, ""},
        {{"--version"}, 0, {"veltrix-service 0.1.0\n"}, ""},
        {{"--port", "1"}, 2, {}, "veltrix-service: unknown argument \"--port\"\nTry 'veltrix-service --help'.\n"},
    };
    for (const Case& c : cases) {
        const std::string name = c.arguments.front();
        ServiceProcess program(VELTRIX_SERVICE_BINARY, environment, directory.file("cli" + name), c.arguments);
        ASSERT_TRUE(program.waitForExit()) << name << " started the service";
        EXPECT_EQ(program.exitStatus, c.exitStatus) << name;
        for (const std::string& text : c.inStandardOutput)
            EXPECT_NE(program.standardOutput().find(text), std::string::npos) << name << ": " << program.standardOutput();
        if (c.inStandardOutput.empty()) {
            EXPECT_EQ(program.standardOutput(), "") << name;
        }
        EXPECT_EQ(program.errorOutput(), c.standardError) << name;
    }
}

TEST_F(ProcessTest, ExpiredTokenIsClearedAndSavedAtStart) {
    const std::string path = directory.file("state/service-auth-state.json");
    const ServiceAuthState expired = test::expiredRecord(currentTimeUnixMs());
    ASSERT_TRUE(saveAuthState(path, expired));

    auto service = start();
    ASSERT_TRUE(test::waitForHealth(listenPort));
    const ServiceAuthState saved = loadAuthState(path);
    EXPECT_EQ(saved.serviceAccessToken, "");
    EXPECT_EQ(saved.accountUserId, "");
    EXPECT_EQ(saved.lastAuthAtUnixMs, expired.lastAuthAtUnixMs);
    EXPECT_GT(saved.lastUpdatedAtUnixMs, 0);
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
}

TEST_F(ProcessTest, WholeSignInAgainstTheStandInWebsite) {
    auto site = startWebsite();
    auto service = start();
    ASSERT_TRUE(test::waitForHealth(listenPort));
    httplib::Client api("127.0.0.1", listenPort);

    const auto started = api.Post("/api/v1/auth/sign-in/start", "", "application/json");
    ASSERT_TRUE(test::answered(started));
    const std::string signInUrl = test::jsonMember(started->body, "signInUrl");
    const std::string challenge = test::jsonMember(started->body, "challengeId");
    ASSERT_EQ(signInUrl, environment["VELTRIX_SERVICE_SITE_URL"] + "/auth/service?challenge=" + challenge);

    // The browser: the sign-in page, the form, the redirect to the callback.
    httplib::Client website(environment["VELTRIX_SERVICE_SITE_URL"]);
    const auto signInPage = website.Get(signInUrl.substr(environment["VELTRIX_SERVICE_SITE_URL"].size()));
    ASSERT_TRUE(test::answered(signInPage));
    EXPECT_NE(signInPage->body.find("name=\"email\""), std::string::npos);
    const auto submitted = website.Post("/auth/service/complete",
                                        httplib::Params{{"challenge", challenge}, {"email", "ada@example.com"}});
    ASSERT_TRUE(test::answered(submitted));
    EXPECT_EQ(submitted->status, 303);
    const std::string callback = submitted->get_header_value("Location");
    const std::string callbackPrefix = "http://127.0.0.1:45981/api/v1/auth/callback?handoff=";
    ASSERT_EQ(callback.rfind(callbackPrefix, 0), 0u) << callback;
    const std::string callbackTarget = callback.substr(std::string("http://127.0.0.1:45981").size());

    const auto completed = api.Get(callbackTarget);
    ASSERT_TRUE(test::answered(completed));
    EXPECT_EQ(completed->status, 200);
    EXPECT_NE(completed->body.find("<title>Veltrix Sign-In Complete</title>"), std::string::npos);

    const auto status = api.Get("/api/v1/auth/status");
    ASSERT_TRUE(test::answered(status));
    EXPECT_EQ(test::jsonMember(status->body, "authState"), "signed_in");
    EXPECT_EQ(test::jsonMember(status->body, "accountEmail"), "ada@example.com");
    EXPECT_EQ(loadAuthState(directory.file("state/service-auth-state.json")).accountEmail, "ada@example.com");

    const auto signedOut = api.Post("/api/v1/auth/sign-out", "", "application/json");
    ASSERT_TRUE(test::answered(signedOut));
    EXPECT_EQ(test::jsonMember(signedOut->body, "authState"), "signed_out");

    // The website refuses a handoff that was already redeemed.
    ASSERT_TRUE(test::answered(api.Post("/api/v1/auth/sign-in/start", "", "application/json")));
    const auto replayed = api.Get(callbackTarget);
    ASSERT_TRUE(test::answered(replayed));
    EXPECT_EQ(replayed->status, 502);
    EXPECT_NE(replayed->body.find("Veltrix Service auth handoff was rejected by the website. {"), std::string::npos);
    const auto stillPending = api.Get("/api/v1/auth/status");
    ASSERT_TRUE(test::answered(stillPending));
    EXPECT_EQ(test::jsonMember(stillPending->body, "authState"), "sign_in_pending");

    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
    EXPECT_EQ(service->exitStatus, 0);
}

TEST_F(ProcessTest, StopEndsEveryOpenEventStreamWithinASecond) {
    auto service = start();
    ASSERT_TRUE(test::waitForHealth(listenPort));
    std::vector<std::unique_ptr<test::EventReader>> streams;
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<test::EventReader>(listenPort));
        ASSERT_TRUE(streams.back()->nextEvent()) << "stream " << i;
    }
    // An ordinary reader: curl tells a stream that ended from one cut off (18).
    test::ServiceProcess curl("curl", {}, directory.file("curl"),
                              {"-sN", "--max-time", "20", "http://127.0.0.1:45981/api/v1/auth/events"});
    ASSERT_TRUE(test::waitUntil([&] { return curl.standardOutput().find("data: ") != std::string::npos; }));
    const auto stopAt = std::chrono::steady_clock::now();
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit(std::chrono::milliseconds(1000))) << "streams held the stop";
    EXPECT_EQ(service->exitStatus, 0);
    for (auto& stream : streams) {
        const auto rest = stream->connection.receiveUntilClosed();
        EXPECT_TRUE(rest.closed);
        // Each stream ends with its last chunk, not with a cut.
        EXPECT_NE((stream->pending + rest.bytes).find("0\r\n\r\n"), std::string::npos) << stream->pending + rest.bytes;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(1000));
    ASSERT_TRUE(curl.waitForExit());
    EXPECT_EQ(curl.exitStatus, 0) << curl.standardOutput();
}

TEST_F(ProcessTest, AllowedOriginsVariableAddsExactOriginsAndNamesTheRest) {
    environment[allowedOriginsVariable] =
        "https://app.example:443, https://*.example,HTTPS://B.example/ ,http://c.example:8080, https://d.example/app";
    auto service = start();
    ASSERT_TRUE(test::waitForHealth(listenPort));
    EXPECT_EQ(service->errorOutput(),
              "[Kestrava] Veltrix Service ignores \"https://*.example\" in VELTRIX_SERVICE_ALLOWED_ORIGINS: wildcards "
              "are not supported.\n"
              "[Kestrava] Veltrix Service ignores \"https://d.example/app\" in VELTRIX_SERVICE_ALLOWED_ORIGINS: an "
              "origin has no path.\n" +
                  startLine);

    struct OriginCase {
        const char* origin;
        int status;
    };
    httplib::Client api("127.0.0.1", listenPort);
    // A loopback page is served while its port is this user's: the service's
    // own port is, a port nobody listens on is not.
    for (const OriginCase& c : {OriginCase{"https://app.example", 200}, OriginCase{"http://c.example:8080", 200},
                                OriginCase{"https://b.example", 200}, OriginCase{"http://localhost:45981", 200},
                                OriginCase{"http://localhost:9", 403}, OriginCase{"http://app.example", 403},
                                OriginCase{"http://c.example", 403}, OriginCase{"https://x.example", 403},
                                OriginCase{"https://d.example", 403}}) {
        const auto result = api.Get("/api/v1/auth/status", {{"Origin", c.origin}});
        ASSERT_TRUE(test::answered(result)) << c.origin;
        EXPECT_EQ(result->status, c.status) << c.origin;
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), c.status == 200 ? c.origin : "")
            << c.origin;
    }
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
}

}  // namespace
}  // namespace veltrix
