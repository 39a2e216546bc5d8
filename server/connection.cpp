#include "connection.h"

#include "connection_facts.h"
#include "log.h"
#include "platform.h"
#include "text.h"

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace veltrix {

namespace {

using Clock = std::chrono::steady_clock;

// ---- Every limit and timeout of the server. Nothing here is left to a
// library's default.

// A kept-alive connection waits this long for the first byte of its next request.
constexpr auto keepAliveTime = std::chrono::seconds(5);
// Requests answered on one connection; the last answer says it closes.
constexpr std::size_t requestsPerConnection = 100;
// A request arrives whole within this time from its first byte, its line and
// headers within this size, or the connection ends: slow or endless requests
// hold nothing for long.
constexpr auto requestTime = std::chrono::seconds(10);
constexpr std::size_t requestHeadBytes = 64 * 1024;
// Each write of an answer, and of each event of a stream, waits at most this
// long for the client to read.
constexpr auto writeTime = std::chrono::seconds(5);
// After a refusal, what the client still sends is read and dropped for a
// moment before the socket closes: closing with unread bytes resets the
// connection, and a reset can destroy the answer before the client has read it.
constexpr auto discardTime = std::chrono::milliseconds(1000);
constexpr std::size_t discardBytesLimit = 2 * 1024 * 1024;
// Open connections of the service's own user, when the descriptors allow. At
// the limit the one that has waited longest for its request is dropped.
constexpr std::size_t wantedConnections = 4096;
// Refused connections draining at once; beyond this one closes as soon as its
// answer is out.
constexpr std::size_t wantedLingering = 1024;
// Descriptors kept free for state saves and calls to the website.
constexpr std::size_t reservedDescriptors = 64;
// Bytes of a stream that its client has not read yet; a client that falls
// further behind loses its stream (it reconnects and gets the state anew).
constexpr std::size_t streamBacklogBytes = 64 * 1024;
// Streams given their next parts in one turn of the loop after a change;
// the rest wait behind what the sockets have meanwhile.
constexpr std::size_t streamsPerTurn = 32;
// Connections taken from the listen queue at each wake of the loop: a burst
// (or another user's flood) is taken in few rounds, and the loop still turns
// to the open connections in between.
constexpr std::size_t acceptBatch = 64;
// Bytes of another user's request looked at before its refusal: enough to
// tell a preflight, and to leave nothing unread when a plain request is all
// there is, so that the close sends the end of the stream and not a reset.
constexpr std::size_t refusalLook = 4096;
// At a stop, what a stream has queued and its last chunk, and an answer begun,
// get this long to go out, so that a slow reader sees an end rather than a cut;
// then the rest is dropped, so that a client that reads nothing holds up no stop.
// Under a second, which the stop promises for every stream.
constexpr auto stopWriteTime = std::chrono::milliseconds(900);
// Transient accept() failures are retried after a pause that doubles up to this.
constexpr auto longestAcceptPause = std::chrono::milliseconds(1000);
// Bytes asked of the socket at a time: small for heads, larger for bodies and drains.
constexpr std::size_t headChunk = 4096;
constexpr std::size_t bodyChunk = 64 * 1024;

constexpr std::string_view headEnd = "\r\n\r\n";
constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char connectionHeader[] = "Connection";
constexpr char expectHeader[] = "Expect";
constexpr char acceptEncodingHeader[] = "Accept-Encoding";

// Whether a header line (without its line end) names `name`.
bool isHeaderLine(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' && equalsIgnoringCase(line.substr(0, name.size()), name);
}

std::string_view headerValue(std::string_view line, std::string_view name) {
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// Calls `visit` with each line of the head, without its line end; the request
// line first.
template <typename Visit>
void forEachLine(std::string_view head, Visit visit) {
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        const std::size_t next = end == std::string_view::npos ? head.size() : end + 2;
        end = end == std::string_view::npos ? head.size() : end;
        visit(head.substr(at, end - at), head.substr(at, next - at));
        at = next;
    }
}

// Prepares the whole request head at the start of `input` for the library's
// parser: drops the Range header lines (`headSize` follows) and tells whether
// a header line holds a control byte.
// Workaround (cpp-httplib 0.11.4): the library parses Range with a regular
// expression before any handler runs and applies the ranges to every answer,
// refusals included; this API serves no ranges.
bool rewriteHead(std::string& input, std::size_t& headSize) {
    bool controlBytes = false;
    bool ranges = false;
    bool requestLine = true;
    forEachLine(std::string_view(input.data(), headSize), [&](std::string_view content, std::string_view) {
        if (!requestLine) {
            controlBytes = controlBytes || hasControlByte(content);
            ranges = ranges || isHeaderLine(content, "Range");
        }
        requestLine = false;
    });
    if (!ranges)
        return controlBytes;
    std::string kept;
    kept.reserve(headSize);
    requestLine = true;
    forEachLine(std::string_view(input.data(), headSize), [&](std::string_view content, std::string_view line) {
        if (requestLine || !isHeaderLine(content, "Range"))
            kept.append(line);
        requestLine = false;
    });
    input.replace(0, headSize, kept);
    headSize = kept.size();
    return controlBytes;
}

// What the loop reads from a whole head before the library parses it: its
// method, and whether a body may follow that the guard must judge before any
// of it is read.
struct HeadFacts {
    std::string method;
    bool bodyMayFollow = false;
    std::size_t declaredLength = 0;
};

HeadFacts readHeadFacts(std::string_view head) {
    HeadFacts facts;
    std::size_t lengths = 0;
    bool requestLine = true;
    forEachLine(head, [&](std::string_view line, std::string_view) {
        if (requestLine) {
            requestLine = false;
            const std::size_t methodEnd = line.find(' ');
            if (methodEnd == std::string_view::npos)
                return;
            facts.method = std::string(line.substr(0, methodEnd));
            return;
        }
        if (isHeaderLine(line, "Transfer-Encoding"))
            facts.bodyMayFollow = true;
        if (isHeaderLine(line, "Content-Length")) {
            ++lengths;
            const std::string_view value = headerValue(line, "Content-Length");
            std::size_t length = 0;
            bool digits = !value.empty() && value.size() <= 18;
            for (const char c : value) {
                digits = digits && c >= '0' && c <= '9';
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            facts.declaredLength = digits ? length : 0;
            facts.bodyMayFollow = facts.bodyMayFollow || !digits || length > 0;
        }
    });
    // The library reads a body of these methods without a length; the guard refuses it.
    const std::string& m = facts.method;
    if (lengths == 0 && (m == "POST" || m == "PUT" || m == "PATCH" || m == "PRI"))
        facts.bodyMayFollow = true;
    facts.bodyMayFollow = facts.bodyMayFollow || lengths > 1;
    return facts;
}

// Removes the Expect header, so that the library never sends a 100 Continue
// of its own; true when the client waits for one.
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

struct Endpoints {
    std::string peerIp;
    int peerPort = 0;
    std::string localIp;
    int localPort = 0;
};

// A request that has arrived whole, as the library's parser reads it, and its
// answer gathered for the loop to send.
class BufferedStream final : public httplib::Stream {
public:
    BufferedStream(const std::string& requestBytes, const Endpoints& endpoints, std::uintptr_t socketHandle)
        : request(requestBytes), ends(endpoints), handle(socketHandle) {}

    bool is_readable() const override { return at < request.size(); }
    bool is_writable() const override { return true; }

    ssize_t read(char* destination, size_t size) override {
        const std::size_t count = std::min(size, request.size() - at);
        // The library's line reader asks for one byte at a time.
        if (count == 1)
            *destination = request[at];
        else
            std::memcpy(destination, request.data() + at, count);
        at += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* data, size_t size) override {
        output.append(data, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = ends.peerIp;
        port = ends.peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = ends.localIp;
        port = ends.localPort;
    }
    socket_t socket() const override { return static_cast<socket_t>(handle); }

    std::string output;

private:
    const std::string& request;
    std::size_t at = 0;
    const Endpoints& ends;
    const std::uintptr_t handle;
};

}  // namespace

// ---- A connection's life, one phase at a time. Every transition goes through
// ServerLoop::enter.
//
// admitting    the owner is looked up; another user's connection gets its 403 at
//              once and closes, before it becomes a connection of the loop
// readingHead  waiting (keep-alive time) for the next request, then reading its
//              head (request time); the guard judges a head that announces a body
// readingBody  reading the declared length, still within the request time
// answering    the library parses and routes the whole request, on the loop or
//              on a worker; then its answer is written (write time)
// streaming    the loop asks the answer's stream source for its parts when
//              woken (by a change of what it follows) or when it asked to be,
//              sends them, and watches for the client hanging up
// lingering    after a refusal: the answer is out, the sending side shut, and
//              what the client still sends is dropped (discard time and bytes)
// closing      final; a socket a worker still writes to is shut down, and closed
//              when the worker returns
enum class Phase { admitting, readingHead, readingBody, answering, streaming, lingering, closing };

// What happens once an answer is written.
enum class AfterAnswer { nextRequest, drain, close };

// Lets other threads post to the loop while it runs, and nothing after: a
// stream's waker may outlive the loop (the record's publisher holds it).
struct Connection;

struct LoopDoor {
    // Guards `loop` and the streams woken: wakers post through it from any
    // thread; serve() clears `loop` once the loop has stopped running.
    std::mutex mutex;
    ServerLoop* loop = nullptr;
    // Streams to ask for their next parts, in the order they were woken, and
    // whether the loop has been asked to take them. A stream is queued once
    // however often it is woken before its turn (its mark says so).
    struct WokenStream {
        std::weak_ptr<Connection> connection;
        std::shared_ptr<bool> queued;
    };
    std::deque<WokenStream> wokenStreams;
    bool wakePosted = false;
};

struct Connection {
    explicit Connection(asio::ip::tcp::socket accepted)
        : socket(std::move(accepted)), timer(socket.get_executor()) {}

    asio::ip::tcp::socket socket;
    // The deadline of the current phase (none: the maximum). The timer is
    // moved only when a deadline comes earlier than it fires: when it fires it
    // looks at the deadline then, so that a request costs no timer calls.
    Clock::time_point deadline = Clock::time_point::max();
    asio::steady_timer timer;
    Clock::time_point timerAt = Clock::time_point::max();
    Phase phase = Phase::admitting;
    std::list<std::shared_ptr<Connection>>::iterator entry;
    // Counts against the connection limit (the owner's connections, not yet lingering).
    bool holdsPlace = false;
    bool countsAsLingering = false;
    Clock::time_point waitingSince = Clock::now();
    bool requestBegun = false;
    bool reading = false;
    bool writing = false;
    bool workerBusy = false;
    std::string input;
    // What a read receives before it is appended to `input`; kept between
    // reads, never filled with anything but the socket's bytes.
    std::unique_ptr<char[]> readBuffer;
    std::size_t readBufferSize = 0;
    std::size_t headSize = 0;
    std::size_t bodySize = 0;
    bool headTooLarge = false;
    bool controlBytesInHead = false;
    bool expectsContinue = false;
    std::string method;
    std::size_t requestsLeft = requestsPerConnection;
    std::size_t discarded = 0;
    Endpoints endpoints;
    std::deque<std::string> outgoing;
    // Bytes of outgoing.front() already written.
    std::size_t frontSent = 0;
    AfterAnswer afterAnswer = AfterAnswer::close;
    std::shared_ptr<StreamSource> stream;
    bool chunkedStream = false;
    bool streamEnding = false;
    // When the stream source asked to be asked again; made for streams only.
    std::unique_ptr<asio::steady_timer> streamTimer;
    // When the source asked to be asked again, and when the timer fires: the
    // timer moves only when the source asks earlier, so that an event costs
    // no timer calls.
    Clock::time_point streamAskAt = Clock::time_point::max();
    Clock::time_point streamTimerAt = Clock::time_point::max();
};

using ConnectionPtr = std::shared_ptr<Connection>;

// What the library made of one request.
struct Answered {
    bool written = false;
    bool closedByClient = false;
    ConnectionFacts facts;
    std::string output;
};

struct ServerLoop {
    ServerLoop(ApiServer& owner, socket_t listener);

    void start();
    void stop();
    void finishAtStop(const ConnectionPtr& c);
    void endStop();

    void enter(const ConnectionPtr& c, Phase next);

    void accept();
    void accepted(const asio::error_code& error, asio::ip::tcp::socket socket);
    void acceptWaiting();
    void admit(asio::ip::tcp::socket socket);
    void refuseOtherUser(asio::ip::tcp::socket& socket);
    void refuseUnknownUser(const ConnectionPtr& c);
    bool hasRoom() const;
    bool dropLongestWaiting();
    void resumeAcceptingIfRoom();

    void read(const ConnectionPtr& c, std::size_t chunk);
    void received(const ConnectionPtr& c, std::size_t count);
    void takeHead(const ConnectionPtr& c);
    void takeBody(const ConnectionPtr& c);
    void judgeHead(const ConnectionPtr& c);
    void dispatch(const ConnectionPtr& c);
    Answered runRequest(const std::string& request, const ConnectionFacts& facts, const Endpoints& endpoints,
                        std::uintptr_t socket, bool lastRequest);
    void answered(const ConnectionPtr& c, Answered answer);
    bool startStream(const ConnectionPtr& c, const std::shared_ptr<StreamSource>& source, bool chunked);
    void pump(const ConnectionPtr& c);
    void pumpWokenStreams();
    void armStreamTimer(const ConnectionPtr& c, Clock::time_point at);
    std::function<void()> streamWaker(const ConnectionPtr& c);
    void flush(const ConnectionPtr& c);
    void sent(const ConnectionPtr& c);

    void arm(const ConnectionPtr& c, Clock::duration time);
    void disarm(const ConnectionPtr& c);
    void setTimer(const ConnectionPtr& c, Clock::time_point at);
    void closeSocket(const ConnectionPtr& c);
    void settleTimers();

    ApiServer& server;
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer acceptPauseTimer{io};
    asio::steady_timer settlingTimer{io};
    asio::steady_timer stopTimer{io};
    Clock::duration acceptPause{};
    bool acceptPaused = false;
    bool stopping = false;
    bool listenerFailed = false;
    // Another user's answers, made once: a refusal costs no work of its own.
    std::string otherUserAnswer;
    std::string otherUserPreflightAnswer;
    std::size_t connectionLimit = 0;
    std::size_t lingeringLimit = 0;
    std::size_t placesTaken = 0;
    std::size_t lingering = 0;
    // Every open connection; only the loop's thread touches it.
    std::list<ConnectionPtr> open;
    // open.size(), for workers that ask whether a stream has room.
    std::atomic<std::size_t> openCount{0};
    std::shared_ptr<LoopDoor> door = std::make_shared<LoopDoor>();
    // Last: destroyed first, so that no worker outlives the loop it posts to.
    std::unique_ptr<httplib::TaskQueue> workers;
};

ServerLoop::ServerLoop(ApiServer& owner, socket_t listener) : server(owner) {
    asio::error_code error;
    acceptor.assign(asio::ip::tcp::v4(), listener, error);
    listenerFailed = static_cast<bool>(error);
    // The limits follow from the descriptors the system gives, not from threads.
    const std::size_t descriptors = platform::raiseOpenFileLimit();
    const std::size_t usable = descriptors > reservedDescriptors ? descriptors - reservedDescriptors : 1;
    if (usable >= wantedConnections + wantedLingering) {
        connectionLimit = wantedConnections;
        lingeringLimit = wantedLingering;
    } else {
        connectionLimit = std::max<std::size_t>(1, usable * 4 / 5);
        lingeringLimit = usable - std::min(usable, connectionLimit);
        logLine("Veltrix Service keeps at most " + std::to_string(connectionLimit) +
                " connections open: the system allows " + std::to_string(descriptors) + " open files.");
    }
    workers.reset(server.new_task_queue ? server.new_task_queue() : new httplib::ThreadPool(8));
    if (server.otherUserAnswer != nullptr) {
        otherUserAnswer = server.otherUserAnswer(false);
        otherUserPreflightAnswer = server.otherUserAnswer(true);
    }
    // The batches after each accept take what waits without blocking. A
    // connection aborted before it was taken is reported, not waited out:
    // Asio 1.22 otherwise polls the listener again, without a time limit, in
    // a synchronous accept, which would hold the loop until the next client.
    asio::error_code ignored;
    acceptor.non_blocking(true, ignored);
    acceptor.set_option(asio::socket_base::enable_connection_aborted(true), ignored);
}

void ServerLoop::start() {
    if (listenerFailed)
        return;
    accept();
}

void ServerLoop::stop() {
    if (stopping)
        return;
    stopping = true;
    // The acceptor closes the listener; the server must not close it again.
    server.svr_sock_ = INVALID_SOCKET;
    asio::error_code ignored;
    acceptor.close(ignored);
    acceptPauseTimer.cancel();
    const std::list<ConnectionPtr> all = open;
    for (const ConnectionPtr& c : all)
        finishAtStop(c);
    // The loop ends as the last of them closes, or at the bound.
    if (open.empty()) {
        io.stop();
        return;
    }
    stopTimer.expires_after(stopWriteTime);
    stopTimer.async_wait([this](const asio::error_code& error) {
        if (!error)
            endStop();
    });
}

// What has begun ends whole: a stream writes what it has queued and its end,
// and an answer that a worker is making or that is being written goes out;
// then the connection closes. A connection that waits for a request, or reads
// one, closes now.
void ServerLoop::finishAtStop(const ConnectionPtr& c) {
    if (c->phase == Phase::streaming) {
        // Its source may not have said `end` yet (nothing woke it): this asks
        // once more, and the stop ends it whatever the answer.
        pump(c);
    } else if (c->phase == Phase::answering && (c->writing || c->workerBusy)) {
        c->afterAnswer = AfterAnswer::close;
    } else {
        enter(c, Phase::closing);
    }
}

// The stop's bound: what is still queued is dropped.
void ServerLoop::endStop() {
    const std::list<ConnectionPtr> left = open;
    for (const ConnectionPtr& c : left)
        enter(c, Phase::closing);
    io.stop();
}

// ---- Transitions: the one place where a connection changes phase and gets
// the deadline of its new phase.
void ServerLoop::enter(const ConnectionPtr& c, Phase next) {
    if (c->phase == Phase::closing)
        return;
    c->phase = next;
    switch (next) {
        case Phase::admitting:
            break;
        case Phase::readingHead:
            c->waitingSince = Clock::now();
            c->requestBegun = false;
            c->headSize = c->bodySize = 0;
            if (c->input.empty()) {
                // An idle connection keeps no request text; its read buffer
                // is the pending read's.
                std::string().swap(c->input);
                arm(c, keepAliveTime);
            }
            resumeAcceptingIfRoom();
            takeHead(c);
            break;
        case Phase::readingBody:
            // The request time that began with the head still runs.
            if (c->expectsContinue && c->input.size() < c->headSize + c->bodySize) {
                // The client waits for this before it sends the body; it goes
                // out only once the guard has let the request through. The
                // answer waits for it (`writing`).
                c->writing = true;
                asio::async_write(c->socket, asio::buffer(continueAnswer),
                                  [this, c](const asio::error_code& error, std::size_t) {
                                      c->writing = false;
                                      if (c->phase == Phase::closing)
                                          return;
                                      if (error)
                                          enter(c, Phase::closing);
                                      else if (c->phase != Phase::readingBody && !c->workerBusy)
                                          flush(c);
                                  });
            }
            takeBody(c);
            break;
        case Phase::answering:
            disarm(c);
            break;
        case Phase::streaming:
            disarm(c);
            c->streamTimer = std::make_unique<asio::steady_timer>(io);
            // A stream reads nothing: bytes or the end from the client end it.
            read(c, headChunk);
            break;
        case Phase::lingering: {
            if (c->holdsPlace) {
                c->holdsPlace = false;
                --placesTaken;
            }
            asio::error_code ignored;
            if (lingering >= lingeringLimit || stopping) {
                enter(c, Phase::closing);
                return;
            }
            ++lingering;
            c->countsAsLingering = true;
            c->input.clear();
            c->socket.shutdown(asio::socket_base::shutdown_send, ignored);
            arm(c, discardTime);
            read(c, bodyChunk);
            break;
        }
        case Phase::closing:
            disarm(c);
            c->timer.cancel();
            if (c->holdsPlace) {
                c->holdsPlace = false;
                --placesTaken;
            }
            if (c->countsAsLingering) {
                c->countsAsLingering = false;
                --lingering;
            }
            if (c->streamTimer)
                c->streamTimer->cancel();
            if (c->stream) {
                const auto source = std::move(c->stream);
                source->ended();
            }
            if (c->workerBusy) {
                // The worker still holds the socket: shut down, it sees the
                // end at once; it closes once the worker has returned.
                asio::error_code ignored;
                c->socket.shutdown(asio::socket_base::shutdown_both, ignored);
            } else {
                closeSocket(c);
            }
            open.erase(c->entry);
            --openCount;
            if (open.empty())
                settleTimers();
            if (open.empty() && stopping)
                io.stop();
            resumeAcceptingIfRoom();
            break;
    }
}

// Workaround (Asio 1.22.1): a cancelled timer leaves the reactor's timer
// descriptor set for its moment, and the loop would wake then for nothing.
// Scheduling a timer sets the descriptor anew from the timers left, so that
// a loop with no connection sleeps.
void ServerLoop::settleTimers() {
    settlingTimer.expires_after(std::chrono::hours(1));
    settlingTimer.async_wait([](const asio::error_code&) {});
    settlingTimer.cancel();
}

void ServerLoop::arm(const ConnectionPtr& c, Clock::duration time) {
    c->deadline = Clock::now() + time;
    if (c->deadline < c->timerAt)
        setTimer(c, c->deadline);
}

void ServerLoop::disarm(const ConnectionPtr& c) {
    c->deadline = Clock::time_point::max();
}

void ServerLoop::setTimer(const ConnectionPtr& c, Clock::time_point at) {
    c->timerAt = at;
    c->timer.expires_at(at);
    c->timer.async_wait([this, c, at](const asio::error_code& error) {
        if (error || c->timerAt != at || c->phase == Phase::closing)
            return;
        c->timerAt = Clock::time_point::max();
        if (Clock::now() >= c->deadline)
            enter(c, Phase::closing);
        else if (c->deadline != Clock::time_point::max())
            setTimer(c, c->deadline);
    });
}

void ServerLoop::closeSocket(const ConnectionPtr& c) {
    asio::error_code ignored;
    c->socket.close(ignored);
}

// ---- Admission.

void ServerLoop::accept() {
    if (stopping || acceptPaused || listenerFailed)
        return;
    acceptor.async_accept(
        [this](const asio::error_code& error, asio::ip::tcp::socket socket) { accepted(error, std::move(socket)); });
}

// A failure of the listener itself ends serving; any other (no descriptors,
// no memory, a connection aborted before it was taken) is waited out.
static bool isListenerFailure(const asio::error_code& error) {
    return error == asio::error::bad_descriptor || error == asio::error::not_socket ||
           error == asio::error::invalid_argument || error == asio::error::operation_not_supported;
}

void ServerLoop::accepted(const asio::error_code& error, asio::ip::tcp::socket socket) {
    if (stopping || error == asio::error::operation_aborted)
        return;
    if (error) {
        if (isListenerFailure(error)) {
            listenerFailed = true;
            stop();
            return;
        }
        acceptPause = std::min<Clock::duration>(std::max<Clock::duration>(std::chrono::milliseconds(1), acceptPause * 2),
                                                longestAcceptPause);
        acceptPauseTimer.expires_after(acceptPause);
        acceptPauseTimer.async_wait([this](const asio::error_code& waitError) {
            if (!waitError)
                accept();
        });
        return;
    }
    acceptPause = Clock::duration::zero();
    admit(std::move(socket));
    acceptWaiting();
    if (hasRoom())
        accept();
    else
        acceptPaused = true;
}

// Takes what else waits in the listen queue, up to a batch, without a round
// through the reactor for each.
void ServerLoop::acceptWaiting() {
    for (std::size_t taken = 1; taken < acceptBatch && !stopping && hasRoom(); ++taken) {
        asio::error_code error;
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket, error);
        // Nothing more waits, or a failure that the next asynchronous accept meets again.
        if (error)
            return;
        admit(std::move(socket));
    }
}

void ServerLoop::admit(asio::ip::tcp::socket socket) {
    // The owner is looked up as the connection is accepted, while the
    // client's socket is surely still open: a socket that its process has
    // closed tells nothing.
    const platform::PeerOwner owner = platform::peerOwner(static_cast<std::uintptr_t>(socket.native_handle()));
    if (owner == platform::PeerOwner::otherUser) {
        refuseOtherUser(socket);
        return;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    open.push_back(c);
    ++openCount;
    c->entry = std::prev(open.end());
    asio::error_code ignored;
    // An answer leaves in one write, but the events of a stream follow one
    // another; without this each would wait for the client's delayed acknowledgement.
    c->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Answers are written at once only where a full socket cannot hold up the loop.
    asio::error_code blocking;
    c->socket.non_blocking(true, blocking);
    if (blocking) {
        enter(c, Phase::closing);
        return;
    }
    // A lookup that could not run says nothing against the client: it gets
    // 503, never the refusal meant for another user.
    if (owner == platform::PeerOwner::unknown) {
        refuseUnknownUser(c);
        return;
    }
    if (placesTaken >= connectionLimit && !dropLongestWaiting()) {
        enter(c, Phase::closing);
        return;
    }
    c->holdsPlace = true;
    ++placesTaken;
    const auto peer = c->socket.remote_endpoint(ignored);
    const auto local = c->socket.local_endpoint(ignored);
    c->endpoints = Endpoints{peer.address().to_string(), peer.port(), local.address().to_string(),
                             local.port()};
    enter(c, Phase::readingHead);
}

// Whether what has arrived of a request is a preflight's start.
static bool startsPreflight(std::string_view start) {
    static constexpr std::string_view preflightStart = "OPTIONS ";
    return start.substr(0, preflightStart.size()) == preflightStart;
}

// Another user's connection never becomes a connection of the loop: what
// has arrived is read once, the refusal made at start is written once, and
// the socket closes. No place, no timer, no drain: whatever the flood, a
// refusal costs a read, a write and a close. What the client sends after
// the read resets the connection; the answer is in its buffer before that.
// A request not yet arrived is no preflight: its refusal has the document.
void ServerLoop::refuseOtherUser(asio::ip::tcp::socket& socket) {
    asio::error_code error;
    socket.non_blocking(true, error);
    char start[refusalLook];
    const std::size_t received = error ? 0 : socket.receive(asio::buffer(start), 0, error);
    const bool preflight = startsPreflight(std::string_view(start, received));
    const std::string& answer = preflight ? otherUserPreflightAnswer : otherUserAnswer;
    if (!answer.empty())
        socket.send(asio::buffer(answer), 0, error);
    socket.shutdown(asio::socket_base::shutdown_send, error);
    socket.close(error);
}

// A connection whose owner could not be looked up may be the owner's: its
// 503 is sent like any refusal of a request, and what the client still sends
// is drained so that the answer reaches it.
void ServerLoop::refuseUnknownUser(const ConnectionPtr& c) {
    // The first bytes of the request tell whether it is a preflight: they are
    // waited for within the keep-alive time, and the refusal waits for no more.
    enter(c, Phase::answering);
    arm(c, keepAliveTime);
    c->socket.async_wait(asio::socket_base::wait_read, [this, c](const asio::error_code& waitError) {
        if (c->phase == Phase::closing)
            return;
        if (waitError) {
            enter(c, Phase::closing);
            return;
        }
        disarm(c);
        char start[8] = {};
        asio::error_code error;
        const std::size_t peeked = c->socket.receive(asio::buffer(start), asio::socket_base::message_peek, error);
        const bool preflight = !error && startsPreflight(std::string_view(start, peeked));
        if (server.unknownUserAnswer != nullptr)
            c->outgoing.push_back(server.unknownUserAnswer(preflight));
        c->afterAnswer = AfterAnswer::drain;
        flush(c);
    });
}

bool ServerLoop::hasRoom() const {
    if (placesTaken < connectionLimit)
        return true;
    return std::any_of(open.begin(), open.end(), [](const ConnectionPtr& c) {
        return c->holdsPlace && (c->phase == Phase::readingHead || c->phase == Phase::readingBody);
    });
}

bool ServerLoop::dropLongestWaiting() {
    ConnectionPtr oldest;
    for (const ConnectionPtr& c : open)
        if (c->holdsPlace && (c->phase == Phase::readingHead || c->phase == Phase::readingBody) &&
            (!oldest || c->waitingSince < oldest->waitingSince))
            oldest = c;
    if (!oldest)
        return false;
    enter(oldest, Phase::closing);
    return true;
}

void ServerLoop::resumeAcceptingIfRoom() {
    if (acceptPaused && !stopping && hasRoom()) {
        acceptPaused = false;
        accept();
    }
}

// ---- Reading.

void ServerLoop::read(const ConnectionPtr& c, std::size_t chunk) {
    if (c->reading)
        return;
    c->reading = true;
    // A body's larger buffer is not kept through the keep-alive waits after it.
    if (c->readBufferSize < chunk || (chunk == headChunk && c->readBufferSize > headChunk)) {
        c->readBuffer.reset(new char[chunk]);
        c->readBufferSize = chunk;
    }
    c->socket.async_read_some(asio::buffer(c->readBuffer.get(), chunk),
                              [this, c](const asio::error_code& error, std::size_t count) {
                                  c->reading = false;
                                  if (!error)
                                      c->input.append(c->readBuffer.get(), count);
                                  if (c->phase == Phase::closing)
                                      return;
                                  // The end of the stream, or a failure.
                                  if (error) {
                                      enter(c, Phase::closing);
                                      return;
                                  }
                                  received(c, count);
                              });
}

void ServerLoop::received(const ConnectionPtr& c, std::size_t count) {
    switch (c->phase) {
        case Phase::readingHead:
            takeHead(c);
            break;
        case Phase::readingBody:
            takeBody(c);
            break;
        case Phase::lingering:
            c->discarded += count;
            c->input.clear();
            if (c->discarded >= discardBytesLimit)
                enter(c, Phase::closing);
            else
                read(c, bodyChunk);
            break;
        case Phase::streaming:
            // The client sent what a stream does not read.
            enter(c, Phase::closing);
            break;
        case Phase::admitting:
        case Phase::answering:
        case Phase::closing:
            break;
    }
}

void ServerLoop::takeHead(const ConnectionPtr& c) {
    if (!c->requestBegun && !c->input.empty()) {
        // The request's first byte: from now on the request time runs.
        c->requestBegun = true;
        arm(c, requestTime);
    }
    const std::size_t end = c->input.find(headEnd);
    if (end == std::string::npos || end + headEnd.size() > requestHeadBytes) {
        if (c->input.size() < requestHeadBytes) {
            read(c, headChunk);
            return;
        }
        // The library sees as much as the limit allows and answers 400, or
        // nothing when even the request line does not fit.
        c->headTooLarge = true;
        c->input.resize(requestHeadBytes);
        c->headSize = requestHeadBytes;
        c->bodySize = 0;
        enter(c, Phase::answering);
        dispatch(c);
        return;
    }
    c->headSize = end + headEnd.size();
    c->controlBytesInHead = rewriteHead(c->input, c->headSize);
    const HeadFacts facts = readHeadFacts(std::string_view(c->input.data(), c->headSize));
    c->method = facts.method;
    c->expectsContinue = false;
    if (!facts.bodyMayFollow) {
        c->bodySize = 0;
        enter(c, Phase::answering);
        dispatch(c);
        return;
    }
    judgeHead(c);
    if (c->phase == Phase::readingHead) {
        c->bodySize = facts.declaredLength;
        enter(c, Phase::readingBody);
    }
}

// Runs the guard alone over a head that announces a body: a refusal is the
// answer, and no byte of the body is read.
void ServerLoop::judgeHead(const ConnectionPtr& c) {
    ConnectionFacts facts;
    facts.socket = static_cast<std::uintptr_t>(c->socket.native_handle());
    facts.fromOwnUser = true;
    facts.controlBytesInHead = c->controlBytesInHead;
    facts.checkingHead = true;
    facts.onLoop = true;
    const std::string head = c->input.substr(0, c->headSize);
    Answered verdict = runRequest(head, facts, c->endpoints, facts.socket, false);
    if (verdict.facts.guardPassed) {
        c->expectsContinue = verdict.facts.expectsContinue;
        return;
    }
    c->input.erase(0, c->headSize);
    c->headSize = 0;
    enter(c, Phase::answering);
    answered(c, std::move(verdict));
}

void ServerLoop::takeBody(const ConnectionPtr& c) {
    const std::size_t whole = c->headSize + c->bodySize;
    if (c->input.size() >= whole) {
        enter(c, Phase::answering);
        dispatch(c);
        return;
    }
    read(c, std::min(bodyChunk, std::max(headChunk, whole - c->input.size())));
}

// ---- Answering.

void ServerLoop::dispatch(const ConnectionPtr& c) {
    const std::size_t whole = c->headSize + c->bodySize;
    std::string request;
    if (c->input.size() == whole) {
        request.swap(c->input);
    } else {
        request = c->input.substr(0, whole);
        c->input.erase(0, whole);
    }
    const bool lastRequest = --c->requestsLeft == 0 || c->headTooLarge;
    ConnectionFacts facts;
    facts.socket = static_cast<std::uintptr_t>(c->socket.native_handle());
    facts.fromOwnUser = true;
    facts.controlBytesInHead = c->controlBytesInHead;
    facts.onLoop = true;
    Answered onLoop = runRequest(request, facts, c->endpoints, facts.socket, lastRequest);
    if (!onLoop.facts.movedToWorker) {
        answered(c, std::move(onLoop));
        return;
    }
    // Its handler would have to wait: a worker answers it anew.
    facts.onLoop = false;
    c->workerBusy = true;
    facts.wakeStream = streamWaker(c);
    facts.openConnections = &openCount;
    workers->enqueue([this, c, request = std::move(request), facts, endpoints = c->endpoints, lastRequest] {
        Answered answer = runRequest(request, facts, endpoints, facts.socket, lastRequest);
        asio::post(io, [this, c, result = std::move(answer)]() mutable { answered(c, std::move(result)); });
    });
}

// Posts a look at the connection's stream through the door, so that a waker
// called after the loop has ended does nothing.
// One change wakes every stream at once: the woken streams wait in one queue,
// and one post asks the loop to take them.
std::function<void()> ServerLoop::streamWaker(const ConnectionPtr& c) {
    // The mark is guarded by the door's mutex, like the queue.
    return [door = door, weak = std::weak_ptr<Connection>(c), queued = std::make_shared<bool>(false)] {
        std::lock_guard<std::mutex> lock(door->mutex);
        if (door->loop == nullptr || *queued)
            return;
        *queued = true;
        door->wokenStreams.push_back({weak, queued});
        if (door->wakePosted)
            return;
        door->wakePosted = true;
        asio::post(door->loop->io, [loop = door->loop] { loop->pumpWokenStreams(); });
    };
}

// Takes a turn's worth of the woken streams and posts the rest behind what
// the sockets have meanwhile: a change that reaches a thousand streams holds
// up a request for one turn, not for all of them.
void ServerLoop::pumpWokenStreams() {
    std::vector<std::weak_ptr<Connection>> turn;
    {
        std::lock_guard<std::mutex> lock(door->mutex);
        while (turn.size() < streamsPerTurn && !door->wokenStreams.empty()) {
            LoopDoor::WokenStream& woken = door->wokenStreams.front();
            // A wake from now on queues it again: nothing it brings is missed.
            *woken.queued = false;
            turn.push_back(std::move(woken.connection));
            door->wokenStreams.pop_front();
        }
        door->wakePosted = !door->wokenStreams.empty();
        if (door->wakePosted)
            asio::post(io, [this] { pumpWokenStreams(); });
    }
    for (const auto& weak : turn)
        if (const ConnectionPtr connection = weak.lock())
            pump(connection);
}

// Runs on the loop or on a worker; touches no connection.
Answered ServerLoop::runRequest(const std::string& request, const ConnectionFacts& facts, const Endpoints& endpoints,
                                std::uintptr_t socket, bool lastRequest) {
    Answered answer;
    answer.facts = facts;
    BufferedStream stream(request, endpoints, socket);
    setCurrentConnection(&answer.facts);
    answer.written = server.answerRequest(stream, lastRequest, answer.closedByClient);
    setCurrentConnection(nullptr);
    answer.output = std::move(stream.output);
    return answer;
}

void ServerLoop::answered(const ConnectionPtr& c, Answered answer) {
    c->workerBusy = false;
    const auto& source = answer.facts.streamSource;
    if (c->phase == Phase::closing) {
        if (source)
            source->ended();
        closeSocket(c);
        return;
    }
    if (!answer.output.empty())
        c->outgoing.push_back(std::move(answer.output));
    if (source && startStream(c, source, answer.facts.chunkedStream))
        return;
    if (answer.facts.closeAfterAnswer)
        c->afterAnswer = AfterAnswer::drain;
    else if (!answer.written || answer.closedByClient || answer.facts.closeRequested || c->requestsLeft == 0 ||
             c->headTooLarge || stopping)
        c->afterAnswer = AfterAnswer::close;
    else
        c->afterAnswer = AfterAnswer::nextRequest;
    flush(c);
}

// The head is queued; the rest comes from the source. A HEAD request asks
// for no stream; one that begins during a stop ends at once with its last chunk.
bool ServerLoop::startStream(const ConnectionPtr& c, const std::shared_ptr<StreamSource>& source, bool chunked) {
    if (c->method == "HEAD") {
        source->ended();
        return false;
    }
    c->stream = source;
    c->chunkedStream = chunked;
    enter(c, Phase::streaming);
    pump(c);
    return true;
}

static std::string chunkOf(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string size;
    for (std::size_t left = text.size(); left > 0 || size.empty(); left /= 16)
        size.insert(size.begin(), digits[left % 16]);
    return size + "\r\n" + text + "\r\n";
}

constexpr char lastChunk[] = "0\r\n\r\n";

// Asks the stream's source for what it has, queues it and sends it.
void ServerLoop::pump(const ConnectionPtr& c) {
    if (c->phase != Phase::streaming || !c->stream || c->streamEnding)
        return;
    StreamParts parts = c->stream->next();
    if (!parts.text.empty())
        c->outgoing.push_back(c->chunkedStream ? chunkOf(parts.text) : std::move(parts.text));
    std::size_t backlog = 0;
    for (const std::string& part : c->outgoing)
        backlog += part.size();
    if (backlog > streamBacklogBytes) {
        enter(c, Phase::closing);
        return;
    }
    // A stop ends every stream after what its source has given.
    if (parts.end || stopping) {
        c->streamEnding = true;
        if (c->chunkedStream)
            c->outgoing.push_back(lastChunk);
        c->afterAnswer = AfterAnswer::close;
    } else if (parts.askAgainWithin.count() > 0) {
        c->streamAskAt = Clock::now() + parts.askAgainWithin;
        if (c->streamAskAt < c->streamTimerAt)
            armStreamTimer(c, c->streamAskAt);
    } else {
        c->streamAskAt = Clock::time_point::max();
    }
    flush(c);
}

void ServerLoop::armStreamTimer(const ConnectionPtr& c, Clock::time_point at) {
    c->streamTimerAt = at;
    c->streamTimer->expires_at(at);
    c->streamTimer->async_wait([this, c, at](const asio::error_code& error) {
        if (error || c->streamTimerAt != at)
            return;
        c->streamTimerAt = Clock::time_point::max();
        if (Clock::now() >= c->streamAskAt)
            pump(c);
        else if (c->streamAskAt != Clock::time_point::max())
            armStreamTimer(c, c->streamAskAt);
    });
}

void ServerLoop::flush(const ConnectionPtr& c) {
    if (c->writing || c->phase == Phase::closing)
        return;
    // Most answers fit the socket's buffer: written at once, they take no
    // round through the loop (a posted completion costs a poll of its own).
    while (!c->outgoing.empty()) {
        const std::string& part = c->outgoing.front();
        asio::error_code error;
        c->frontSent += c->socket.write_some(asio::buffer(part.data() + c->frontSent, part.size() - c->frontSent), error);
        if (error == asio::error::would_block || error == asio::error::try_again ||
            error == asio::error::interrupted || error == asio::error::no_buffer_space)
            break;
        if (error) {
            enter(c, Phase::closing);
            return;
        }
        if (c->frontSent < part.size())
            break;
        c->outgoing.pop_front();
        c->frontSent = 0;
    }
    if (c->outgoing.empty()) {
        sent(c);
        return;
    }
    // The client reads slowly: the rest goes out as it makes room.
    c->writing = true;
    arm(c, writeTime);
    const std::string& part = c->outgoing.front();
    asio::async_write(c->socket, asio::buffer(part.data() + c->frontSent, part.size() - c->frontSent),
                      [this, c](const asio::error_code& error, std::size_t) {
                          c->writing = false;
                          if (c->phase == Phase::closing)
                              return;
                          if (error) {
                              enter(c, Phase::closing);
                              return;
                          }
                          c->outgoing.pop_front();
                          c->frontSent = 0;
                          flush(c);
                      });
}

// Everything queued is written.
void ServerLoop::sent(const ConnectionPtr& c) {
    disarm(c);
    // A stream waits for its next parts.
    if (c->phase == Phase::streaming && !c->streamEnding)
        return;
    switch (c->afterAnswer) {
        case AfterAnswer::nextRequest:
            if (c->input.empty()) {
                enter(c, Phase::readingHead);
            } else {
                // A pipelined request waits its turn behind the other
                // connections' work, and no chain of them grows the stack.
                asio::post(io, [this, c] { enter(c, Phase::readingHead); });
            }
            break;
        case AfterAnswer::drain:
            enter(c, Phase::lingering);
            break;
        case AfterAnswer::close:
            enter(c, Phase::closing);
            break;
    }
}

// ---- The server.

ApiServer::ApiServer() {
    // The library parses and routes from memory and never waits on a socket;
    // its own settings are the loop's all the same.
    set_keep_alive_max_count(requestsPerConnection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(keepAliveTime).count());
    set_read_timeout(requestTime);
    set_write_timeout(writeTime);
}

ApiServer::~ApiServer() {
    const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET)
        platform::closeConnection(static_cast<std::uintptr_t>(listener));
}

ApiServer& ApiServer::set_pre_routing_handler(HandlerWithResponse handler) {
    guard = std::move(handler);
    httplib::Server::set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const HandlerResponse verdict = guard ? guard(request, response) : HandlerResponse::Unhandled;
        ConnectionFacts* facts = currentConnection();
        if (facts != nullptr && facts->checkingHead) {
            // Only the verdict counts; the library must not read on.
            facts->guardPassed = verdict == HandlerResponse::Unhandled;
            return HandlerResponse::Handled;
        }
        return verdict;
    });
    return *this;
}

bool ApiServer::answerRequest(httplib::Stream& stream, bool lastRequest, bool& closedByClient) {
    // Called once the head is parsed, before the guard, the body and the handler.
    const auto headRead = [](httplib::Request& request) {
        request.ranges.clear();
        // Workaround (cpp-httplib 0.11.4): it compresses every text or JSON
        // answer whose request accepts br or gzip, without Vary:
        // Accept-Encoding, and with brotli at its slowest setting (milliseconds
        // for a few hundred bytes). Answers here go over loopback uncompressed.
        request.headers.erase(acceptEncodingHeader);
        ConnectionFacts* facts = currentConnection();
        facts->expectsContinue = takeExpectation(request);
        if (asksToClose(request) || isHttp10WithoutKeepAlive(request)) {
            facts->closeRequested = true;
            request.headers.erase(connectionHeader);
            request.headers.emplace(connectionHeader, "close");
        }
    };
    return process_request(stream, lastRequest, closedByClient, headRead);
}

void ApiServer::shutdown() {
    stopRequested = true;
    std::lock_guard<std::mutex> lock(loopMutex);
    if (activeLoop != nullptr)
        asio::post(activeLoop->io, [loop = activeLoop] { loop->stop(); });
}

bool ApiServer::serve() {
    if (stopRequested.load())
        return true;
    // The acceptor takes the listener over; svr_sock_ stays set while serving
    // (the library's streams would take an invalid one for a stop).
    const socket_t listener = svr_sock_;
    if (listener == INVALID_SOCKET)
        return false;
    // Connections are accepted as they come, also those that send nothing:
    // another user's are refused at once, the owner's wait within their
    // keep-alive time and the connection limit. Deferred in the kernel
    // (TCP_DEFER_ACCEPT), another user's silent flood filled the queue of
    // half-open connections that the owner's new connections wait in.
    bool failed = false;
    {
        ServerLoop loop(*this, listener);
        {
            std::lock_guard<std::mutex> lock(loopMutex);
            activeLoop = &loop;
        }
        {
            std::lock_guard<std::mutex> lock(loop.door->mutex);
            loop.door->loop = &loop;
        }
        // A stop requested before the loop was known to shutdown() is seen here.
        if (!stopRequested.load() && !loop.listenerFailed) {
            loop.start();
            serving = true;
            loop.io.run();
        }
        {
            std::lock_guard<std::mutex> lock(loopMutex);
            activeLoop = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(loop.door->mutex);
            loop.door->loop = nullptr;
        }
        serving = false;
        // Workers in a handler finish (a stop ends streams and website calls);
        // what they post is dropped with the loop.
        loop.workers->shutdown();
        failed = loop.listenerFailed;
        if (loop.acceptor.is_open())
            svr_sock_ = INVALID_SOCKET;
        for (const ConnectionPtr& c : loop.open)
            loop.closeSocket(c);
        loop.open.clear();
    }
    return !failed;
}

bool answerWithStream(const httplib::Request& request, httplib::Response& response, const char* contentType,
                      std::shared_ptr<StreamSource> source) {
    ConnectionFacts* facts = currentConnection();
    if (facts == nullptr || !facts->wakeStream || facts->openConnections == nullptr)
        return false;
    // A stream holds its descriptor for long: it opens only while the
    // descriptors the system allows now (an administrator may lower the limit
    // under the running service) leave the reserve free.
    if (facts->openConnections->load() + reservedDescriptors >= platform::raiseOpenFileLimit())
        return false;
    facts->streamSource = std::move(source);
    facts->chunkedStream = request.version != "HTTP/1.0";
    // The library writes the head, then asks for the content: there is none
    // yet, and the loop sends the rest.
    const auto headOnly = [](std::size_t, httplib::DataSink&) { return false; };
    if (facts->chunkedStream)
        response.set_chunked_content_provider(contentType, headOnly);
    else
        response.set_content_provider(contentType, headOnly);
    return true;
}

void closeConnectionAfterAnswer() {
    if (ConnectionFacts* connection = currentConnection())
        connection->closeAfterAnswer = true;
}

}  // namespace veltrix
