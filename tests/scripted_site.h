// A website on an ephemeral loopback port whose redeem reply each test scripts.
#pragma once

#include "raw_connection.h"
#include "redeem.h"
#include "test_support.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrix::test {

struct ScriptedSite {
    struct Received {
        std::string method;
        std::string path;
        std::string body;
        httplib::Headers headers;
    };

    std::mutex mutex;
    std::condition_variable released;
    int status = 200;
    std::string body;
    bool held = false;
    int redirectStatus = 302;
    std::string redirectLocation = redeemPath;
    std::vector<Received> received;

    httplib::Server server;
    int port = 0;
    std::thread loop;

    ScriptedSite() {
        const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(mutex);
            received.push_back({request.method, request.path, request.body, request.headers});
            released.wait(lock, [this] { return !held; });  // a website that takes its time
            response.status = status;
            response.set_content(body, "application/json");
        };
        server.Post(redeemPath, answer);
        server.Get(redeemPath, answer);
        // An address that the site moved away from: every path under "/moved"
        // answers the scripted redirect.
        server.Post(R"(/moved/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back({request.method, request.path, request.body, request.headers});
            response.status = redirectStatus;
            response.set_header("Location", redirectLocation);
        });
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            throw std::runtime_error("the scripted website could not bind a loopback port");
        loop = std::thread([this] { server.listen_after_bind(); });
        if (!waitUntil([this] { return server.is_running(); })) {
            server.stop();
            loop.join();
            throw std::runtime_error("the scripted website's accept loop did not start");
        }
    }
    ~ScriptedSite() {
        release();
        server.stop();
        loop.join();
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

    void reply(int newStatus, std::string newBody) {
        std::lock_guard<std::mutex> lock(mutex);
        status = newStatus;
        body = std::move(newBody);
    }
    void redirect(int newStatus, std::string location) {
        std::lock_guard<std::mutex> lock(mutex);
        redirectStatus = newStatus;
        redirectLocation = std::move(location);
    }
    // Holds every answer until release(), so that a test can act while a
    // redemption is under way.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex);
        held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        released.notify_all();
    }
    // Polls until `count` requests have arrived; false when they do not
    // within waitUntil's bound.
    [[nodiscard]] bool awaitRequests(std::size_t count) {
        return waitUntil([this, count] { return requests().size() >= count; });
    }
    std::vector<Received> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
};

// A loopback port on which nothing listens: bound once, never listened on, closed.
inline int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int port = boundPort(fd);
    ::close(fd);
    return port;
}

}  // namespace veltrix::test
