// The service as a process on a bad day: a second copy beside it, accept()
// failing, its port held by someone else's connection, clients that never
// finish, and a stop while they hang on.
#include "client_answer.h"
#include "config.h"
#include "log.h"
#include "process_support.h"
#include "service_fixture.h"
#include "raw_connection.h"
#include "records.h"
#include "state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <zlib.h>
#include <sys/resource.h>

namespace veltrix {
namespace {

using test::RawConnection;
using test::ServiceProcess;
using test::TemporaryDirectory;

using test::startLine;

using ResilienceTest = test::ServiceFixture;

// A record whose pending sign-in lapsed an hour ago: whoever loads it expires
// it and, when it may write, saves it.
std::string lapsedRecordText() {
    ServiceAuthState record;
    const std::int64_t now = currentTimeUnixMs();
    record.pendingAuth = PendingAuth{"0123456789abcdef0123456789abcdef", "http://127.0.0.1:8787", now - 2 * test::hourMs,
                                     now - test::hourMs};
    recomputeAuthState(record);
    return authStateFileText(record);
}

TEST_F(ResilienceTest, SecondCopyWritesNothingWhileTheFirstServes) {
    auto first = start("first");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    std::atomic<bool> done{false};
    std::thread traffic([&] {
        while (!done)
            test::waitForHealth(listenPort);
    });
    for (int i = 0; i < 10; ++i) {
        test::writeFile(stateFile, lapsedRecordText());
        const std::string before = test::readFile(stateFile);
        auto second = start("second");
        ASSERT_TRUE(second->waitForExit());
        EXPECT_EQ(second->exitStatus, 1);
        EXPECT_EQ(second->errorOutput(), startLine + logLinePrefix +
                                             "Veltrix Service could not bind to the localhost port.\n" + logLinePrefix +
                                             "Veltrix Service is already running as process " +
                                             std::to_string(first->pid) + " on 127.0.0.1:45981; this copy ends.\n");
        EXPECT_EQ(test::readFile(stateFile), before) << "the second copy wrote the state file";
        EXPECT_FALSE(std::filesystem::exists(stateFile + ".tmp"));
    }
    done = true;
    traffic.join();
    EXPECT_TRUE(first->stillRunning());
    stop(*first);
    EXPECT_EQ(first->exitStatus, 0);
}

// Each transient accept() error, injected into the service's first accepts.
class AcceptErrors : public ResilienceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AcceptErrors, AreWaitedOutAndServingGoesOn) {
    const std::string inject = std::string("inject=accept4:error=") + GetParam() + ":when=1..4";
    // LeakSanitizer cannot work under ptrace.
    environment["ASAN_OPTIONS"] = "detect_leaks=0";
    auto traced = start("traced", {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=accept4", "-e", inject});
    ASSERT_TRUE(test::waitForHealth(listenPort)) << traced->errorOutput();
    ASSERT_TRUE(test::waitForHealth(listenPort));
    // strace hands the service's exit status on as its own.
    pid_t service = 0;
    const std::string children = test::readFile("/proc/" + std::to_string(traced->pid) + "/task/" +
                                                std::to_string(traced->pid) + "/children");
    ASSERT_FALSE(children.empty());
    service = std::stoi(children);
    stop(*traced, service);
    EXPECT_EQ(traced->exitStatus, 0);
    EXPECT_EQ(traced->errorOutput(), startLine);
}

INSTANTIATE_TEST_SUITE_P(Errors, AcceptErrors,
                         ::testing::Values("ENFILE", "EMFILE", "ENOBUFS", "ENOMEM", "EPROTO", "ECONNABORTED", "EPERM"));

TEST_F(ResilienceTest, PortHeldByAnOutgoingConnectionIsWaitedFor) {
    // Someone else's connection whose local port is the service's.
    const int listener = test::listenOnLoopback(0, 0, 1);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(test::boundPort(listener));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int outgoing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(listenPort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Past connections of the port may linger in TIME_WAIT; an outgoing
    // connection that took the port by chance would not allow sharing it.
    int reuse = 1;
    ::setsockopt(outgoing, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ASSERT_EQ(::bind(outgoing, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    ASSERT_EQ(::connect(outgoing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    reuse = 0;
    ::setsockopt(outgoing, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);

    auto service = start("service");
    // Until the service's main thread pauses between attempts to bind.
    const std::string syscall = "/proc/" + std::to_string(service->pid) + "/task/" + std::to_string(service->pid) + "/syscall";
    test::waitUntil(
        [&] {
            const std::string call = test::readFile(syscall);
            return !service->stillRunning() || call.rfind("230 ", 0) == 0 || call.rfind("35 ", 0) == 0;
        },
        std::chrono::seconds(3));
    EXPECT_EQ(service->errorOutput(), "") << "the start line came before the port was the service's";
    ::close(outgoing);
    ::close(listener);
    ASSERT_TRUE(test::waitForHealth(listenPort)) << service->errorOutput();
    stop(*service);
    EXPECT_EQ(service->exitStatus, 0);
    EXPECT_EQ(service->errorOutput(), startLine);
}

TEST_F(ResilienceTest, StopEndsTheProcessAtOnceWhateverClientsDo) {
    auto service = start("service");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    // A kept-alive client, one that sends a head byte by byte, and one that sent
    // half a body.
    RawConnection idle(listenPort);
    idle.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_FALSE(idle.receiveHead().empty());
    RawConnection dripping(listenPort);
    dripping.send("GET /health HTTP/1.1\r\nX-A: ");
    RawConnection halfBody(listenPort);
    halfBody.send("POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{");
    // Clients that never read their answers, with the smallest receive buffer:
    // the service's writes to them find no room.
    std::vector<std::unique_ptr<RawConnection>> notReading;
    std::string pipelined;
    for (int i = 0; i < 100; ++i)
        pipelined += "GET /api/v1/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 8; ++i) {
        notReading.push_back(std::make_unique<RawConnection>(listenPort, 5, 1024));
        notReading.back()->send(pipelined);
    }
    ASSERT_TRUE(test::waitForHealth(listenPort));

    const auto stopAt = std::chrono::steady_clock::now();
    ::kill(service->pid, SIGTERM);
    ASSERT_TRUE(service->waitForExit(std::chrono::milliseconds(5000)));
    const auto took = std::chrono::steady_clock::now() - stopAt;
    EXPECT_EQ(service->exitStatus, 0);
    EXPECT_LT(took, std::chrono::seconds(2)) << "the stop waited for the clients";
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

// A small file system of the test's own for the state directory, unmounted at the end.
struct SmallFileSystem {
    std::string path;
    bool mounted = false;

    explicit SmallFileSystem(std::string where) : path(std::move(where)) {
        std::filesystem::create_directories(path);
        mounted = run("mount -t tmpfs -o size=256k,mode=0700 tmpfs '" + path + "'");
    }
    ~SmallFileSystem() {
        if (mounted)
            run("umount -l '" + path + "'");
    }
    static bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
    bool readOnly(bool on) { return run("mount -o remount," + std::string(on ? "ro" : "rw") + " '" + path + "'"); }

    // Fills the file system up to its last byte.
    void fill() {
        const int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        for (std::size_t size = block.size(); size > 0; size /= 2)
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        ::close(fd);
    }
    void makeRoom() { std::filesystem::remove(path + "/filler"); }
};

TEST_F(ResilienceTest, FailedSavesAreNeverReportedAsDoneAndAreRetried) {
    SmallFileSystem storage(directory.file("state"));
    if (!storage.mounted)
        GTEST_SKIP() << "needs to mount a file system";
    const ServiceAuthState signedIn = test::signedInRecord(currentTimeUnixMs());
    test::writeFile(stateFile, authStateFileText(signedIn));
    auto service = start("service");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    httplib::Client client(listenAddress, listenPort);
    const auto onDisk = [&] { return loadAuthState(stateFile); };

    // Read-only: the sign-out can neither save nor remove the file.
    ASSERT_TRUE(storage.readOnly(true));
    auto signOut = client.Post("/api/v1/auth/sign-out", "", "application/json");
    ASSERT_TRUE(signOut) << httplib::to_string(signOut.error());
    EXPECT_EQ(signOut->status, 500);
    EXPECT_EQ(signOut->body, "{\r\n  \"status\": \"error\",\r\n  \"message\": \"Veltrix Service could not remove "
                             "the account from this machine.\"\r\n}");
    auto status = client.Get("/api/v1/auth/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"authState\": \"signed_out\""), std::string::npos) << status->body;
    EXPECT_EQ(onDisk().accountUserId, signedIn.accountUserId);

    // Writable again: the retry saves without any request.
    ASSERT_TRUE(storage.readOnly(false));
    EXPECT_TRUE(test::waitUntil([&] { return onDisk().accountUserId.empty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(onDisk().serviceAccessToken, "");

    // Full: a sign-in start keeps its pending sign-in and saves it once there is room.
    storage.fill();
    auto started = client.Post("/api/v1/auth/sign-in/start", "{}", "application/json");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200);
    EXPECT_FALSE(onDisk().pendingAuth);
    storage.makeRoom();
    ASSERT_TRUE(test::waitUntil([&] { return onDisk().pendingAuth.has_value(); }, std::chrono::seconds(8)));
    EXPECT_NE(started->body.find(onDisk().pendingAuth->challengeId), std::string::npos);

    // Full again: a sign-out that cannot save removes the file instead.
    storage.fill();
    signOut = client.Post("/api/v1/auth/sign-out", "", "application/json");
    ASSERT_TRUE(signOut);
    EXPECT_EQ(signOut->status, 200);
    // Gone, or (once the removal made room) saved signed out.
    EXPECT_EQ(onDisk().serviceAccessToken, "");
    EXPECT_FALSE(onDisk().pendingAuth);
    storage.makeRoom();
    stop(*service);
    EXPECT_EQ(service->exitStatus, 0);
}

// AddressSanitizer's shadow memory and per-thread state weigh more than the
// service itself; the bound is the service's own only without it.
#ifdef __SANITIZE_ADDRESS__
constexpr long residentLimitKiB = 256 * 1024;
#else
constexpr long residentLimitKiB = 64 * 1024;
#endif

TEST_F(ResilienceTest, SilentAndSlowClientsLeaveRoomForNewOnes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4000)
        GTEST_SKIP() << "needs 4000 descriptors";

    auto service = start("service");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    std::vector<std::unique_ptr<RawConnection>> hanging;
    for (int i = 0; i < 3000; ++i)
        hanging.push_back(std::make_unique<RawConnection>(listenPort, 5));
    // More slow senders than the service has workers for.
    for (int i = 0; i < 400; ++i) {
        hanging.push_back(std::make_unique<RawConnection>(listenPort, 5));
        hanging.back()->send("GET /health HTTP/1.1\r\nX-Slow: ");
    }
    for (int i = 0; i < 50; ++i) {
        // Far beyond what a request takes; the workers held by hanging clients would take longer to free.
        RawConnection fresh(listenPort, 3);
        ASSERT_TRUE(fresh.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(fresh.receiveHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "request " << i;
    }
    EXPECT_LT(test::processStatusField(service->pid, "VmHWM"), residentLimitKiB);
    EXPECT_LE(test::processStatusField(service->pid, "Threads"), 260);
    hanging.clear();
    stop(*service);
    EXPECT_EQ(service->exitStatus, 0);
}

// The descriptor limit lowered under the running service, as an
// administrator (or a crowded machine) may do, and more streams asked for than
// it has descriptors: the owner lookup needs none of its own, and a
// connection that cannot be looked up is told to come back, never refused as
// another user's.
TEST_F(ResilienceTest, OwnersConnectionsWithFewDescriptorsLeftAreNeverRefusedAsAnotherUsers) {
    constexpr int streams = 250;
    auto service = start("service");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    ServiceProcess prlimit("prlimit", {}, directory.file("prlimit"),
                           {"--pid", std::to_string(service->pid), "--nofile=128:128"});
    ASSERT_TRUE(prlimit.waitForExit());
    ASSERT_EQ(prlimit.exitStatus, 0) << prlimit.errorOutput();

    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < streams; ++i) {
        connections.push_back(std::make_unique<RawConnection>(listenPort, 10));
        connections.back()->send(i % 5 == 4 ? "GET /api/v1/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                            : "GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::map<std::string, int> answers;
    for (int i = 0; i < streams; ++i) {
        RawConnection& connection = *connections[static_cast<std::size_t>(i)];
        const std::string head = connection.receiveHead();
        const std::string status = head.substr(0, head.find("\r\n"));
        EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable")
            << "connection " << i << " got: " << (status.empty() ? "no answer" : head);
        if (status != "HTTP/1.1 503 Service Unavailable") {
            ++answers[status];
            continue;
        }
        // A refusal ends its connection; its document tells which one it was.
        const std::string whole = head + connection.receiveUntilClosed().bytes;
        ++answers[status + " " + test::jsonMember(whole.substr(whole.find("\r\n\r\n") + 4), "message")];
    }
    for (const auto& [answer, count] : answers)
        std::printf("%4d %s\n", count, answer.c_str());
    connections.clear();
    // Once the streams are gone, the owner is served again.
    httplib::Client owner("127.0.0.1", listenPort);
    const auto health = owner.Get("/health");
    ASSERT_TRUE(test::answered(health));
    EXPECT_EQ(health->status, 200);
    stop(*service);
    EXPECT_EQ(service->exitStatus, 0);
}

namespace framing {

// A sign-in start that no refused request may run: it would save a pending sign-in.
const std::string hiddenStart =
    "POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";

std::string withHidden(const std::string& head) {
    return head + "Content-Length: " + std::to_string(hiddenStart.size()) + "\r\n\r\n" + hiddenStart;
}

std::string gzipped(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    int status;
    // The client ends its side after sending, as a sender of a body without a length does.
    bool shutWrite = false;
};

std::vector<Case> cases() {
    std::string ranges = "bytes=-";
    while (ranges.size() < 8000)
        ranges += ",-";
    const std::string oneMiB(1024 * 1024, ' ');
    const std::string bomb = gzipped("{" + std::string(4 * 1024 * 1024, ' ') + "}");
    const std::string start = "POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    return {
        {"RangeOnAnAnswer", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nRange: " + ranges + "\r\n\r\n",
         200},
        {"RangeOnARefusal",
         "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\nRange: " + ranges + "\r\n\r\n", 403},
        {"PostWithoutLength", start + "\r\n{}" + oneMiB, 411, true},
        {"PutWithoutLength", "PUT /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + oneMiB, 411, true},
        {"GzipBody", start + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
         415},
        {"RepeatedLengthOnGet", withHidden("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"), 400},
        {"RepeatedLengthOnOptions", withHidden("OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"), 400},
        {"RepeatedLengthOnPost", withHidden(start + "Content-Length: 0\r\n"), 400},
        {"LengthWithLetters", start + "Content-Length: 2x\r\n\r\n{}" + hiddenStart, 400},
        {"TooLargeDeclaredLength", start + "Content-Length: 1000000000\r\n\r\n{}", 413},
        {"CapitalCloseThenPipelined", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Close\r\n\r\n" + hiddenStart,
         200},
        {"ExpectContinueFromARefusedOrigin",
         start + "Origin: https://evil.example\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", 403},
        {"NulInHost", std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\0evil.example\r\n\r\n", 54), 400},
        // An escape in a value stays as sent: this Host names no host the service serves.
        {"EscapedNulInHost", "GET /health HTTP/1.1\r\nHost: 127.0.0.1%00evil.example\r\n\r\n", 403},
        {"ControlByteInAnyHeader", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\x01" "b\r\n\r\n", 400},
    };
}

int countAnswers(const std::string& bytes) {
    int answers = 0;
    for (std::size_t at = 0; (at = bytes.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
        ++answers;
    return answers;
}

}  // namespace framing

// Requests framed to harm, which a lax reading would accept: no request multiplies
// its answer, inflates a body, reads a body without end, smuggles a second
// request or gets a 100 Continue before it is accepted.
TEST_F(ResilienceTest, RequestsFramedToHarmAreRefusedBeforeAnyBodyIsRead) {
    auto service = start("service");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    for (const framing::Case& request : framing::cases()) {
        RawConnection connection(listenPort, 5);
        connection.send(request.bytes);
        if (request.shutWrite)
            ::shutdown(connection.fd, SHUT_WR);
        const auto received = connection.receiveUntilClosed();
        const std::string head = received.bytes.substr(0, received.bytes.find("\r\n\r\n"));
        EXPECT_EQ(received.bytes.rfind("HTTP/1.1 " + std::to_string(request.status) + " ", 0), 0u)
            << request.name << ":\n" << head;
        EXPECT_TRUE(received.closed) << request.name;
        EXPECT_EQ(framing::countAnswers(received.bytes), 1) << request.name << ":\n" << received.bytes.substr(0, 2000);
        EXPECT_LT(received.bytes.size(), 1024u) << request.name;
        EXPECT_FALSE(std::filesystem::exists(stateFile)) << request.name << ": a hidden sign-in start ran";
    }
    EXPECT_LT(test::processStatusField(service->pid, "VmHWM"), residentLimitKiB);

    // An accepted request that waits for a 100 Continue gets it, then its answer.
    RawConnection waiting(listenPort, 5);
    waiting.send("POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                 "Content-Length: 2\r\n\r\n");
    EXPECT_EQ(waiting.receiveHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    waiting.send("{}");
    EXPECT_EQ(waiting.receiveHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(stateFile); }));
    stop(*service);
}

// Connections whose bodies trickle in hold no place that a new client needs.
TEST_F(ResilienceTest, SlowBodiesLeaveRoomForNewConnections) {
    auto service = start("service");
    ASSERT_TRUE(test::waitForHealth(listenPort));
    std::vector<std::unique_ptr<RawConnection>> trickling;
    for (int i = 0; i < 300; ++i) {
        trickling.push_back(std::make_unique<RawConnection>(listenPort, 5));
        trickling.back()->send("POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n{");
    }
    for (int i = 0; i < 20; ++i) {
        RawConnection fresh(listenPort, 5);
        ASSERT_TRUE(fresh.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(fresh.receiveHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "request " << i;
    }
    trickling.clear();
    stop(*service);
    EXPECT_EQ(service->exitStatus, 0);
}

}  // namespace
}  // namespace veltrix
