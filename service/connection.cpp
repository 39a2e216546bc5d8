#include "connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

namespace veltrix {

namespace {

// After a refusal, what the client still sends is read and dropped for a moment
// before the socket closes: closing with unread bytes resets the connection,
// and a reset can destroy the answer before the client has read it.
constexpr auto discardTime = std::chrono::milliseconds(1000);
constexpr std::size_t discardBytesLimit = 2 * 1024 * 1024;

struct Connection {
    bool closeAfterAnswer = false;
};

// Each connection is served start to end by one worker thread.
thread_local Connection* currentConnection = nullptr;

int toMilliseconds(time_t seconds, time_t microseconds) {
    return static_cast<int>(seconds * 1000 + microseconds / 1000);
}

// The socket as the library's parser reads it: buffered, every wait bounded by
// the read or write timeout and ended by the server's waker.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t socket, platform::Waker& serverWaker, int readTimeout, int writeTimeout)
        : handle(socket), waker(serverWaker), readTimeoutMs(readTimeout), writeTimeoutMs(writeTimeout) {}

    bool is_readable() const override {
        return start < end || platform::waitForSocket(handle, false, readTimeoutMs, waker) == platform::SocketWait::ready;
    }

    bool is_writable() const override {
        return platform::waitForSocket(handle, true, writeTimeoutMs, waker) == platform::SocketWait::ready;
    }

    ssize_t read(char* destination, size_t size) override {
        if (start == end) {
            if (!is_readable())
                return -1;
            const long received = platform::receiveSome(handle, buffer.data(), buffer.size());
            if (received <= 0)
                return received;
            start = 0;
            end = static_cast<std::size_t>(received);
        }
        const std::size_t count = std::min(size, end - start);
        std::memcpy(destination, buffer.data() + start, count);
        start += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* data, size_t size) override {
        if (!is_writable())
            return -1;
        return platform::sendSome(handle, data, size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        if (!peerKnown)
            peerKnown = platform::socketAddress(handle, true, peerIp, peerPort);
        ip = peerIp;
        port = peerPort;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (!localKnown)
            localKnown = platform::socketAddress(handle, false, localIp, localPort);
        ip = localIp;
        port = localPort;
    }

    socket_t socket() const override { return handle; }

    // True when the next request has begun to arrive within `idleTimeoutMs`.
    bool waitForRequest(int idleTimeoutMs) {
        return start < end || platform::waitForSocket(handle, false, idleTimeoutMs, waker) == platform::SocketWait::ready;
    }

private:
    const socket_t handle;
    platform::Waker& waker;
    const int readTimeoutMs;
    const int writeTimeoutMs;
    std::array<char, 16384> buffer{};
    std::size_t start = 0;
    std::size_t end = 0;
    mutable bool peerKnown = false;
    mutable bool localKnown = false;
    mutable std::string peerIp;
    mutable std::string localIp;
    mutable int peerPort = 0;
    mutable int localPort = 0;
};

// Sends the end of the stream, then drops what the client still sends until it
// closes, for a bounded time and amount.
void discardUntilClosed(socket_t socket, platform::Waker& waker) {
    platform::stopSending(socket);
    const auto deadline = std::chrono::steady_clock::now() + discardTime;
    std::array<char, 16384> scratch;
    std::size_t discarded = 0;
    while (discarded < discardBytesLimit) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 ||
            platform::waitForSocket(socket, false, static_cast<int>(left), waker) != platform::SocketWait::ready)
            return;
        const long received = platform::receiveSome(socket, scratch.data(), scratch.size());
        if (received <= 0)
            return;
        discarded += static_cast<std::size_t>(received);
    }
}

}  // namespace

ApiServer::ApiServer() {
    platform::openWaker(waker);
}

ApiServer::~ApiServer() {
    platform::closeWaker(waker);
}

void ApiServer::shutdown() {
    stop();
    platform::raiseWaker(waker);
}

bool ApiServer::process_and_close_socket(socket_t socket) {
    ConnectionStream stream(socket, waker, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                            toMilliseconds(write_timeout_sec_, write_timeout_usec_));
    Connection connection;
    currentConnection = &connection;
    const int idleTimeoutMs = toMilliseconds(keep_alive_timeout_sec_, 0);
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && !waker.raised.load(); --left) {
        if (!stream.waitForRequest(idleTimeoutMs))
            break;
        bool closedByClient = false;
        served = process_request(stream, left == 1, closedByClient, nullptr);
        if (!served || closedByClient || connection.closeAfterAnswer)
            break;
    }
    currentConnection = nullptr;
    if (connection.closeAfterAnswer)
        discardUntilClosed(socket, waker);
    platform::closeConnection(socket);
    return served;
}

void closeConnectionAfterAnswer() {
    if (currentConnection != nullptr)
        currentConnection->closeAfterAnswer = true;
}

}  // namespace veltrix
