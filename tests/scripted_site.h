// A website on an ephemeral loopback port whose redeem reply each test scripts.
#pragma once

#include "redeem.h"
#include "test_support.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrix::test {

struct ScriptedSite {
    struct Received {
        std::string method;
        std::string body;
        httplib::Headers headers;
    };

    std::mutex mutex;
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    std::vector<Received> received;

    httplib::Server server;
    int port = 0;
    std::thread loop;

    ScriptedSite() {
        const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
            std::chrono::milliseconds wait;
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back({request.method, request.body, request.headers});
                response.status = status;
                response.set_content(body, "application/json");
                wait = delay;
            }
            std::this_thread::sleep_for(wait);  // a website that takes its time
        };
        server.Post(redeemPath, answer);
        // A redirected POST may arrive as a GET; the reply is the same.
        server.Get(redeemPath, answer);
        // An old address that the site moved away from, and one that never settles.
        server.Post(std::string("/old") + redeemPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(redeemPath, 302);
        });
        server.Post(std::string("/loop") + redeemPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(std::string("/loop") + redeemPath, 302);
        });
        server.Get(std::string("/loop") + redeemPath, [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(std::string("/loop") + redeemPath, 302);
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
        server.stop();
        loop.join();
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

    void reply(int newStatus, std::string newBody) {
        std::lock_guard<std::mutex> lock(mutex);
        status = newStatus;
        body = std::move(newBody);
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
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace veltrix::test
