/*
 * Runs the built service as a real child process and checks it from outside: over HTTP and raw
 * sockets, by signals, and through its exit status, output files and saved state record. The tests
 * share a fixture that holds a directory and a map of environment variables; a child gets the map
 * as it stands when started, so later changes reach only later children. Starting returns before
 * the service listens, so a test that needs it up waits for the health answer first. The port is
 * fixed, so one service has to end before the next can bind, except where that clash is the test
 * or the test holds the listening socket itself.
 */
#include "client_answer.h"
#include "config.h"
#include "event_reader.h"
#include "log.h"
#include "records.h"
#include "process_support.h"
#include "state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include <sys/ioctl.h>

namespace veltrix {
namespace {

using test::ServiceProcess;
using test::TemporaryDirectory;

using test::startLine;

// Bytes of a stream that the kernel holds on their way to `client`: those the
// client has not read, and those the service's end has not had acknowledged
// (its send queue, in the row of /proc/net/tcp whose local end is the service's).
std::size_t bytesOnTheWay(const test::RawConnection& client) {
    int unread = 0;
    ::ioctl(client.fd, FIONREAD, &unread);
    // The client's own port is what tells this connection from others, since every stream shares
    // the service's port.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &length);
    char row[48];
    std::snprintf(row, sizeof row, "0100007F:%04X 0100007F:%04X ", listenPort, ntohs(local.sin_port));
    const std::string table = test::readFile("/proc/net/tcp");
    const auto at = table.find(row);
    // Without the row only the unread part is known. The failure is recorded but does not stop the
    // test here, because a function that returns a value cannot use a fatal assertion.
    if (at == std::string::npos) {
        ADD_FAILURE() << "the service's end of the stream is not in /proc/net/tcp";
        return static_cast<std::size_t>(unread);
    }
    // After the two addresses come the connection state and then the send and receive queues as
    // one field, "00000A00:00000000" for example. The part before the colon, read as base 16,
    // gives 2560 bytes in the send queue; with 1000 bytes unread the result is 3560.
    std::istringstream fields(table.substr(at + std::string(row).size()));
    std::string state;
    std::string queues;
    fields >> state >> queues;
    return static_cast<std::size_t>(unread) + std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
}

// The directory is declared before the environment because the map's initializer asks it for a
// path. The empty site URL is not passed on as an empty value: ServiceProcess drops the variable,
// so a setting in the tester's own shell does not reach the service.
struct ProcessTest : ::testing::Test {
    TemporaryDirectory directory;
    std::map<std::string, std::string> environment{{"VELTRIX_SERVICE_STATE_DIR", directory.file("state")},
                                                   {"VELTRIX_SERVICE_SITE_URL", ""}};

    // The name picks the .out and .err files, which each start truncates. Two processes alive at
    // once need different names, or they would write over each other's output.
    std::unique_ptr<ServiceProcess> start(const std::string& name = "service") {
        return std::make_unique<ServiceProcess>(VELTRIX_SERVICE_BINARY, environment, directory.file(name));
    }

    // Starts the stand-in website on an ephemeral port and points the service at it.
    std::unique_ptr<ServiceProcess> startWebsite() {
        // Port 0 lets the kernel choose a free port, so the address is known only from what the
        // website prints. The caller must keep the returned pointer, since its destructor kills
        // the website.
        auto site = std::make_unique<ServiceProcess>(VELTRIX_DEV_SITE_BINARY, environment, directory.file("site"),
                                                     std::vector<std::string>{"--port", "0"});
        const std::string marker = "listening on ";
        std::string output;
        // Waits for a whole line, as a partial one could cut the address short. A website that
        // ends early stops the wait too, instead of letting it run to its limit.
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

// Status 0 shows that the service handled the signal: ServiceProcess would record a death by the
// signal itself as 128 plus its number, 130 for SIGINT and 143 for SIGTERM.
TEST_F(ProcessTest, InterruptAndTerminationEndServingWithStatusZero) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        auto service = start();
        ASSERT_TRUE(test::waitForHealth(listenPort));
        service->sendSignal(signalNumber);
        ASSERT_TRUE(service->waitForExit());
        EXPECT_EQ(service->exitStatus, 0) << signalNumber;
        // The whole output is compared, so any further log line, at the start or at the stop,
        // fails the test.
        EXPECT_EQ(service->errorOutput(), startLine);
        // Nothing is written at exit.
        EXPECT_FALSE(std::filesystem::exists(directory.file("state")));
    }
}

TEST_F(ProcessTest, SecondCopyCannotBindAndExitsOne) {
    auto first = start("first");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    // Started only after the first copy answers; otherwise either of the two could win the port.
    auto second = start("second");
    ASSERT_TRUE(second->waitForExit());
    EXPECT_EQ(second->exitStatus, 1);
    // The start line is expected even from the copy that fails to bind, so seeing it does not
    // prove that a process holds the port. The pid in the last line must be that of the first
    // copy, which is why the text is built at run time.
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
    // The fragments may stand anywhere in standard output, while standard error must match in
    // full. An empty list of fragments means that standard output must be empty.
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
          "VELTRIX_SERVICE_ALLOWED_ORIGINS", "LISTEN_FDS, LISTEN_PID", "\n  " + statePath + "\n",
          "journalctl --user -u veltrix-service"},
         ""},
        {{"-h"}, 0, {"Usage: veltrix-service"}, ""},
        {{"--version"}, 0, {"veltrix-service 0.1.0\n"}, ""},
        {{"--port", "1"}, 2, {}, "veltrix-service: unknown argument \"--port\"\nTry 'veltrix-service --help'.\n"},
    };
    for (const Case& c : cases) {
        // The first argument labels the failures and also makes the output files distinct, as in
        // "cli--help.out".
        const std::string name = c.arguments.front();
        ServiceProcess program(VELTRIX_SERVICE_BINARY, environment, directory.file("cli" + name), c.arguments);
        // A service that began serving would still be running at the wait's ten second limit,
        // which is how a wrong start shows up here.
        ASSERT_TRUE(program.waitForExit()) << name << " started the service";
        EXPECT_EQ(program.exitStatus, c.exitStatus) << name;
        for (const std::string& text : c.inStandardOutput)
            EXPECT_NE(program.standardOutput().find(text), std::string::npos) << name << ": " << program.standardOutput();
        // The loop above checks nothing when the list is empty, so this case needs its own
        // comparison.
        if (c.inStandardOutput.empty()) {
            EXPECT_EQ(program.standardOutput(), "") << name;
        }
        EXPECT_EQ(program.errorOutput(), c.standardError) << name;
    }
}

TEST_F(ProcessTest, ExpiredTokenIsClearedAndSavedAtStart) {
    const std::string path = directory.file("state/service-auth-state.json");
    const ServiceAuthState expired = test::expiredRecord(currentTimeUnixMs());
    // The record has to be on disk before the service starts, since the clearing under test
    // happens while it starts.
    ASSERT_TRUE(saveAuthState(path, expired));

    auto service = start();
    ASSERT_TRUE(test::waitForHealth(listenPort));
    // Read as soon as health answers, so the cleared record must be saved before the service
    // begins to answer.
    const ServiceAuthState saved = loadAuthState(path);
    EXPECT_EQ(saved.serviceAccessToken, "");
    EXPECT_EQ(saved.accountUserId, "");
    // The time of the last sign-in survives, which tells a record that was cleared from one that
    // was replaced by an empty one.
    EXPECT_EQ(saved.lastAuthAtUnixMs, expired.lastAuthAtUnixMs);
    EXPECT_GT(saved.lastUpdatedAtUnixMs, 0);
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
}

TEST_F(ProcessTest, WholeSignInAgainstTheStandInWebsite) {
    // Must come before the service starts, because it puts the website's address into the
    // environment that the service inherits.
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
    // The client already holds the base address and takes only a target, so the base is cut off,
    // leaving "/auth/service?challenge=..." to request.
    const auto signInPage = website.Get(signInUrl.substr(environment["VELTRIX_SERVICE_SITE_URL"].size()));
    ASSERT_TRUE(test::answered(signInPage));
    EXPECT_NE(signInPage->body.find("name=\"email\""), std::string::npos);
    const auto submitted = website.Post("/auth/service/complete",
                                        httplib::Params{{"challenge", challenge}, {"email", "ada@example.com"}});
    ASSERT_TRUE(test::answered(submitted));
    // The client does not follow redirects unless told to, so the 303 and its Location stay
    // visible and the test can make the callback request itself.
    EXPECT_EQ(submitted->status, 303);
    const std::string callback = submitted->get_header_value("Location");
    const std::string callbackPrefix = "http://127.0.0.1:45981/api/v1/auth/callback?handoff=";
    ASSERT_EQ(callback.rfind(callbackPrefix, 0), 0u) << callback;
    // Keeps the path and the handoff. The same target is requested twice: now, to complete the
    // sign-in, and again after the sign-out, as a replay.
    const std::string callbackTarget = callback.substr(std::string("http://127.0.0.1:45981").size());

    const auto completed = api.Get(callbackTarget);
    ASSERT_TRUE(test::answered(completed));
    EXPECT_EQ(completed->status, 200);
    EXPECT_NE(completed->body.find("<title>Veltrix Sign-In Complete</title>"), std::string::npos);

    const auto status = api.Get("/api/v1/auth/status");
    ASSERT_TRUE(test::answered(status));
    EXPECT_EQ(test::jsonMember(status->body, "authState"), "signed_in");
    EXPECT_EQ(test::jsonMember(status->body, "accountEmail"), "ada@example.com");
    // Read from the file, so the account is shown to be saved and not just held in the service's
    // memory.
    EXPECT_EQ(loadAuthState(directory.file("state/service-auth-state.json")).accountEmail, "ada@example.com");

    const auto signedOut = api.Post("/api/v1/auth/sign-out", "", "application/json");
    ASSERT_TRUE(test::answered(signedOut));
    EXPECT_EQ(test::jsonMember(signedOut->body, "authState"), "signed_out");

    // The website refuses a handoff that was already redeemed.
    ASSERT_TRUE(test::answered(api.Post("/api/v1/auth/sign-in/start", "", "application/json")));
    // A new sign-in is pending at this point but the handoff is the old one, so the refusal comes
    // from the website and not from the lack of a sign-in.
    const auto replayed = api.Get(callbackTarget);
    ASSERT_TRUE(test::answered(replayed));
    EXPECT_EQ(replayed->status, 502);
    EXPECT_NE(replayed->body.find("Veltrix Service auth handoff was rejected by the website. {"), std::string::npos);
    // A refused handoff must not end the sign-in that is under way: the user can still complete
    // it.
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
        // Receiving an event proves that the service is already streaming on this connection, so
        // the stop has to deal with an open stream.
        ASSERT_TRUE(streams.back()->nextEvent()) << "stream " << i;
    }
    // An ordinary reader: curl tells a stream that ended from one cut off (18).
    test::ServiceProcess curl("curl", {}, directory.file("curl"),
                              {"-sN", "--max-time", "20", "http://127.0.0.1:45981/api/v1/auth/events"});
    // With -N curl writes each event out as it arrives, so the file shows the first one while the
    // stream is still open.
    ASSERT_TRUE(test::waitUntil([&] { return curl.standardOutput().find("data: ") != std::string::npos; }));
    const auto stopAt = std::chrono::steady_clock::now();
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit(std::chrono::milliseconds(1000))) << "streams held the stop";
    EXPECT_EQ(service->exitStatus, 0);
    for (auto& stream : streams) {
        // Bytes the reader took in earlier but did not use are joined with the rest before the
        // search, so a last chunk split between the two is still found.
        const auto rest = stream->connection.receiveUntilClosed();
        EXPECT_TRUE(rest.closed);
        // Each stream ends with its last chunk, not with a cut.
        EXPECT_NE((stream->pending + rest.bytes).find("0\r\n\r\n"), std::string::npos) << stream->pending + rest.bytes;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(1000));
    ASSERT_TRUE(curl.waitForExit());
    // A stream that never ended would give 28 here, from curl's own time limit.
    EXPECT_EQ(curl.exitStatus, 0) << curl.standardOutput();
}

// Events that wait in the service for a slow client at the stop still go out
// before its connection closes, within the stop's bound: a client that reads
// after the stop sees every event and the end, and one that reads nothing
// holds the stop up only for that bound.
TEST_F(ProcessTest, StopWritesWhatAStreamHasQueuedBeforeItCloses) {
    struct Reader {
        const char* name;
        bool readsAfterStop;
    };
    for (const Reader& reader : {Reader{"slow", true}, Reader{"silent", false}}) {
        auto service = start(reader.name);
        ASSERT_TRUE(test::waitForHealth(listenPort)) << reader.name;
        // Small buffers and segments: a few dozen events fill what the kernel
        // holds at both ends.
        test::RawConnection stream(listenPort, 5, 1024, test::ClientSocket::ipv4, 88);
        ASSERT_TRUE(stream.send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // The client reads nothing while the record changes. Once a sign-out
        // is answered, the loop has handed its event to the socket; when two
        // pairs of changes in a row leave what the kernel holds as it was,
        // their events wait in the service.
        httplib::Client api("127.0.0.1", listenPort);
        // Counts changes of the record, two per pass. The service sends one event for each, so
        // this later gives the number of events the client must receive.
        int changes = 0;
        int unchangedInARow = 0;
        // If the held bytes go 0, 400, 800, 800, 800, the run of equal readings goes 0, 0, 1, 2
        // and the loop ends with 8 changes. The limit of 2000 changes ends it when the kernel
        // keeps taking more.
        for (std::size_t held = bytesOnTheWay(stream); unchangedInARow < 2 && changes < 2000; changes += 2) {
            ASSERT_TRUE(test::answered(api.Post("/api/v1/auth/sign-in/start", "{}", "application/json")));
            ASSERT_TRUE(test::answered(api.Post("/api/v1/auth/sign-out", "{}", "application/json")));
            const std::size_t now = bytesOnTheWay(stream);
            // Any difference starts the count again, as a single equal reading could be chance.
            unchangedInARow = now == held ? unchangedInARow + 1 : 0;
            held = now;
        }
        ASSERT_EQ(unchangedInARow, 2) << reader.name << ": the service's writes never waited for the client";

        service->sendSignal(SIGTERM);
        // The listener closes as the stop begins; only then does the client read.
        ASSERT_TRUE(test::waitUntil([] { return !test::isListening(listenPort); })) << reader.name;
        if (!reader.readsAfterStop) {
            // The stop's bound ends it, not the time a write may wait (5 s).
            ASSERT_TRUE(service->waitForExit(std::chrono::milliseconds(3000)))
                << "a client that reads nothing held the stop";
            EXPECT_EQ(service->exitStatus, 0);
            continue;
        }
        // Reads before waiting for the exit: the service is still writing out its queue, and this
        // client has to drain it for the events to arrive.
        const auto rest = stream.receiveUntilClosed();
        EXPECT_TRUE(rest.closed);
        int events = 0;
        for (auto at = rest.bytes.find("data: "); at != std::string::npos; at = rest.bytes.find("data: ", at + 1))
            ++events;
        // The extra one is the event that a stream receives when it opens, so 8 changes make 9
        // events.
        EXPECT_EQ(events, 1 + changes) << "events were lost at the stop";
        const std::string lastChunk = "0\r\n\r\n";
        // The lesser of the two sizes keeps the subtraction from wrapping below zero when fewer
        // than five bytes arrived; the short text then fails the comparison.
        EXPECT_EQ(rest.bytes.substr(rest.bytes.size() - std::min(rest.bytes.size(), lastChunk.size())), lastChunk)
            << "the stream was cut at the stop";
        ASSERT_TRUE(service->waitForExit());
        EXPECT_EQ(service->exitStatus, 0);
    }
}

TEST_F(ProcessTest, AllowedOriginsVariableAddsExactOriginsAndNamesTheRest) {
    environment[allowedOriginsVariable] =
        "https://app.example:443, https://*.example,HTTPS://B.example/ ,http://c.example:8080, https://d.example/app";
    auto service = start();
    ASSERT_TRUE(test::waitForHealth(listenPort));
    // The refused entries are named in list order and before the start line; the accepted ones are
    // not mentioned.
    EXPECT_EQ(service->errorOutput(),
              logLinePrefix +
                  std::string("Veltrix Service ignores \"https://*.example\" in VELTRIX_SERVICE_ALLOWED_ORIGINS: "
                              "wildcards are not supported.\n") +
                  logLinePrefix +
                  "Veltrix Service ignores \"https://d.example/app\" in VELTRIX_SERVICE_ALLOWED_ORIGINS: an origin has "
                  "no path.\n" +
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
        // An allowed origin comes back exactly as sent. For a refused one the header is absent,
        // which the client reports as an empty string.
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), c.status == 200 ? c.origin : "")
            << c.origin;
    }
    service->sendSignal(SIGTERM);
    ASSERT_TRUE(service->waitForExit());
}

}  // namespace
}  // namespace veltrix

namespace veltrix {
namespace {

// A socket that the test holds the way the user's service manager does.
int heldSocket(int type, const char* address, int port, bool listening) {
    // Close-on-exec keeps this descriptor out of the children. A child gets the socket only
    // through the duplicates that startHanding makes, which do not carry the flag.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    // The listen call is made only when asked for and after the bind succeeded, so a socket can
    // also be left bound but not listening. On success the caller owns the descriptor.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        (listening && ::listen(fd, SOMAXCONN) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Owns the held sockets until the test body is over. Services started in the body are gone by
// then, so a socket outlives each process it was handed to.
struct HandedSocketTest : ProcessTest {
    std::vector<int> sockets;
    ~HandedSocketTest() override {
        for (const int fd : sockets)
            ::close(fd);
    }
    int hold(int type, const char* address, int port, bool listening) {
        // A failed socket is recorded and returned as -1, so the caller has to check the result
        // before handing it over.
        sockets.push_back(heldSocket(type, address, port, listening));
        return sockets.back();
    }
    std::unique_ptr<ServiceProcess> startHanded(const std::string& name, const std::vector<int>& handed) {
        return std::make_unique<ServiceProcess>(VELTRIX_SERVICE_BINARY, environment, directory.file(name),
                                                std::vector<std::string>{}, handed);
    }
};

// Asking for the connection to be closed lets receiveUntilClosed end with the answer instead of
// waiting on a connection kept open.
constexpr char closingHealth[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

TEST_F(HandedSocketTest, ServesTheManagersSocketAndLosesNoConnectionToAKillOrAStop) {
    const int listener = hold(SOCK_STREAM, "127.0.0.1", listenPort, true);
    ASSERT_GE(listener, 0);
    auto first = startHanded("first", {listener});
    ASSERT_TRUE(test::waitForHealth(listenPort));
    EXPECT_EQ(first->errorOutput(), startLine);
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitForExit());

    // While the service is down, a client's request waits in the socket's queue.
    test::RawConnection afterKill(listenPort);
    // The kernel completes connections for a listening socket without any process accepting them.
    // The test's own descriptor keeps the socket listening, so this succeeds with no service
    // running.
    ASSERT_TRUE(afterKill.connected);
    ASSERT_TRUE(afterKill.send(closingHealth));
    auto second = startHanded("second", {listener});
    EXPECT_EQ(afterKill.receiveUntilClosed().bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // A stop closes the service's own descriptor, not the socket.
    second->sendSignal(SIGTERM);
    ASSERT_TRUE(second->waitForExit());
    EXPECT_EQ(second->exitStatus, 0);
    // Connecting again shows that the service did not shut the socket down: a shutdown acts on the
    // socket itself, through every descriptor, and would have ended the listening for the test as
    // well.
    test::RawConnection afterStop(listenPort);
    ASSERT_TRUE(afterStop.connected);
    ASSERT_TRUE(afterStop.send(closingHealth));
    auto third = startHanded("third", {listener});
    EXPECT_EQ(afterStop.receiveUntilClosed().bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    third->sendSignal(SIGTERM);
    ASSERT_TRUE(third->waitForExit());
    EXPECT_EQ(third->exitStatus, 0);
}

TEST_F(HandedSocketTest, AnythingButOneListenerAtTheServicesAddressIsNamedAndServedNot) {
    // The fault says what would go wrong if the service accepted the sockets and appears only in
    // failure messages. The description is the part of the service's own message that differs
    // between rows.
    struct Row {
        const char* fault;
        // What the manager hands: made for the row alone, since some share an address.
        std::function<std::vector<int>(HandedSocketTest&)> handed;
        std::string described;
    };
    const std::string port = std::to_string(listenPort);
    const std::string nextPort = std::to_string(listenPort + 1);
    const std::vector<Row> rows{
        {"the API served on every interface",
         [](HandedSocketTest& t) { return std::vector<int>{t.hold(SOCK_STREAM, "0.0.0.0", listenPort, true)}; },
         "a stream socket listening on 0.0.0.0:" + port},
        {"another port served",
         [](HandedSocketTest& t) { return std::vector<int>{t.hold(SOCK_STREAM, "127.0.0.1", listenPort + 1, true)}; },
         "a stream socket listening on 127.0.0.1:" + nextPort},
        {"a datagram socket taken for a listener",
         [](HandedSocketTest& t) { return std::vector<int>{t.hold(SOCK_DGRAM, "127.0.0.1", listenPort, false)}; },
         "a datagram socket on 127.0.0.1:" + port},
        {"a socket that does not listen waited on",
         [](HandedSocketTest& t) { return std::vector<int>{t.hold(SOCK_STREAM, "127.0.0.1", listenPort, false)}; },
         "a stream socket that does not listen, on 127.0.0.1:" + port},
        {"one of two sockets served, the other left",
         [](HandedSocketTest& t) {
             return std::vector<int>{t.hold(SOCK_STREAM, "127.0.0.1", listenPort, true),
                                     t.hold(SOCK_STREAM, "127.0.0.2", listenPort, true)};
         },
         "2 sockets"},
    };
    for (const Row& row : rows) {
        const std::vector<int> handed = row.handed(*this);
        for (const int fd : handed)
            ASSERT_GE(fd, 0) << row.fault;
        // The same output name serves every row, since each process has ended before the next
        // start truncates its files.
        auto service = startHanded("unfit", handed);
        ASSERT_TRUE(service->waitForExit()) << row.fault;
        EXPECT_EQ(service->exitStatus, 1) << row.fault;
        EXPECT_EQ(service->errorOutput(),
                  startLine + logLinePrefix + "Veltrix Service was handed " + row.described +
                      " by its service manager, but serves only one TCP socket listening on 127.0.0.1:" + port +
                      ": its socket unit must say ListenStream=127.0.0.1:" + port + " and nothing else.\n")
            << row.fault;
        EXPECT_FALSE(std::filesystem::exists(directory.file("state"))) << row.fault;
        for (const int fd : sockets)
            ::close(fd);
        // The descriptors are closed after each row to free the address for the next one.
        // Forgetting them here keeps the destructor from closing the same numbers again, which may
        // by then belong to something else.
        sockets.clear();
    }
}

}  // namespace
}  // namespace veltrix
