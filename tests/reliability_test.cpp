// The built service under kills, storage faults and hostile HTTP: it stays up,
// answers /health, and never loses or corrupts the sign-in state.
#include "client_answer.h"
#include "config.h"
#include "process_support.h"
#include "service_fixture.h"
#include "raw_connection.h"
#include "records.h"
#include "state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>

namespace veltrix {
namespace {

using test::RawConnection;
using test::ServiceProcess;
using test::TemporaryDirectory;

using test::startLine;

struct ReliabilityTest : test::ServiceFixture {
    // A failed save changes neither the answer nor the state in memory.
    void startSignInThatTheFileCannotKeep() {
        httplib::Client client("127.0.0.1", listenPort);
        const auto started = client.Post("/api/v1/auth/sign-in/start", "", "application/json");
        ASSERT_TRUE(test::answered(started));
        EXPECT_EQ(started->status, 200);
        const auto status = client.Get("/api/v1/auth/status");
        ASSERT_TRUE(test::answered(status));
        EXPECT_EQ(test::jsonMember(status->body, "authState"), "sign_in_pending");
    }

    // The start line, then `line` once for the failed save and once more for
    // each retry that met the same fault.
    static void expectStartThenOnly(const std::string& output, const std::string& line) {
        ASSERT_EQ(output.rfind(startLine, 0), 0u) << output;
        std::string rest = output.substr(startLine.size());
        EXPECT_FALSE(rest.empty());
        for (std::size_t at = 0; at < rest.size(); at += line.size())
            ASSERT_EQ(rest.compare(at, line.size(), line), 0) << output;
    }
};

TEST_F(ReliabilityTest, KilledAtRandomMomentsTheStateFileIsAlwaysOneACompletedRequestWrote) {
    std::mt19937 random(12345);
    std::set<std::string> answeredChallenges;
    for (int kill = 0; kill < 100; ++kill) {
        auto service = startServing();
        ASSERT_EQ(service->errorOutput(), startLine) << "the start after kill " << kill << " was not clean";

        std::atomic<bool> killed{false};
        std::thread killer([&, delay = std::uniform_int_distribution<int>(0, 15000)(random)] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            service->sendSignal(SIGKILL);
            killed = true;
        });
        httplib::Client client("127.0.0.1", listenPort);
        bool startCutShort = false;
        for (int i = 0; !killed; ++i) {
            const bool isStart = i % 2 == 0;
            const auto answer =
                client.Post(isStart ? "/api/v1/auth/sign-in/start" : "/api/v1/auth/sign-out", "", "application/json");
            if (answer && isStart)
                answeredChallenges.insert(test::jsonMember(answer->body, "challengeId"));
            startCutShort = startCutShort || (!answer && isStart);
        }
        killer.join();
        ASSERT_TRUE(service->waitForExit());

        if (!std::filesystem::exists(stateFile))
            continue;
        const std::string text = test::readFile(stateFile);
        const auto state = parseAuthStateText(text);
        ASSERT_TRUE(state) << "kill " << kill << " left: " << text;
        EXPECT_EQ(authStateFileText(*state), text) << "kill " << kill << " left a file no save wrote";
        EXPECT_EQ(state->accountUserId, "");
        // A pending sign-in is one a start answered, or the start the kill cut short.
        if (state->pendingAuth && !answeredChallenges.count(state->pendingAuth->challengeId)) {
            EXPECT_TRUE(startCutShort) << "kill " << kill;
        }
    }
}

TEST_F(ReliabilityTest, UnusableStateDirectoryKeepsAnswersAndTheChangeInMemory) {
    test::writeFile(directory.file("blocker"), "a file where a directory must be");
    environment["VELTRIX_SERVICE_STATE_DIR"] = directory.file("blocker/state");
    auto service = startServing();
    startSignInThatTheFileCannotKeep();
    stop(*service);
    expectStartThenOnly(service->errorOutput(), "[Kestrava] Veltrix Service could not create the auth state directory.\n");
}

TEST_F(ReliabilityTest, WriteFailingPartWayKeepsThePreviousFile) {
    ServiceAuthState previous;
    previous.accountUserId = "kept";
    ASSERT_TRUE(saveAuthState(stateFile, previous));
    const std::string before = test::readFile(stateFile);

    // The file size limit stops the temporary file part-way; SIGXFSZ stays ignored across exec.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    auto service = startServing({"prlimit", "--fsize=400"});
    ::signal(SIGXFSZ, oldHandler);
    startSignInThatTheFileCannotKeep();
    stop(*service);
    EXPECT_EQ(test::readFile(stateFile), before);
    expectStartThenOnly(service->errorOutput(), "[Kestrava] Veltrix Service could not write the auth state file.\n");
}

TEST_F(ReliabilityTest, HostileHttpNeitherStopsTheServiceNorTouchesTheState) {
    auto service = startServing();
    const long idleKiB = test::processStatusField(service->pid, "VmRSS");
    std::mt19937 random(7);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());

    const std::vector<std::string> malformed = {
        "GARBAGE\r\n\r\n",
        "GET /health HTTP/9.9\r\n\r\n",
        "GET " + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET /health HTTP/1.1\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n",
        "GET /health HTTP/1.1\r\n" + std::string(5000, '\n'),
        "POST /api/v1/auth/sign-in/start HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        noise,
    };
    for (const auto& request : malformed) {
        RawConnection connection(listenPort);
        connection.send(request);
        const std::string answer = connection.receiveHead();
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer.substr(0, 80);
    }

    // Several hundred MiB of body, with a declared length and in chunks.
    const std::string chunk(1024 * 1024, 'x');
    {
        RawConnection declared(listenPort);
        declared.send("POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 314572800\r\n\r\n");
        for (int i = 0; i < 300 && declared.send(chunk); ++i) {
        }
        EXPECT_EQ(declared.receiveHead().substr(0, 12), "HTTP/1.1 413");
    }
    {
        RawConnection chunked(listenPort);
        chunked.send("POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 300 && chunked.send("100000\r\n" + chunk + "\r\n"); ++i) {
        }
        EXPECT_EQ(chunked.receiveHead().substr(0, 12), "HTTP/1.1 411");
    }

    // Slow senders hold connections while others are served.
    std::vector<std::unique_ptr<RawConnection>> slow(40);
    for (auto& connection : slow) {
        connection = std::make_unique<RawConnection>(listenPort);
        connection->send("GET /health HTTP/1.1\r\n");
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& connection : slow)
            connection->send("X-Slow: 1\r\n");
        EXPECT_TRUE(test::waitForHealth(listenPort, std::chrono::milliseconds(1000)));
    }
    slow.clear();

    EXPECT_TRUE(service->stillRunning());
    EXPECT_TRUE(test::waitForHealth(listenPort));
    EXPECT_LT(test::processStatusField(service->pid, "VmRSS"), idleKiB + 32 * 1024) << "idle " << idleKiB << " KiB";
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    stop(*service);
    EXPECT_EQ(service->errorOutput(), startLine);
}

}  // namespace
}  // namespace veltrix
