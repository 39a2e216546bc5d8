// Admission: connections taken from the listen queue, their owner looked up,
// another user's refused at once, the owner's given a session within the
// connection limit that the descriptors allow.
#include "log.h"
#include "loop.h"
#include "platform.h"

#include <algorithm>
#include <string_view>

namespace veltrix {

namespace {

// Connections taken from the listen queue at each wake of the loop: a burst
// (or another user's flood) is taken in few rounds, and the loop still turns
// to the open connections in between.
constexpr std::size_t acceptBatch = 64;
// Bytes of another user's request looked at before its refusal: enough to
// tell a preflight, and to leave nothing unread when a plain request is all
// there is, so that the close sends the end of the stream and not a reset.
constexpr std::size_t refusalLook = 4096;
// Transient accept() failures are retried after a pause that doubles up to this.
constexpr auto longestAcceptPause = std::chrono::milliseconds(1000);

// A failure of the listener itself ends serving; any other (no descriptors,
// no memory, a connection aborted before it was taken) is waited out.
bool isListenerFailure(const ErrorCode& error) {
    return error == asio::error::bad_descriptor || error == asio::error::not_socket ||
           error == asio::error::invalid_argument || error == asio::error::operation_not_supported;
}

}  // namespace

// Whether what has arrived of a request is a preflight's start.
bool ServerLoop::startsPreflight(std::string_view start) {
    static constexpr std::string_view preflightStart = "OPTIONS ";
    return start.substr(0, preflightStart.size()) == preflightStart;
}

namespace {

// What a kept connection's answers say of how long and for how many requests.
std::string keepAliveValueOf(const ServerLimits& limits) {
    return "timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveTime).count()) +
           ", max=" + std::to_string(limits.requestsPerConnection);
}

}  // namespace

ServerLoop::ServerLoop(ApiServer& owner)
    : server(owner),
      limits(owner.serverLimits),
      io(owner.listener->io),
      acceptor(owner.listener->acceptor),
      writer(keepAliveValueOf(limits)) {
    listenerFailed = !acceptor.is_open();

    streamRoom.connections = &openCount;
    streamRoom.reservedDescriptors = limits.reservedDescriptors;
    // The limits follow from the descriptors the system gives, not from threads.
    const std::size_t descriptors = platform::raiseOpenFileLimit();
    const std::size_t usable =
        descriptors > limits.reservedDescriptors ? descriptors - limits.reservedDescriptors : 1;
    if (usable >= limits.connections + limits.drainingConnections) {
        connectionLimit = limits.connections;
        drainLimit = limits.drainingConnections;
    } else {
        connectionLimit = std::max<std::size_t>(1, std::min(limits.connections, usable * 4 / 5));
        drainLimit = usable - std::min(usable, connectionLimit);
        logLine("Veltrix Service keeps at most " + std::to_string(connectionLimit) +
                " connections open: the system allows " + std::to_string(descriptors) + " open files.");
    }
    // A stream is never dropped for a new connection: streams take at most
    // half of the places, so that the rest always has room.
    streamRoom.limit = std::min(limits.streams, connectionLimit / 2);
    const auto closing = [this](Answer (*make)(bool preflight), bool preflight) {
        return make != nullptr ? writer.write(make(preflight), AnswerFraming{}) : std::string();
    };
    otherUserAnswer = closing(server.otherUserAnswer, false);
    otherUserPreflightAnswer = closing(server.otherUserAnswer, true);
    unknownUserAnswer = closing(server.unknownUserAnswer, false);
    unknownUserPreflightAnswer = closing(server.unknownUserAnswer, true);
    Answer goOn;
    goOn.status = 100;
    AnswerFraming interim;
    interim.interim = true;
    continueAnswer = writer.write(goOn, interim);
    // The batches after each accept take what waits without blocking. A
    // connection aborted before it was taken is reported, not waited out:
    // Asio otherwise polls the listener again, without a time limit, in a
    // synchronous accept, which would hold the loop until the next client.
    ErrorCode ignored;
    acceptor.non_blocking(true, ignored);
    acceptor.set_option(asio::socket_base::enable_connection_aborted(true), ignored);
}

void ServerLoop::accept() {
    if (stopping || acceptPaused || listenerFailed)
        return;
    acceptor.async_accept(acceptedPeer, [this](const ErrorCode& error, asio::ip::tcp::socket socket) {
        accepted(error, std::move(socket));
    });
}

void ServerLoop::accepted(const ErrorCode& error, asio::ip::tcp::socket socket) {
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
        acceptPauseTimer.async_wait([this](const ErrorCode& waitError) {
            if (!waitError)
                accept();
        });
        return;
    }
    acceptPause = Clock::duration::zero();
    admit(std::move(socket), acceptedPeer);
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
        ErrorCode error;
        asio::ip::tcp::socket socket(io);
        asio::ip::tcp::endpoint peer;
        acceptor.accept(socket, peer, error);
        // Nothing more waits, or a failure that the next asynchronous accept meets again.
        if (error)
            return;
        admit(std::move(socket), peer);
    }
}

void ServerLoop::admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
    // The owner is looked up as the connection is accepted, while the
    // client's socket is surely still open: a socket that its process has
    // closed tells nothing.
    const platform::PeerOwner owner = platform::peerOwner(static_cast<std::uintptr_t>(socket.native_handle()));
    if (owner == platform::PeerOwner::otherUser) {
        refuseOtherUser(socket);
        return;
    }
    ErrorCode error;
    // An answer leaves in one write, but the events of a stream follow one
    // another; without this each would wait for the client's delayed acknowledgement.
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    // Answers are written at once only where a full socket cannot hold up the loop.
    socket.non_blocking(true, error);
    if (error)
        return;
    // A lookup that could not run says nothing against the client: it gets
    // 503, never the refusal meant for another user, and holds a place among
    // the connections so turned away, not among the owner's.
    const bool ownerUnknown = owner == platform::PeerOwner::unknown;
    if (ownerUnknown ? unknownOwners >= limits.unknownOwnerConnections
                     : placesTaken >= connectionLimit && !dropLongestWaiting())
        return;
    auto s = std::make_shared<Session>(std::move(socket), limits);
    s->ownerUnknown = ownerUnknown;
    s->peer = Peer{peer.address().to_string(), peer.port()};
    s->requestsLeft = limits.requestsPerConnection;
    if (ownerUnknown)
        s->unknownOwnerPlace = ConnectionPlace::take(unknownOwners);
    else
        s->place = ConnectionPlace::take(placesTaken);
    open.push_back(s);
    ++openCount;
    s->entry = std::prev(open.end());
    enter(s, Phase::waitingForRequest);
}

// Another user's connection never becomes a session: what has arrived is
// read once, the refusal made at start is written once, and the socket
// closes. No place, no timer, no drain: whatever the flood, a refusal costs a
// read, a write and a close. What the client sends after the read resets the
// connection; the answer is in its buffer before that. A request not yet
// arrived is no preflight: its refusal has the document.
void ServerLoop::refuseOtherUser(asio::ip::tcp::socket& socket) {
    ErrorCode error;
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

bool ServerLoop::hasRoom() const {
    if (placesTaken < connectionLimit)
        return true;
    return std::any_of(open.begin(), open.end(), [](const SessionPtr& s) {
        return s->place.held() && (s->phase == Phase::waitingForRequest || s->phase == Phase::readingHead ||
                                   s->phase == Phase::readingBody);
    });
}

bool ServerLoop::dropLongestWaiting() {
    SessionPtr oldest;
    for (const SessionPtr& s : open)
        if (s->place.held() &&
            (s->phase == Phase::waitingForRequest || s->phase == Phase::readingHead ||
             s->phase == Phase::readingBody) &&
            (!oldest || s->waitingSince < oldest->waitingSince))
            oldest = s;
    if (!oldest)
        return false;
    enter(oldest, Phase::closed);
    return true;
}

void ServerLoop::resumeAcceptingIfRoom() {
    if (acceptPaused && !stopping && hasRoom()) {
        acceptPaused = false;
        accept();
    }
}

}  // namespace veltrix
