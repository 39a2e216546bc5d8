// The built service against websites that misbehave on purpose: every callback
// ends within the redemption's bound with its page, the service stays small,
// and the state requests never wait for the website.
#include "config.h"
#include "process_support.h"
#include "raw_connection.h"
#include "records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>

namespace veltrix {
namespace {

using test::ServiceProcess;
using test::TemporaryDirectory;

// The three failures a callback page can name in the cases below: no usable reply was read (too
// large, too slow, or a redirect that is not followed), the website answered with an error status,
// or a reply was read whole but a member did not pass.
const std::string unreachable = "Veltrix Service could not reach the website auth handoff endpoint.";
const std::string rejected = "Veltrix Service auth handoff was rejected by the website.";
const std::string incomplete = "Veltrix Service auth handoff response was incomplete.";

// The expected page, compared byte for byte with the answer. The message goes in as given, so text
// the service escapes has to be passed in escaped form.
std::string page(const std::string& title, const std::string& message) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><main style=\"font-family: -apple-system, BlinkMacSystemFont, sans-serif; "
           "max-width: 720px; margin: 48px auto; padding: 0 20px;\"><h1>" +
           title + "</h1><p>" + message + "</p></main></body></html>";
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string result;
    result.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// One connection to the hostile website, as its script sees it.
struct Peer {
    // Owned by HostileSite, which closes it in its destructor; a script only writes to it.
    int fd;
    int sitePort;
    std::string challenge;  // of the pending sign-in the service redeems
    std::string method;
    std::string path;
    std::string body;

    // False once the service has hung up.
    bool send(const std::string& bytes) const {
        for (std::size_t sent = 0; sent < bytes.size();) {
            // Without MSG_NOSIGNAL, writing after the service hung up would raise SIGPIPE and end
            // the whole test binary. Hanging up early is what most scripts here provoke.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Sends `piece` over and over, up to `total` bytes, until the service hangs up.
    void sendRepeatedly(const std::string& piece, std::size_t total) const {
        // Chunks of about 64 KiB keep the number of system calls low. The piece must not be empty,
        // which would divide by zero, nor longer than 64 KiB, which would give an empty chunk and
        // a loop that makes no progress.
        const std::string chunk = repeated(piece, 64 * 1024 / piece.size());
        // The total is checked between chunks, so it is met exactly only when it is a multiple of
        // the chunk: 200 MiB of a one-byte piece is 3200 chunks of 65536 bytes.
        for (std::size_t sent = 0; sent < total && send(chunk); sent += chunk.size()) {
        }
    }
};

using Script = std::function<void(const Peer&)>;

// A website on an ephemeral loopback port that reads each request the way a
// careful server does (the whole body its Content-Length promises), then lets
// the current script answer on the raw socket.
struct HostileSite {
    int listener = test::listenOnLoopback(0);
    // Read from the listener, so it must stay declared after it: members are initialised in the
    // order of declaration.
    int port = test::boundPort(listener);
    // Guards the script, the challenge, the received requests and the lists of sockets and
    // threads, which the test, the acceptor and the connection threads share.
    std::mutex mutex;
    Script script;
    std::vector<std::pair<std::string, std::string>> received;  // method and body
    std::vector<int> open;
    std::vector<std::thread> connections;
    std::thread acceptor;
    std::string challenge;

    HostileSite() {
        // Started in the constructor's body, when the members the thread uses are all initialised.
        acceptor = std::thread([this] {
            for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) {
                std::lock_guard<std::mutex> lock(mutex);
                open.push_back(fd);
                // A thread for each connection, so that a script that drips or floods does not
                // keep the next request from being accepted.
                connections.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~HostileSite() {
        ::shutdown(listener, SHUT_RDWR);
        // The shutdown above makes the blocked accept fail, which ends the acceptor's loop. After
        // this join no connection can be added to the lists walked below.
        acceptor.join();
        std::lock_guard<std::mutex> lock(mutex);
        for (int fd : open)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& connection : connections)
            connection.join();
        // Closed only after the threads have ended: a number closed earlier could be given to a
        // new descriptor while a script still writes to it.
        for (int fd : open)
            ::close(fd);
        ::close(listener);
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Script, challenge and record change together under the lock, so the requests counted
    // afterwards belong to the new case.
    void use(Script next, std::string pendingChallenge) {
        std::lock_guard<std::mutex> lock(mutex);
        script = std::move(next);
        challenge = std::move(pendingChallenge);
        received.clear();
    }
    // Returns a copy, so the caller can go through it while connections go on adding requests.
    std::vector<std::pair<std::string, std::string>> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    void serve(int fd) {
        // A client that connects and then stays silent holds its thread for at most 30 seconds per
        // read.
        const timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string data;
        char buffer[4096];
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        // The request line is split at its first two spaces. For "POST /moved/x HTTP/1.1" the
        // method is 4 characters long, so the path starts at 5 and runs to the next space.
        Peer peer{fd, port, "", data.substr(0, data.find(' ')), "", ""};
        const std::size_t pathStart = peer.method.size() + 1;
        peer.path = data.substr(pathStart, data.find(' ', pathStart) - pathStart);
        // Header names are case-insensitive, so the search runs on a lowered copy; the body keeps
        // its bytes.
        std::string head = data.substr(0, headEnd);
        for (char& c : head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto lengthAt = head.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:". std::stoul skips the blank after the colon
        // and stops at the line's end.
        const std::size_t promised = lengthAt == std::string::npos ? 0 : std::stoul(head.substr(lengthAt + 17));
        peer.body = data.substr(headEnd + 4);
        // Part of the body may have come with the head; only the remainder is read here. A request
        // that promises a length but sends no body waits here and is never recorded, which the
        // redirect case relies on.
        while (peer.body.size() < promised) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            peer.body.append(buffer, static_cast<std::size_t>(n));
        }
        Script current;
        {
            // The script is copied out and run without the lock. A dripping one runs for seconds,
            // and meanwhile the test has to be able to call requests().
            std::lock_guard<std::mutex> lock(mutex);
            received.emplace_back(peer.method, peer.body);
            current = script;
            peer.challenge = challenge;
        }
        current(peer);
        ::shutdown(fd, SHUT_WR);
    }
};

// Each line in `extra` must end with its own "\r\n". Without a Content-Length the body lasts until
// the connection ends.
std::string okHead(const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra + "\r\n";
}

// The expiry is inserted without quotes, as a JSON number, and neither text is escaped, so callers
// must pass plain characters.
std::string replyFor(const std::string& challenge, const std::string& email, const std::string& expiry) {
    return R"({"challengeId": ")" + challenge + R"(", "accountUserId": "user-9", "accountEmail": ")" + email +
           R"(", "serviceAccessToken": "tok-9", "serviceAccessExpiresAtUnixMs": )" + expiry + "}";
}

std::string withLength(const std::string& body) {
    return okHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

constexpr std::size_t twoHundredMiB = 200u * 1024 * 1024;
constexpr std::size_t fiftyMiB = 50u * 1024 * 1024;
const std::string farFuture = "4102444800000";  // 2100-01-01

// One way to misbehave, with the status and the page the browser must get for it.
struct HostileCase {
    std::string name;
    Script script;
    int status;
    std::string page;
    std::size_t requests;     // that reach the website
    std::string basePath;     // after the website's origin
    bool pollStatusMeanwhile;
};

std::vector<HostileCase> hostileCases() {
    const std::string failed = "Veltrix Sign-In Failed";
    return {
        {"200 with a 200 MiB body",
         [](const Peer& peer) {
             peer.send(okHead("Content-Length: " + std::to_string(twoHundredMiB) + "\r\n"));
             peer.sendRepeatedly(" ", twoHundredMiB);
         },
         502, page(failed, unreachable), 1, "", false},
        {"a body without end",
         [](const Peer& peer) {
             peer.send(okHead());
             // With SIZE_MAX as the total, the loop ends in practice only when the service hangs
             // up.
             peer.sendRepeatedly("[", SIZE_MAX);
         },
         502, page(failed, unreachable), 1, "", false},
        {"401 with 200 MiB of quotes",
         [](const Peer& peer) {
             // The status alone decides the message, though the body is far too large to be kept.
             // Of the website's text the page shows 1000 characters, here 1000 quotes, each
             // escaped to "&quot;".
             peer.send("HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(twoHundredMiB) + "\r\n\r\n");
             peer.sendRepeatedly("\"", twoHundredMiB);
         },
         502, page(failed, rejected + " " + repeated("&quot;", 1000)), 1, "", false},
        {"a reply dripping at 150 B/s",
         [](const Peer& peer) {
             // 3 bytes every 20 ms are 150 bytes a second, so the promised 100000 would take about
             // 11 minutes. Data keeps arriving, so a timeout on single reads would not fire; only
             // a bound on the whole exchange ends this.
             peer.send(okHead("Content-Length: 100000\r\n"));
             while (peer.send("   "))
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
         },
         502, page(failed, unreachable), 1, "", true},
        {"a redirect to the service's own callback",
         [](const Peer& peer) {
             // Following this would have the service call itself while it is still handling the
             // callback.
             peer.send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:45981/api/v1/auth/callback?handoff=zz\r\n"
                       "Content-Length: 0\r\n\r\n");
         },
         502, page(failed, unreachable), 1, "", false},
        {"a redirect to another host",
         [](const Peer& peer) {
             // The same server under another name is another origin all the same.
             peer.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://localhost:" +
                       std::to_string(peer.sitePort) + "/api/service-auth/redeem\r\nContent-Length: 0\r\n\r\n");
         },
         502, page(failed, unreachable), 1, "", false},
        {"a 50 MiB accountEmail",
         [](const Peer& peer) {
             const std::string before = R"({"challengeId": ")" + peer.challenge +
                                        R"(", "accountUserId": "user-9", "serviceAccessToken": "tok-9", )"
                                        R"("serviceAccessExpiresAtUnixMs": )" + farFuture + R"(, "accountEmail": ")";
             // The announced length is exact: the opening text, 50 MiB of address, and 2 bytes for
             // the closing quote and brace. The JSON is well formed, so size is the only thing
             // wrong with it.
             peer.send(okHead("Content-Length: " + std::to_string(before.size() + fiftyMiB + 2) + "\r\n") + before);
             peer.sendRepeatedly("a", fiftyMiB);
             peer.send("\"}");
         },
         502, page(failed, unreachable), 1, "", false},
        {"an e-mail of 321 bytes",
         [](const Peer& peer) {
             // 309 letters and the 12 bytes of "@example.com" make 321. The other members are
             // valid, so the length of the address alone makes the reply incomplete.
             peer.send(withLength(replyFor(peer.challenge, std::string(309, 'a') + "@example.com", farFuture)));
         },
         502, page(failed, incomplete), 1, "", false},
        {"a 302, then a server that honours Content-Length",
         [](const Peer& peer) {
             // The base path "/moved" brings the first request here. The redirect stays on the
             // same origin, so it is followed, and the second request must again be a POST with
             // the whole body.
             if (peer.path.rfind("/moved/", 0) == 0)
                 peer.send("HTTP/1.1 302 Found\r\nLocation: /api/service-auth/redeem\r\nContent-Length: 0\r\n\r\n");
             else
                 peer.send(withLength(replyFor(peer.challenge, "ada@example.com", farFuture)));
         },
         200,
         page("Veltrix Sign-In Complete",
              "Veltrix Service is now signed in on this machine. You can close this window."),
         2, "/moved", false},
        {"a token that expired long ago",
         [](const Peer& peer) { peer.send(withLength(replyFor(peer.challenge, "ada@example.com", "1000"))); }, 502,
         page(failed, incomplete), 1, "", false},
    };
}

// Runs the built service as a process of its own next to a hostile website in the test's process.
// TearDown waits for the service to exit before the members, the website among them, are
// destroyed.
struct HostileWebsiteTest : ::testing::Test {
    TemporaryDirectory directory;
    std::string stateFile = directory.file("state/service-auth-state.json");
    std::unique_ptr<ServiceProcess> service;
    HostileSite site;

    void SetUp() override {
        // Under AddressSanitizer freed memory is held back in a quarantine; keep it
        // small, so that the peak resident size shows what the service itself holds.
        service = std::make_unique<ServiceProcess>(
            VELTRIX_SERVICE_BINARY,
            std::map<std::string, std::string>{{"VELTRIX_SERVICE_STATE_DIR", directory.file("state")},
                                               {"VELTRIX_SERVICE_SITE_URL", ""},
                                               {"ASAN_OPTIONS", "quarantine_size_mb=4"}},
            directory.file("service"));
        ASSERT_TRUE(test::waitForHealth(listenPort));
    }
    void TearDown() override {
        ::kill(service->pid, SIGTERM);
        EXPECT_TRUE(service->waitForExit());
    }

    // Each call gives a client of its own, so the thread waiting for the callback shares none with
    // the test. Being static, it can be called from a lambda that captures nothing.
    static httplib::Client client() {
        httplib::Client c("127.0.0.1", listenPort);
        // Far beyond the redemption's own bound: a callback still waiting here has no bound.
        c.set_read_timeout(30, 0);
        return c;
    }

    // A new pending sign-in against `baseUrl`; returns its challenge.
    std::string startSignIn(const std::string& baseUrl) {
        auto c = client();
        // Clears what the case before left, whether signed in or still pending, so that the start
        // below gives a fresh challenge for this website.
        EXPECT_TRUE(c.Post("/api/v1/auth/sign-out", "", "application/json"));
        const auto started = c.Post("/api/v1/auth/sign-in/start", "{\"siteBaseUrl\": \"" + baseUrl + "\"}",
                                    "application/json");
        // ASSERT_TRUE cannot be used in a function that returns a value, so a missing answer is
        // recorded as a failure and yields an empty challenge.
        EXPECT_TRUE(started);
        return started ? test::jsonMember(started->body, "challengeId") : std::string();
    }
};

TEST_F(HostileWebsiteTest, EveryCallbackEndsWithItsPageAndTheServiceStaysSmall) {
    for (const HostileCase& row : hostileCases()) {
        SCOPED_TRACE(row.name);
        // The sign-in is started before use() is entered, as its result is an argument, so the
        // website's lock is not held during those requests.
        site.use(row.script, startSignIn(site.baseUrl() + row.basePath));
        // Run in the background because the callback answers only when the redemption is over,
        // while the test may have to poll in the meantime.
        auto callback = std::async(std::launch::async, [] { return client().Get("/api/v1/auth/callback?handoff=h"); });

        if (row.pollStatusMeanwhile) {
            // While the website still holds the callback, the state answers at once.
            ASSERT_TRUE(test::waitUntil([this] { return !site.requests().empty(); }))
                << "the callback never reached the website";
            auto poller = client();
            for (int i = 0; i < 20; ++i) {
                const auto status = poller.Get("/api/v1/auth/status");
                ASSERT_TRUE(status);
                EXPECT_EQ(test::jsonMember(status->body, "authState"), "sign_in_pending");
            }
            // A zero wait only asks whether the callback is done. Still unfinished after 20
            // answers, it proves that they came while the website held it.
            EXPECT_EQ(callback.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
                << "the status requests waited for the website";
        }

        const auto answer = callback.get();
        ASSERT_TRUE(answer) << "no answer within the client's timeout";
        EXPECT_EQ(answer->status, row.status);
        EXPECT_EQ(answer->body, row.page);
        const auto requests = site.requests();
        EXPECT_EQ(requests.size(), row.requests);
        for (const auto& [method, body] : requests) {
            EXPECT_EQ(method, "POST");
            // The handoff from the callback's query, sent as JSON; after a followed redirect both
            // requests must carry it.
            EXPECT_EQ(body, "{\r\n  \"handoff\": \"h\"\r\n}");
        }
        // VmHWM is the peak resident size in kB, so the bound is 64 MiB. A peak does not fall
        // again, so one service for all cases lets each check cover the earlier ones too; keeping
        // a 200 MiB body would break it.
        EXPECT_LT(test::processStatusField(service->pid, "VmHWM"), 64 * 1024);
        // No oversized member of a reply may have reached the saved record.
        EXPECT_LT(std::filesystem::file_size(stateFile), 4096u);
    }
}

TEST_F(HostileWebsiteTest, StopDuringADrippingRedemptionEndsTheServiceAtOnce) {
    const auto rows = hostileCases();
    // The case is found by its name, so renaming it in the table means changing it here; the
    // assertion below catches a mismatch.
    const auto drip = std::find_if(rows.begin(), rows.end(), [](const HostileCase& row) {
        return row.name == "a reply dripping at 150 B/s";
    });
    ASSERT_NE(drip, rows.end());
    site.use(drip->script, startSignIn(site.baseUrl() + drip->basePath));
    auto callback = std::async(std::launch::async, [] { return client().Get("/api/v1/auth/callback?handoff=h"); });
    // The signal must arrive in the middle of the redemption, so wait until the website has the
    // request.
    ASSERT_TRUE(test::waitUntil([this] { return !site.requests().empty(); }));

    const auto stopAt = std::chrono::steady_clock::now();
    ::kill(service->pid, SIGTERM);
    ASSERT_TRUE(service->waitForExit());
    // The drip alone would go on for minutes, so an exit within 3 seconds shows that the
    // redemption was abandoned.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(3))
        << "the stop waited for the website";
    EXPECT_EQ(service->exitStatus, 0);
    // Only waited for: what the client gets when the service stops under it is left open.
    callback.wait();
}

}  // namespace
}  // namespace veltrix
