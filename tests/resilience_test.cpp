// The service as a process on a bad day: a second copy beside it, accept()
// failing, its port held by someone else's connection, clients that never
// finish, and a stop while they hang on.
#include "config.h"
#include "process_support.h"
#include "raw_connection.h"
#include "records.h"
#include "state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>

namespace veltrix {
namespace {

using test::RawConnection;
using test::ServiceProcess;
using test::TemporaryDirectory;

using test::startLine;

struct ResilienceTest : ::testing::Test {
    TemporaryDirectory directory;
    std::string stateFile = directory.file("state/service-auth-state.json");
    std::map<std::string, std::string> environment{{"VELTRIX_SERVICE_STATE_DIR", directory.file("state")},
                                                   {"VELTRIX_SERVICE_SITE_URL", ""}};

    std::unique_ptr<ServiceProcess> start(const std::string& name, std::vector<std::string> prefix = {}) {
        std::string binary = VELTRIX_SERVICE_BINARY;
        if (!prefix.empty()) {
            prefix.push_back(binary);
            binary = prefix.front();
            prefix.erase(prefix.begin());
        }
        return std::make_unique<ServiceProcess>(binary, environment, directory.file(name), prefix);
    }

    static void stop(ServiceProcess& service, pid_t pid = 0) {
        ::kill(pid > 0 ? pid : service.pid, SIGTERM);
        ASSERT_TRUE(service.waitForExit());
    }
};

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
        EXPECT_EQ(second->errorOutput(), startLine + "[Kestrava] Veltrix Service could not bind to the localhost port.\n");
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
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (std::string call; service->stillRunning() && std::chrono::steady_clock::now() < deadline;) {
        call = test::readFile(syscall);
        if (call.rfind("230 ", 0) == 0 || call.rfind("35 ", 0) == 0)
            break;
    }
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!onDisk().accountUserId.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(onDisk().accountUserId, "");
    EXPECT_EQ(onDisk().serviceAccessToken, "");

    // Full: a sign-in start keeps its pending sign-in and saves it once there is room.
    storage.fill();
    auto started = client.Post("/api/v1/auth/sign-in/start", "{}", "application/json");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 200);
    EXPECT_FALSE(onDisk().pendingAuth);
    storage.makeRoom();
    status = client.Get("/api/v1/auth/status");
    ASSERT_TRUE(status);
    ASSERT_TRUE(onDisk().pendingAuth);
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

}  // namespace
}  // namespace veltrix
