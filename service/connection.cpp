#include "connection.h"

#include "connection_facts.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace veltrix {

namespace {

// After a refusal, what the client still sends is read and dropped for a moment
// before the socket closes: closing with unread bytes resets the connection,
// and a reset can destroy the answer before the client has read it.
constexpr auto discardTime = std::chrono::milliseconds(1000);
constexpr std::size_t discardBytesLimit = 2 * 1024 * 1024;

// A request line and headers arrive whole within this time and size, or the
// connection ends: slow or endless heads cannot hold a worker.
constexpr auto requestHeadTime = std::chrono::seconds(10);
constexpr std::size_t requestHeadBytes = 64 * 1024;

// Descriptors kept free for state saves and calls to the website.
constexpr std::size_t reservedDescriptors = 64;

// Transient accept() failures are retried after a pause that doubles up to this.
constexpr int longestAcceptPauseMs = 1000;

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int toMilliseconds(time_t seconds, time_t microseconds) {
    return static_cast<int>(seconds * 1000 + microseconds / 1000);
}

// The socket as the library's parser reads it: buffered, every wait bounded by
// the read or write timeout and ended by the server's waker.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t socket, platform::Waker& serverWaker, int readTimeout, int writeTimeout)
        : handle(socket), waker(serverWaker), readTimeoutMs(readTimeout), writeTimeoutMs(writeTimeout) {}

    bool is_readable() const override { return hasDataWithin(readTimeoutMs); }

    bool is_writable() const override {
        return platform::waitForSocket(handle, true, writeTimeoutMs, waker) == platform::SocketWait::ready;
    }

    ssize_t read(char* destination, size_t size) override {
        if (inHead && (Clock::now() >= headDeadline || headBytes >= requestHeadBytes))
            return -1;
        if (start == end) {
            const int waitMs = inHead ? std::min(readTimeoutMs, millisecondsUntil(headDeadline)) : readTimeoutMs;
            if (platform::waitForSocket(handle, false, waitMs, waker) != platform::SocketWait::ready)
                return -1;
            const long received = platform::receiveSome(handle, buffer.data(), buffer.size());
            if (received <= 0)
                return received;
            start = 0;
            end = static_cast<std::size_t>(received);
        }
        std::size_t count = std::min(size, end - start);
        if (inHead)
            count = std::min(count, requestHeadBytes - headBytes);
        std::memcpy(destination, buffer.data() + start, count);
        start += count;
        if (inHead)
            headBytes += count;
        return static_cast<ssize_t>(count);
    }

    // The limits of a request head hold from here until endHead().
    void beginHead() {
        inHead = true;
        headBytes = 0;
        headDeadline = Clock::now() + requestHeadTime;
    }
    void endHead() { inHead = false; }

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
    bool waitForRequest(int idleTimeoutMs) const { return hasDataWithin(idleTimeoutMs); }

private:
    bool hasDataWithin(int timeoutMs) const {
        return start < end || platform::waitForSocket(handle, false, timeoutMs, waker) == platform::SocketWait::ready;
    }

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
    bool inHead = false;
    std::size_t headBytes = 0;
    Clock::time_point headDeadline;
};

// Sends the end of the stream, then drops what the client still sends until it
// closes, for a bounded time and amount.
void discardUntilClosed(socket_t socket, platform::Waker& waker) {
    platform::stopSending(socket);
    const auto deadline = Clock::now() + discardTime;
    std::array<char, 16384> scratch;
    std::size_t discarded = 0;
    while (discarded < discardBytesLimit) {
        const int left = millisecondsUntil(deadline);
        if (left <= 0 || platform::waitForSocket(socket, false, left, waker) != platform::SocketWait::ready)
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
    const std::size_t descriptors = platform::raiseOpenFileLimit();
    connectionLimit = std::min(maximumWorkerThreads,
                               descriptors > 2 * reservedDescriptors ? descriptors - reservedDescriptors : reservedDescriptors);
}

ApiServer::~ApiServer() {
    const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET)
        platform::closeConnection(listener);
    platform::closeWaker(waker);
}

void ApiServer::shutdown() {
    platform::raiseWaker(waker);
    const socket_t listener = svr_sock_;
    if (listener == INVALID_SOCKET)
        return;
    // Where the system cannot end another thread's accept() otherwise, the
    // listener is closed here instead of at the end of serve().
    if (!platform::interruptListener(listener) && svr_sock_.exchange(INVALID_SOCKET) == listener)
        platform::closeConnection(listener);
}

bool ApiServer::serve() {
    const socket_t listener = svr_sock_;
    if (listener == INVALID_SOCKET || waker.raised.load())
        return waker.raised.load();
    platform::deferAcceptUntilData(listener);
    const std::unique_ptr<httplib::TaskQueue> pool(new_task_queue());
    serving = true;
    bool listenerFailed = false;
    int pauseMs = 0;
    while (!waker.raised.load()) {
        socket_t socket = INVALID_SOCKET;
        std::uintptr_t accepted = 0;
        const auto result = platform::acceptConnection(listener, accepted);
        if (result == platform::AcceptResult::accepted)
            socket = static_cast<socket_t>(accepted);
        if (waker.raised.load()) {
            if (socket != INVALID_SOCKET)
                platform::closeConnection(socket);
            break;
        }
        if (result == platform::AcceptResult::listenerFailed) {
            listenerFailed = true;
            break;
        }
        if (result == platform::AcceptResult::transientFailure) {
            pauseMs = std::min(std::max(1, pauseMs * 2), longestAcceptPauseMs);
            platform::waitForWaker(waker, pauseMs);
            continue;
        }
        pauseMs = 0;
        const auto entry = admit(socket);
        pool->enqueue([this, socket, entry] { serveConnection(socket, entry); });
    }
    pool->shutdown();
    serving = false;
    const socket_t open = svr_sock_.exchange(INVALID_SOCKET);
    if (open != INVALID_SOCKET)
        platform::closeConnection(open);
    return !listenerFailed;
}

std::list<ApiServer::Tracked>::iterator ApiServer::admit(socket_t socket) {
    std::lock_guard<std::mutex> lock(trackedMutex);
    if (tracked.size() >= connectionLimit) {
        auto oldest = tracked.end();
        for (auto it = tracked.begin(); it != tracked.end(); ++it)
            if (it->waiting && !it->dropped && (oldest == tracked.end() || it->waitingSince < oldest->waitingSince))
                oldest = it;
        if (oldest != tracked.end()) {
            oldest->dropped = true;
            platform::abortConnection(oldest->socket);
        }
    }
    tracked.push_back(Tracked{socket});
    return std::prev(tracked.end());
}

void ApiServer::setWaiting(std::list<Tracked>::iterator entry, bool waiting) {
    std::lock_guard<std::mutex> lock(trackedMutex);
    entry->waiting = waiting;
    if (waiting)
        entry->waitingSince = Clock::now();
}

void ApiServer::serveConnection(socket_t socket, std::list<Tracked>::iterator entry) {
    ConnectionStream stream(socket, waker, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                            toMilliseconds(write_timeout_sec_, write_timeout_usec_));
    ConnectionFacts connection;
    connection.socket = socket;
    setCurrentConnection(&connection);
    const int idleTimeoutMs = toMilliseconds(keep_alive_timeout_sec_, 0);
    // Called once the head is read, before the body and the handler.
    const auto headRead = [this, &stream, entry](httplib::Request&) {
        stream.endHead();
        setWaiting(entry, false);
    };
    for (std::size_t left = keep_alive_max_count_; left > 0 && !waker.raised.load(); --left) {
        setWaiting(entry, true);
        if (!stream.waitForRequest(idleTimeoutMs))
            break;
        stream.beginHead();
        bool closedByClient = false;
        const bool answered = process_request(stream, left == 1, closedByClient, headRead);
        if (!answered || closedByClient || connection.closeAfterAnswer)
            break;
    }
    setCurrentConnection(nullptr);
    if (connection.closeAfterAnswer)
        discardUntilClosed(socket, waker);
    {
        std::lock_guard<std::mutex> lock(trackedMutex);
        tracked.erase(entry);
    }
    platform::closeConnection(socket);
}

void closeConnectionAfterAnswer() {
    if (ConnectionFacts* connection = currentConnection())
        connection->closeAfterAnswer = true;
}

}  // namespace veltrix
