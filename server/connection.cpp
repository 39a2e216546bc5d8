#include "connection.h"

#include "connection_facts.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrix {

namespace {

// After a refusal, what the client still sends is read and dropped for a moment
// before the socket closes: closing with unread bytes resets the connection,
// and a reset can destroy the answer before the client has read it.
constexpr auto discardTime = std::chrono::milliseconds(1000);
constexpr std::size_t discardBytesLimit = 2 * 1024 * 1024;

// A request arrives whole within this time, its line and headers within this
// size, or the connection ends: slow or endless requests cannot hold a worker.
constexpr auto requestTime = std::chrono::seconds(10);
constexpr std::size_t requestHeadBytes = 64 * 1024;

// Descriptors kept free for state saves and calls to the website.
constexpr std::size_t reservedDescriptors = 64;

// Refused connections drained at once; beyond this a refused connection is
// closed as soon as its answer is out.
constexpr std::size_t maximumLingering = 1024;
// While refused connections drain, one that has just been refused waits at
// most this long for the drain to take it up.
constexpr int lingeringPickUpMs = 100;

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

// Whether a header line (without its line end) names `name`.
bool isHeaderLine(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' && equalsIgnoringCase(line.substr(0, name.size()), name);
}

// Prepares a whole request head for the library's parser: drops the Range
// header lines and tells whether a header line holds a control byte.
// Workaround (cpp-httplib 0.11.4): the library parses Range with a regular
// expression before any handler runs and applies the ranges to every answer,
// refusals included; this API serves no ranges.
bool rewriteHead(std::string& head) {
    static constexpr std::string_view lineEnd = "\r\n";
    std::string kept;
    kept.reserve(head.size());
    bool controlBytes = false;
    std::size_t at = 0;
    bool requestLine = true;
    while (at < head.size()) {
        std::size_t end = head.find(lineEnd, at);
        end = end == std::string::npos ? head.size() : end + lineEnd.size();
        const std::string_view line(head.data() + at, end - at);
        const std::string_view content = line.substr(0, line.size() - std::min(line.size(), lineEnd.size()));
        if (!requestLine && hasControlByte(content))
            controlBytes = true;
        if (requestLine || !isHeaderLine(content, "Range"))
            kept.append(line);
        requestLine = false;
        at = end;
    }
    head.swap(kept);
    return controlBytes;
}

enum class HeadRead {
    whole,
    // Beyond the size: the parser reads up to it and refuses the request.
    tooLarge,
    // The client stopped, or the deadline passed: nothing is parsed.
    notArrived,
};

// The socket as the library's parser reads it: buffered, every wait bounded by
// the read or write timeout and ended by the server's waker, and every read of
// a request, head and body, bounded by the request's deadline.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t socket, platform::Waker& serverWaker, int readTimeout, int writeTimeout,
                     const ConnectionFacts& connectionFacts)
        : handle(socket), waker(serverWaker), readTimeoutMs(readTimeout), writeTimeoutMs(writeTimeout),
          facts(connectionFacts) {}

    bool is_readable() const override { return hasDataWithin(readTimeoutMs); }

    bool is_writable() const override {
        return platform::waitForSocket(handle, true, writeTimeoutMs, waker) == platform::SocketWait::ready;
    }

    ssize_t read(char* destination, size_t size) override {
        if (inHead && headBytes >= requestHeadBytes)
            return -1;
        // The parser reads the head a byte at a time: the deadline is looked
        // at only when the buffer is empty and more must come from the client.
        if (start == input.size()) {
            if (inRequest && Clock::now() >= requestDeadline)
                return -1;
            if (!inHead && continuePending) {
                // The client waits for this before it sends the body; it is
                // sent only once the request has been accepted and its body is read.
                continuePending = false;
                static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
                output.append(interim);
                if (!flush())
                    return -1;
            }
            const long received = receive();
            if (received <= 0)
                return received;
        }
        std::size_t count = std::min(size, input.size() - start);
        if (inHead)
            count = std::min(count, requestHeadBytes - headBytes);
        std::memcpy(destination, input.data() + start, count);
        start += count;
        if (inHead)
            headBytes += count;
        return static_cast<ssize_t>(count);
    }

    // A request begins: its head and body must arrive within the deadline and
    // its head within the size. Reads the whole head, however slowly it comes
    // within the deadline, and prepares it for the parser: the parser never
    // reads a head that has not been read and checked here.
    HeadRead beginRequest(bool& controlBytes) {
        inRequest = true;
        inHead = true;
        headBytes = 0;
        requestDeadline = Clock::now() + requestTime;
        std::size_t headEnd;
        while ((headEnd = input.find("\r\n\r\n", start)) == std::string::npos) {
            if (input.size() - start >= requestHeadBytes)
                return HeadRead::tooLarge;
            if (receive() <= 0)
                return HeadRead::notArrived;
        }
        std::string head = input.substr(start, headEnd + 4 - start);
        controlBytes = rewriteHead(head);
        input.replace(start, headEnd + 4 - start, head);
        return HeadRead::whole;
    }
    // The head is parsed; `expectsContinue` when the client waits for a 100
    // Continue before it sends the body.
    void endHead(bool expectsContinue) {
        inHead = false;
        continuePending = expectsContinue;
    }

    // The answer is gathered and leaves in one send once it is complete
    // (flush()); a large body leaves in parts as it grows.
    ssize_t write(const char* data, size_t size) override {
        // The answer has begun: the request is over.
        inRequest = false;
        output.append(data, size);
        if ((output.size() >= outputFlushBytes || facts.streamingAnswer) && !flush())
            return -1;
        return static_cast<ssize_t>(size);
    }

    // Sends what was written, each wait for the client within the write
    // timeout and ended by the stop; false when the client does not take it.
    bool flush() {
        std::size_t sent = 0;
        while (sent < output.size()) {
            const long n = platform::sendWithoutWaiting(handle, output.data() + sent, output.size() - sent);
            if (n == platform::wouldWait) {
                if (!is_writable())
                    break;
                continue;
            }
            if (n < 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        const bool complete = sent == output.size();
        output.clear();
        return complete;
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
        return start < input.size() ||
               platform::waitForSocket(handle, false, timeoutMs, waker) == platform::SocketWait::ready;
    }

    // Appends what the socket has to the input; waits, within the read
    // timeout and the request's deadline, only when nothing is there. The
    // count, 0 at the end of the stream, negative on failure or when the time
    // is up.
    long receive() {
        if (start == input.size()) {
            input.clear();
            start = 0;
        }
        const std::size_t had = input.size();
        input.resize(had + receiveChunk);
        long received = platform::receiveWithoutWaiting(handle, input.data() + had, receiveChunk);
        if (received == platform::wouldWait) {
            // A head may come slowly, as long as it is whole by the deadline.
            const int waitMs = !inRequest ? readTimeoutMs
                               : inHead   ? millisecondsUntil(requestDeadline)
                                          : std::min(readTimeoutMs, millisecondsUntil(requestDeadline));
            received = platform::waitForSocket(handle, false, waitMs, waker) == platform::SocketWait::ready
                           ? platform::receiveWithoutWaiting(handle, input.data() + had, receiveChunk)
                           : -1;
        }
        input.resize(had + static_cast<std::size_t>(std::max(received, 0L)));
        return received == platform::wouldWait ? -1 : received;
    }

    static constexpr std::size_t receiveChunk = 16384;
    static constexpr std::size_t outputFlushBytes = 65536;
    const socket_t handle;
    platform::Waker& waker;
    const int readTimeoutMs;
    const int writeTimeoutMs;
    const ConnectionFacts& facts;
    std::string input;
    std::size_t start = 0;
    std::string output;
    mutable bool peerKnown = false;
    mutable bool localKnown = false;
    mutable std::string peerIp;
    mutable std::string localIp;
    mutable int peerPort = 0;
    mutable int localPort = 0;
    bool inRequest = false;
    bool inHead = false;
    bool continuePending = false;
    std::size_t headBytes = 0;
    Clock::time_point requestDeadline;
};

constexpr char connectionHeader[] = "Connection";
constexpr char expectHeader[] = "Expect";
constexpr char acceptEncodingHeader[] = "Accept-Encoding";

// Removes the Expect header, so that the library never sends a 100 Continue
// of its own before the guard has seen the request; true when the client
// waits for one.
bool takeExpectation(httplib::Request& request) {
    if (!request.has_header(expectHeader))
        return false;
    const bool continues = equalsIgnoringCase(request.get_header_value(expectHeader), "100-continue");
    request.headers.erase(expectHeader);
    return continues;
}

// Connection options are tokens without regard to case; the library knows
// only the exact "close".
bool asksToClose(const httplib::Request& request) {
    const std::string value = request.get_header_value(connectionHeader);
    std::size_t at = 0;
    while (at <= value.size()) {
        std::size_t end = value.find(',', at);
        end = end == std::string::npos ? value.size() : end;
        std::string_view token(value.data() + at, end - at);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
        if (equalsIgnoringCase(token, "close"))
            return true;
        at = end + 1;
    }
    return false;
}

// HTTP/1.0 closes after each answer unless the client asks to keep it; the
// library knows, but says so in the answer only for an explicit close.
bool isHttp10WithoutKeepAlive(const httplib::Request& request) {
    return request.version == "HTTP/1.0" &&
           !equalsIgnoringCase(request.get_header_value(connectionHeader), "keep-alive");
}

}  // namespace

ApiServer::ApiServer() {
    platform::openWaker(waker);
    const std::size_t descriptors = platform::raiseOpenFileLimit();
    connectionLimit = std::min(maximumWorkerThreads,
                               descriptors > 2 * reservedDescriptors ? descriptors - reservedDescriptors : reservedDescriptors);
    const std::size_t spare = descriptors > reservedDescriptors + connectionLimit
                                  ? descriptors - reservedDescriptors - connectionLimit
                                  : 0;
    lingeringLimit = std::min(maximumLingering, spare);
}

ApiServer::~ApiServer() {
    const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET)
        platform::closeConnection(listener);
    platform::closeWaker(waker);
}

void ApiServer::shutdown() {
    platform::raiseWaker(waker);
    {
        std::lock_guard<std::mutex> lock(trackedMutex);
        roomChanged.notify_all();
    }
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
    std::thread drainer(&ApiServer::drainLingering, this);
    serving = true;
    bool listenerFailed = false;
    int pauseMs = 0;
    while (!waker.raised.load()) {
        // Beyond the limit no connection is taken that would use the
        // descriptors kept for saves and the website.
        if (!waitForRoom())
            break;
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
        // The owner is looked up while the client's socket is surely still
        // open: a socket that its process has closed tells nothing.
        // A lookup that could not run says nothing against the client: it gets
        // 503, never the refusal meant for another user.
        const platform::PeerOwner owner = platform::peerOwner(socket);
        if (owner != platform::PeerOwner::ownUser) {
            refuseOtherUser(socket, owner == platform::PeerOwner::unknown ? unknownUserAnswer : otherUserAnswer);
            continue;
        }
        const auto entry = admit(socket);
        pool->enqueue([this, socket, entry] { serveConnection(socket, entry); });
    }
    pool->shutdown();
    {
        std::lock_guard<std::mutex> lock(lingeringMutex);
        lingeringAdded.notify_all();
    }
    drainer.join();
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
            if (it->mayBeDropped() && (oldest == tracked.end() || it->waitingSince < oldest->waitingSince))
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
    if (waiting) {
        entry->waitingSince = Clock::now();
        roomChanged.notify_one();
    }
}

bool ApiServer::waitForRoom() {
    std::unique_lock<std::mutex> lock(trackedMutex);
    roomChanged.wait(lock, [this] {
        return waker.raised.load() || tracked.size() < connectionLimit ||
               std::any_of(tracked.begin(), tracked.end(), [](const Tracked& entry) { return entry.mayBeDropped(); });
    });
    return !waker.raised.load();
}

void ApiServer::serveConnection(socket_t socket, std::list<Tracked>::iterator entry) {
    ConnectionFacts connection;
    ConnectionStream stream(socket, waker, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                            toMilliseconds(write_timeout_sec_, write_timeout_usec_), connection);
    connection.socket = socket;
    connection.fromOwnUser = true;
    connection.answering = [this, entry] { setWaiting(entry, false); };
    setCurrentConnection(&connection);
    const int idleTimeoutMs = toMilliseconds(keep_alive_timeout_sec_, 0);
    // Called once the head is parsed, before the guard, the body and the handler.
    const auto headRead = [&stream, &connection](httplib::Request& request) {
        request.ranges.clear();
        // Workaround (cpp-httplib 0.11.4): it compresses every text or JSON
        // answer whose request accepts br or gzip, without Vary:
        // Accept-Encoding, and with brotli at its slowest setting (milliseconds
        // for a few hundred bytes). Answers here go over loopback uncompressed.
        request.headers.erase(acceptEncodingHeader);
        const bool expectsContinue = takeExpectation(request);
        if (asksToClose(request) || isHttp10WithoutKeepAlive(request)) {
            connection.closeRequested = true;
            request.headers.erase(connectionHeader);
            request.headers.emplace(connectionHeader, "close");
        }
        stream.endHead(expectsContinue);
    };
    for (std::size_t left = keep_alive_max_count_; left > 0 && !waker.raised.load(); --left) {
        setWaiting(entry, true);
        if (!stream.waitForRequest(idleTimeoutMs))
            break;
        connection.controlBytesInHead = false;
        if (stream.beginRequest(connection.controlBytesInHead) == HeadRead::notArrived)
            break;
        connection.streamingAnswer = false;
        bool closedByClient = false;
        const bool answered = process_request(stream, left == 1, closedByClient, headRead) && stream.flush();
        if (!answered || closedByClient || connection.closeRequested || connection.closeAfterAnswer)
            break;
    }
    setCurrentConnection(nullptr);
    {
        std::lock_guard<std::mutex> lock(trackedMutex);
        tracked.erase(entry);
        roomChanged.notify_one();
    }
    if (connection.closeAfterAnswer) {
        platform::stopSending(socket);
        linger(socket);
    } else {
        platform::closeConnection(socket);
    }
}

void ApiServer::refuseOtherUser(socket_t socket, std::string (*answer)(bool preflight)) {
    // Whatever of the request has arrived tells whether it is a preflight; the
    // refusal does not wait for more.
    static constexpr char preflightStart[] = "OPTIONS ";
    char start[sizeof preflightStart - 1] = {};
    const long peeked = platform::receiveWithoutWaiting(socket, start, sizeof start, true);
    const bool preflight = peeked == static_cast<long>(sizeof start) && std::memcmp(start, preflightStart, sizeof start) == 0;
    if (answer != nullptr) {
        const std::string bytes = answer(preflight);
        platform::sendWithoutWaiting(socket, bytes.data(), bytes.size());
    }
    platform::stopSending(socket);
    linger(socket);
}

void ApiServer::linger(socket_t socket) {
    if (lingeringCount.load() >= lingeringLimit || waker.raised.load()) {
        platform::closeConnection(socket);
        return;
    }
    ++lingeringCount;
    std::lock_guard<std::mutex> lock(lingeringMutex);
    newlyLingering.push_back(Lingering{socket, Clock::now() + discardTime});
    lingeringAdded.notify_one();
}

// Closing a socket with unread bytes resets the connection, and a reset can
// destroy the answer before the client has read it: what the client of a
// refused connection still sends is read and dropped, for a bounded time and
// amount, on this one thread.
void ApiServer::drainLingering() {
    std::vector<Lingering> open;
    std::vector<std::uintptr_t> sockets;
    std::array<char, 16384> scratch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(lingeringMutex);
            if (open.empty())
                lingeringAdded.wait(lock, [this] { return !newlyLingering.empty() || waker.raised.load(); });
            open.insert(open.end(), newlyLingering.begin(), newlyLingering.end());
            newlyLingering.clear();
        }
        if (waker.raised.load())
            break;
        auto nearest = open.front().deadline;
        sockets.clear();
        for (const Lingering& entry : open) {
            nearest = std::min(nearest, entry.deadline);
            sockets.push_back(entry.socket);
        }
        const std::unique_ptr<bool[]> ready(new bool[open.size()]());
        const auto wait = platform::waitForAnySocket(sockets.data(), ready.get(), sockets.size(),
                                                     std::min(millisecondsUntil(nearest), lingeringPickUpMs), waker);
        if (wait == platform::SocketWait::woken)
            break;
        const auto now = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < open.size(); ++i) {
            Lingering& entry = open[i];
            bool done = now >= entry.deadline || wait == platform::SocketWait::failed;
            if (!done && ready[i]) {
                const long received = platform::receiveWithoutWaiting(entry.socket, scratch.data(), scratch.size());
                entry.discarded += received > 0 ? static_cast<std::size_t>(received) : 0;
                done = (received <= 0 && received != platform::wouldWait) || entry.discarded >= discardBytesLimit;
            }
            if (done) {
                platform::closeConnection(entry.socket);
                --lingeringCount;
            } else {
                open[kept++] = entry;
            }
        }
        open.resize(kept);
    }
    std::lock_guard<std::mutex> lock(lingeringMutex);
    open.insert(open.end(), newlyLingering.begin(), newlyLingering.end());
    newlyLingering.clear();
    for (const Lingering& entry : open)
        platform::closeConnection(entry.socket);
    lingeringCount = 0;
}

void startAnswering() {
    if (ConnectionFacts* connection = currentConnection(); connection != nullptr && connection->answering)
        connection->answering();
}

void closeConnectionAfterAnswer() {
    if (ConnectionFacts* connection = currentConnection())
        connection->closeAfterAnswer = true;
}

}  // namespace veltrix
