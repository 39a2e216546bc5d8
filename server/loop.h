// Inside the server: the loop and its sessions, one per connection. Only the
// server's own files include this.
#pragma once

#include "answer_writer.h"
#include "exchange.h"
#include "request_reader.h"
#include "route_table.h"
#include "server.h"
#include "server_limits.h"
#include "stream.h"
#include "worker_pool.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace veltrix {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A place in one of the loop's counts, given back when it ends: a session
// holds one among the connections (or among those whose owner is not known),
// then one among the draining ones.
template <typename Count>
class HeldPlace {
public:
    HeldPlace() = default;
    // Counts a place now.
    static HeldPlace take(Count& count) {
        ++count;
        return HeldPlace(count);
    }
    HeldPlace(HeldPlace&& other) noexcept : counted(other.counted) { other.counted = nullptr; }
    HeldPlace& operator=(HeldPlace&& other) noexcept {
        if (this != &other) {
            release();
            counted = other.counted;
            other.counted = nullptr;
        }
        return *this;
    }
    ~HeldPlace() { release(); }
    void release() {
        if (counted != nullptr)
            --*counted;
        counted = nullptr;
    }
    bool held() const { return counted != nullptr; }

private:
    explicit HeldPlace(Count& count) : counted(&count) {}
    Count* counted = nullptr;
};

using ConnectionPlace = HeldPlace<std::size_t>;

// A connection's life, one phase at a time. Each phase is entered in one
// place (ServerLoop::enter), which sets its one deadline and starts its one
// operation; the phase is all there is to know of what the session is doing.
//
// waitingForRequest  keep-alive time; reads the first bytes of the next request
// readingHead        request time from the first byte; reads until the head
//                    is whole, then the guard judges it (a loopback page's
//                    owner is looked up off the loop, in checkingOwner)
// checkingOwner      request time; an owner-lookup thread looks up whose page
//                    is asking
// sendingContinue    request time; writes the 100 Continue the client waits for
// readingBody        request time; reads the declared length
// answering          no deadline; the route's handler answers the request, on
//                    the loop or on a worker (decided from the head)
// writing            write time for each write; then the next request, a
//                    drain or the end
// streaming          write time while a write is out; the stream's source is
//                    asked for parts when woken or when it asked to be, and a
//                    read watches for the client hanging up
// lingering          drain time and bytes; after a refusal the sending side is
//                    shut, and what the client still sends is dropped
// closed             final
enum class Phase {
    waitingForRequest,
    readingHead,
    checkingOwner,
    sendingContinue,
    readingBody,
    answering,
    writing,
    streaming,
    lingering,
    closed
};

// What follows an answer once it is written.
enum class AfterAnswer { nextRequest, drain, close };

struct Session;
using SessionPtr = std::shared_ptr<Session>;

struct Session {
    Session(asio::ip::tcp::socket accepted, const ServerLimits& limits)
        : socket(std::move(accepted)), timer(socket.get_executor()), reader(limits) {}

    asio::ip::tcp::socket socket;
    Phase phase = Phase::waitingForRequest;
    // The deadline of the current phase (none: the maximum). The timer is
    // moved only when a deadline comes earlier than it fires: when it fires it
    // looks at the deadline then, so that a request costs no timer calls.
    Clock::time_point deadline = Clock::time_point::max();
    asio::steady_timer timer;
    Clock::time_point timerAt = Clock::time_point::max();
    std::list<SessionPtr>::iterator entry;
    ConnectionPlace place;
    ConnectionPlace drainPlace;
    ConnectionPlace unknownOwnerPlace;
    // Set once the session has closed, for the owner-lookup threads: a lookup
    // for a client that has gone is skipped.
    std::atomic<bool> gone{false};
    // The owner could not be looked up as it was accepted: its first request
    // gets the 503, whatever it asks.
    bool ownerUnknown = false;
    Peer peer;
    Clock::time_point waitingSince = Clock::now();
    std::size_t requestsLeft = 0;

    // What has arrived and not yet been read as a request; reads append to
    // it, the reader consumes it from the front.
    boost::beast::flat_buffer input;
    std::size_t drained = 0;

    // The request being read or answered: its deadline, its reading and the
    // guard's verdict on its head.
    Clock::time_point requestDeadline;
    RequestReader reader;
    HeadVerdict verdict;
    // The whole request once its body has arrived, as its handler gets it.
    Request request;
    const Route* route = nullptr;

    // Written in order; bytes of the first already written, and whether an
    // asynchronous write of it is out (the socket was full).
    std::deque<std::string> outgoing;
    std::size_t frontSent = 0;
    bool writeOut = false;
    AfterAnswer afterAnswer = AfterAnswer::close;

    OpenStream stream;
    bool chunkedStream = false;
    std::unique_ptr<asio::steady_timer> streamTimer;
    // When the source asked to be asked again, and when the timer fires: the
    // timer moves only when the source asks earlier, so that an event costs
    // no timer calls.
    Clock::time_point streamAskAt = Clock::time_point::max();
    Clock::time_point streamTimerAt = Clock::time_point::max();
};

// The loop's context and its listening socket, from bind() on.
struct Listener {
    asio::io_context io{1};
    asio::ip::tcp::acceptor acceptor{io};
};

// Lets other threads post to the loop while it runs, and nothing after: a
// stream's waker may outlive the loop (the record's publisher holds it).
struct LoopDoor {
    // Guards `loop` and the streams woken: wakers post through it from any
    // thread; serve() clears `loop` once the loop has stopped running.
    std::mutex mutex;
    ServerLoop* loop = nullptr;
    // Streams to ask for their next parts, in the order they were woken, and
    // whether the loop has been asked to take them. A stream is queued once
    // however often it is woken before its turn (its mark says so).
    struct WokenStream {
        std::weak_ptr<Session> session;
        std::shared_ptr<bool> queued;
    };
    std::deque<WokenStream> wokenStreams;
    bool wakePosted = false;
};

struct ServerLoop {
    explicit ServerLoop(ApiServer& owner);

    // The server: start, stop.
    void start();
    void stop();
    void finishAtStop(const SessionPtr& s);
    void endStop();

    // The acceptor: admission, owner lookup, the connection limit.
    void accept();
    void accepted(const ErrorCode& error, asio::ip::tcp::socket socket);
    void acceptWaiting();
    void admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer);
    void refuseOtherUser(asio::ip::tcp::socket& socket);
    static bool startsPreflight(std::string_view start);
    bool hasRoom() const;
    bool dropLongestWaiting();
    void resumeAcceptingIfRoom();

    // The session.
    void enter(const SessionPtr& s, Phase next);
    void read(const SessionPtr& s, std::size_t chunk);
    void received(const SessionPtr& s, std::size_t count);
    void takeHead(const SessionPtr& s);
    void judgeHead(const SessionPtr& s);
    void checkOwner(const SessionPtr& s);
    void headPassed(const SessionPtr& s);
    void takeBody(const SessionPtr& s);
    void answerUnknownOwner(const SessionPtr& s);
    void refuse(const SessionPtr& s, const Answer& answer);
    void refuse(const SessionPtr& s, std::string bytes);
    void dispatch(const SessionPtr& s);
    void runOnWorker(const SessionPtr& s);
    void answered(const SessionPtr& s, Answer answer);
    void queue(const SessionPtr& s, std::string part);
    void flush(const SessionPtr& s);
    void sent(const SessionPtr& s);
    void arm(const SessionPtr& s, Clock::time_point deadline);
    void setTimer(const SessionPtr& s, Clock::time_point at);
    void settleTimers();

    // The stream.
    void startStream(const SessionPtr& s, OpenStream stream);
    void pump(const SessionPtr& s);
    void pumpWokenStreams();
    void armStreamTimer(const SessionPtr& s, Clock::time_point at);
    std::function<void()> streamWaker(const SessionPtr& s);

    ApiServer& server;
    const ServerLimits& limits;
    asio::io_context& io;
    asio::ip::tcp::acceptor& acceptor;
    // Writes every answer of the loop's connections.
    AnswerWriter writer;
    // The peer of the connection the asynchronous accept takes.
    asio::ip::tcp::endpoint acceptedPeer;
    asio::steady_timer acceptPauseTimer{io};
    asio::steady_timer settlingTimer{io};
    asio::steady_timer stopTimer{io};
    Clock::duration acceptPause{};
    bool acceptPaused = false;
    bool stopping = false;
    bool listenerFailed = false;
    // Cleared at the stop: owner lookups still queued are skipped, so that the
    // stop waits for none of them.
    std::atomic<bool> lookupsWanted{true};
    // Answers made once: another user's refusals cost no work of their own.
    std::string otherUserAnswer;
    std::string otherUserPreflightAnswer;
    std::string unknownUserAnswer;
    std::string unknownUserPreflightAnswer;
    std::string continueAnswer;
    std::size_t connectionLimit = 0;
    std::size_t drainLimit = 0;
    std::size_t placesTaken = 0;
    std::size_t draining = 0;
    std::size_t unknownOwners = 0;
    // Every open session; only the loop's thread touches it.
    std::list<SessionPtr> open;
    // open.size(), for workers that ask whether a stream has room.
    std::atomic<std::size_t> openCount{0};
    StreamRoom streamRoom;
    std::shared_ptr<LoopDoor> door = std::make_shared<LoopDoor>();
    // Last: destroyed first, so that no worker outlives the loop it posts to.
    ElasticWorkerPool workers{maximumWorkerThreads};
    ElasticWorkerPool ownerLookups{std::max<std::size_t>(1, limits.ownerLookupThreads)};
};

}  // namespace veltrix
