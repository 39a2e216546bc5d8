// The built service under kills, storage faults and hostile HTTP: it stays up,
// answers /health, and never loses or corrupts the sign-in state.
#include "client_answer.h"
#include "config.h"
#include "log.h"
#include "process_support.h"
#include "event_reader.h"
#include "service_fixture.h"
#include "raw_connection.h"
#include "records.h"
#include "state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>

namespace veltrix {
namespace {

using test::RawConnection;
using test::ServiceProcess;
using test::TemporaryDirectory;

using test::startLine;

// Adds two steps that the storage tests share: a change whose save fails, and a check of the whole
// error output. The check belongs after the stop, because it expects the line written then. An
// ASSERT in either helper returns only from the helper, so the calling test goes on.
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

    // The start line, then `line` for the failed save with the line that
    // says where the change waits and what to do, then `line` once more for
    // each retry that met the same fault, the last save's at the stop
    // included, and the stop's word that the change is lost.
    static void expectStartThenOnly(const std::string& output, const std::string& line, const std::string& file) {
        static const std::string lostAtStop = std::string(logLinePrefix) +
                                              "Veltrix Service could not save the auth state before stopping; its last "
                                              "change is lost.\n";
        const std::string kept = std::string(logLinePrefix) +
                                 "Veltrix Service keeps the change in memory and tries to save it to " + file +
                                 " every 5 s: check that " + std::filesystem::path(file).parent_path().string() +
                                 " is a directory this user can write, on a disk with space left "
                                 "(VELTRIX_SERVICE_STATE_DIR names another).\n";
        ASSERT_EQ(output.rfind(startLine + line + kept, 0), 0u) << output;
        // Rules out an overlap of the expected head and tail, and keeps the subtractions below
        // from wrapping round, as sizes are unsigned.
        ASSERT_GE(output.size(), startLine.size() + line.size() + kept.size() + lostAtStop.size()) << output;
        ASSERT_EQ(output.compare(output.size() - lostAtStop.size(), lostAtStop.size(), lostAtStop), 0) << output;
        const std::size_t first = startLine.size() + line.size() + kept.size();
        std::string rest = output.substr(first, output.size() - first - lostAtStop.size());
        // The rest has to be whole copies of `line`. An empty rest passes, and a shorter remainder
        // at the end fails the comparison.
        for (std::size_t at = 0; at < rest.size(); at += line.size())
            ASSERT_EQ(rest.compare(at, line.size(), line), 0) << output;
    }
};

TEST_F(ReliabilityTest, KilledAtRandomMomentsTheStateFileIsAlwaysOneACompletedRequestWrote) {
    std::mt19937 random(12345);
    // Kept across all rounds, because a kill that lands before the first save of a round leaves
    // the file of an earlier round, with a challenge answered back then.
    std::set<std::string> answeredChallenges;
    for (int kill = 0; kill < 100; ++kill) {
        auto service = startServing();
        ASSERT_EQ(service->errorOutput(), startLine) << "the start after kill " << kill << " was not clean";

        std::atomic<bool> killed{false};
        // The delay is drawn while the capture is set up, on the main thread, so the generator is
        // not shared between threads. The seed fixes the delays, which reach up to 15 ms, but not
        // where in a request the kill lands.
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
        // No statement between the thread's creation and this join may return early: destroying a
        // joinable std::thread ends the test process.
        killer.join();
        ASSERT_TRUE(service->waitForExit());

        if (!std::filesystem::exists(stateFile))
            continue;
        const std::string text = test::readFile(stateFile);
        const auto state = parseAuthStateText(text);
        ASSERT_TRUE(state) << "kill " << kill << " left: " << text;
        // Writing the parsed state out again must give the same bytes. A truncated file or a mix
        // of two saves would fail to parse or come out different.
        EXPECT_EQ(authStateFileText(*state), text) << "kill " << kill << " left a file no save wrote";
        EXPECT_EQ(state->accountUserId, "");
        // A pending sign-in is one a start answered, or the start the kill cut short.
        if (state->pendingAuth && !answeredChallenges.count(state->pendingAuth->challengeId)) {
            // A start without an answer may still have reached the file before the kill, so its
            // unknown challenge is allowed only in that case.
            EXPECT_TRUE(startCutShort) << "kill " << kill;
        }
    }
}

TEST_F(ReliabilityTest, UnusableStateDirectoryKeepsAnswersAndTheChangeInMemory) {
    // A directory cannot be created below a plain file, whatever rights the test runs with, so
    // each save fails.
    test::writeFile(directory.file("blocker"), "a file where a directory must be");
    environment["VELTRIX_SERVICE_STATE_DIR"] = directory.file("blocker/state");
    auto service = startServing();
    startSignInThatTheFileCannotKeep();
    stop(*service);
    expectStartThenOnly(service->errorOutput(),
                        std::string(logLinePrefix) + "Veltrix Service could not create the auth state directory.\n",
                        directory.file("blocker/state") + "/service-auth-state.json");
}

// Counts the lines of `output` that are `line`.
std::size_t countLines(const std::string& output, const std::string& line) {
    std::size_t count = 0;
    // Steps over each match, so matches do not overlap. `line` must not be empty, or the search
    // would stay in place for ever.
    for (std::size_t at = 0; (at = output.find(line, at)) != std::string::npos; at += line.size())
        ++count;
    return count;
}

TEST_F(ReliabilityTest, FailingStorageWithOpenStreamsIsRetriedOnlyByTheTimer) {
    test::writeFile(directory.file("blocker"), "a file where a directory must be");
    environment["VELTRIX_SERVICE_STATE_DIR"] = directory.file("blocker/state");
    auto service = startServing();
    std::vector<std::unique_ptr<test::EventReader>> streams;
    for (int i = 0; i < 32; ++i) {
        streams.push_back(std::make_unique<test::EventReader>(listenPort));
        // Reading the first event here makes sure that every stream is connected before the
        // sign-in starts, so the next auth state each one gets is the change.
        ASSERT_TRUE(streams.back()->nextEvent()) << "stream " << i;
    }
    startSignInThatTheFileCannotKeep();
    for (auto& stream : streams)
        EXPECT_EQ(stream->nextAuthState(), "sign_in_pending");

    // The failed save, then the first retry 5 s later, and nothing between:
    // neither the streams nor the requests try again, and neither logs.
    const std::string failure =
        std::string(logLinePrefix) + "Veltrix Service could not create the auth state directory.\n";
    // Waits until the first retry has failed as well. The next is then about 5 s away, and the 40
    // requests below are meant to fit in that gap, so a third failure line would point to a
    // request or a stream. The count comes before the stop, whose own save fails too.
    ASSERT_TRUE(test::waitUntil([&] { return countLines(service->errorOutput(), failure) >= 2; },
                                std::chrono::seconds(10)));
    httplib::Client client("127.0.0.1", listenPort);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(test::answered(client.Get("/health")));
        ASSERT_TRUE(test::answered(client.Get("/api/v1/auth/status")));
    }
    EXPECT_EQ(countLines(service->errorOutput(), failure), 2u) << service->errorOutput();
    stop(*service);
}

TEST_F(ReliabilityTest, StopRightAfterTheStorageComesBackSavesTheLastAcknowledgedChange) {
    // A signed-in account is on disk first, so an empty accountUserId in the final file shows that
    // the sign-out was saved along with the later start.
    ServiceAuthState previous = test::signedInRecord(currentTimeUnixMs());
    ASSERT_TRUE(saveAuthState(stateFile, previous));
    // Every save fails while a directory stands where the temporary file goes.
    std::filesystem::create_directories(stateFile + ".tmp/inside");
    auto service = startServing();
    httplib::Client client("127.0.0.1", listenPort);
    const auto signedOut = client.Post("/api/v1/auth/sign-out", "", "application/json");
    ASSERT_TRUE(test::answered(signedOut));
    const auto started = client.Post("/api/v1/auth/sign-in/start", "", "application/json");
    ASSERT_TRUE(test::answered(started));
    const std::string challenge = test::jsonMember(started->body, "challengeId");
    ASSERT_FALSE(challenge.empty()) << started->body;

    // The storage is mended and the service stopped at once, ahead of the 5 s retry, so the save
    // at the stop has to write the file. The log line checked at the end confirms it.
    std::filesystem::remove_all(stateFile + ".tmp");
    stop(*service);
    const ServiceAuthState saved = loadAuthState(stateFile);
    ASSERT_TRUE(saved.pendingAuth) << service->errorOutput();
    EXPECT_EQ(saved.pendingAuth->challengeId, challenge);
    EXPECT_EQ(saved.accountUserId, "");
    EXPECT_NE(service->errorOutput().find(std::string(logLinePrefix) +
                                          "Veltrix Service saved the auth state before stopping.\n"),
              std::string::npos)
        << service->errorOutput();
}

TEST_F(ReliabilityTest, WriteFailingPartWayKeepsThePreviousFile) {
    ServiceAuthState previous;
    previous.accountUserId = "kept";
    ASSERT_TRUE(saveAuthState(stateFile, previous));
    const std::string before = test::readFile(stateFile);

    // The file size limit stops the temporary file part-way; SIGXFSZ stays
    // ignored across exec. The log goes through a pipe, which the limit does
    // not cut, to a process outside it; the service keeps the test's pid.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    // bash hands the first word after the script over as $0, and prlimit runs that. With SIGXFSZ
    // ignored, a write beyond 400 bytes returns an error, where the default action would end the
    // service. The test relies on the new state's text being longer than 400 bytes.
    auto service = startServing({"bash", "-c", "exec 2> >(exec cat >&2); exec prlimit --fsize=400 -- \"$0\""});
    ::signal(SIGXFSZ, oldHandler);
    startSignInThatTheFileCannotKeep();
    stop(*service);
    EXPECT_EQ(test::readFile(stateFile), before);
    // The pipe's reader may still be writing the last line.
    test::waitUntil([&] { return service->errorOutput().find("its last change is lost.\n") != std::string::npos; });
    expectStartThenOnly(service->errorOutput(),
                        std::string(logLinePrefix) + "Veltrix Service could not write the auth state file.\n", stateFile);
}

TEST_F(ReliabilityTest, HostileHttpNeitherStopsTheServiceNorTouchesTheState) {
    auto service = startServing();
    // Memory use before the load, in KiB. The check at the end allows 32 MiB more, while each
    // large body below comes to as much as 300 MiB, so holding one in memory would break the
    // limit.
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
        // The result of the send is ignored, as the service may close before it has read
        // everything. Either a 4xx answer or a close without one is accepted.
        connection.send(request);
        const std::string answer = connection.receiveHead();
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer.substr(0, 80);
    }

    // Several hundred MiB of body, with a declared length and in chunks.
    const std::string chunk(1024 * 1024, 'x');
    {
        RawConnection declared(listenPort);
        // 314572800 is 300 times 1,048,576, what the loop below sends if it runs to its end. It
        // stops early when a send fails, and the 413 must still be readable then.
        declared.send("POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 314572800\r\n\r\n");
        for (int i = 0; i < 300 && declared.send(chunk); ++i) {
        }
        EXPECT_EQ(declared.receiveHead().substr(0, 12), "HTTP/1.1 413");
    }
    {
        RawConnection chunked(listenPort);
        chunked.send("POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        // 100000 is hexadecimal for 1,048,576, the size of `chunk`. No final zero-length chunk
        // follows, so the answer must come before the body is complete.
        for (int i = 0; i < 300 && chunked.send("100000\r\n" + chunk + "\r\n"); ++i) {
        }
        EXPECT_EQ(chunked.receiveHead().substr(0, 12), "HTTP/1.1 411");
    }

    // Slow senders hold connections while others are served.
    std::vector<std::unique_ptr<RawConnection>> slow(40);
    for (auto& connection : slow) {
        connection = std::make_unique<RawConnection>(listenPort);
        // The blank line that ends the headers never comes, so these 40 requests stay unfinished
        // while each round adds one header to them and /health must answer within a second.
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
    // No request here may have started a sign-in, since its save would have created this file.
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    stop(*service);
    EXPECT_EQ(service->errorOutput(), startLine);
}

}  // namespace
}  // namespace veltrix
