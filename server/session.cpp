// A session per connection: its phases, each entered in one place with its
// deadline and its operation, from the first byte of a request to its answer.
#include "loop.h"

#include <algorithm>
#include <string_view>

namespace veltrix {

namespace {

// Bytes asked of the socket at a time: small for heads, larger for bodies and drains.
constexpr std::size_t headChunk = 4096;
constexpr std::size_t bodyChunk = 64 * 1024;

constexpr std::string_view headEnd = "\r\n\r\n";
constexpr char continueAnswer[] = "HTTP/1.1 100 Continue\r\n\r\n";
// Said when the guard passes a head whose body cannot be framed; the guard
// refuses those with a document of its own.
constexpr char unframedAnswer[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace

// ---- Transitions: the one place where a session changes phase, gets the
// deadline of its new phase and starts its operation.
void ServerLoop::enter(const SessionPtr& s, Phase next) {
    if (s->phase == Phase::closed)
        return;
    s->phase = next;
    switch (next) {
        case Phase::waitingForRequest:
            s->waitingSince = Clock::now();
            if (!s->input.empty()) {
                // A pipelined request waits its turn behind the other
                // connections' work, and no chain of them grows the stack.
                asio::post(io, [this, s] {
                    if (s->phase == Phase::waitingForRequest)
                        enter(s, Phase::readingHead);
                });
                return;
            }
            // An idle connection keeps no request text; its read buffer is
            // the pending read's.
            std::string().swap(s->input);
            arm(s, Clock::now() + limits.keepAliveTime);
            resumeAcceptingIfRoom();
            read(s, headChunk);
            return;
        case Phase::readingHead:
            // From the request's first byte the request time runs, for the
            // head, the 100 Continue and the body alike.
            s->requestDeadline = Clock::now() + limits.requestTime;
            arm(s, s->requestDeadline);
            takeHead(s);
            return;
        case Phase::sendingContinue:
            arm(s, s->requestDeadline);
            queue(s, continueAnswer);
            return;
        case Phase::readingBody:
            arm(s, s->requestDeadline);
            takeBody(s);
            return;
        case Phase::answering:
            arm(s, Clock::time_point::max());
            dispatch(s);
            return;
        case Phase::writing:
            // The write time runs from each write (flush); a write already out
            // goes on, and calls for the rest.
            arm(s, Clock::time_point::max());
            if (s->outgoing.empty())
                sent(s);
            else if (!s->writeOut)
                flush(s);
            return;
        case Phase::streaming:
            arm(s, Clock::time_point::max());
            s->streamTimer = std::make_unique<asio::steady_timer>(io);
            // A stream reads nothing: bytes or the end from the client end it.
            read(s, headChunk);
            pump(s);
            return;
        case Phase::lingering: {
            s->place.release();
            if (draining >= drainLimit || stopping) {
                enter(s, Phase::closed);
                return;
            }
            s->drainPlace = ConnectionPlace::take(draining);
            s->input.clear();
            asio::error_code ignored;
            s->socket.shutdown(asio::socket_base::shutdown_send, ignored);
            arm(s, Clock::now() + limits.drainTime);
            read(s, bodyChunk);
            return;
        }
        case Phase::closed: {
            s->place.release();
            s->drainPlace.release();
            s->streamPlace.release();
            s->timer.cancel();
            if (s->streamTimer)
                s->streamTimer->cancel();
            if (s->stream) {
                const auto source = std::move(s->stream);
                source->ended();
            }
            asio::error_code ignored;
            s->socket.close(ignored);
            open.erase(s->entry);
            --openCount;
            if (open.empty())
                settleTimers();
            if (open.empty() && stopping)
                io.stop();
            resumeAcceptingIfRoom();
            return;
        }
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

void ServerLoop::arm(const SessionPtr& s, Clock::time_point deadline) {
    s->deadline = deadline;
    if (deadline < s->timerAt)
        setTimer(s, deadline);
}

void ServerLoop::setTimer(const SessionPtr& s, Clock::time_point at) {
    s->timerAt = at;
    s->timer.expires_at(at);
    s->timer.async_wait([this, s, at](const asio::error_code& error) {
        if (error || s->timerAt != at || s->phase == Phase::closed)
            return;
        s->timerAt = Clock::time_point::max();
        if (Clock::now() >= s->deadline)
            enter(s, Phase::closed);
        else if (s->deadline != Clock::time_point::max())
            setTimer(s, s->deadline);
    });
}

// ---- Reading: one read is out in each reading phase, and in streaming.

void ServerLoop::read(const SessionPtr& s, std::size_t chunk) {
    // A body's larger buffer is not kept through the keep-alive waits after it.
    if (s->readBufferSize < chunk || (chunk == headChunk && s->readBufferSize > headChunk)) {
        s->readBuffer.reset(new char[chunk]);
        s->readBufferSize = chunk;
    }
    s->socket.async_read_some(asio::buffer(s->readBuffer.get(), chunk),
                              [this, s](const asio::error_code& error, std::size_t count) {
                                  if (s->phase == Phase::closed)
                                      return;
                                  // The end of the stream, or a failure.
                                  if (error) {
                                      enter(s, Phase::closed);
                                      return;
                                  }
                                  s->input.append(s->readBuffer.get(), count);
                                  received(s, count);
                              });
}

void ServerLoop::received(const SessionPtr& s, std::size_t count) {
    switch (s->phase) {
        case Phase::waitingForRequest:
            if (s->ownerUnknown)
                answerUnknownOwner(s);
            else
                enter(s, Phase::readingHead);
            return;
        case Phase::readingHead:
            takeHead(s);
            return;
        case Phase::readingBody:
            takeBody(s);
            return;
        case Phase::lingering:
            s->drained += count;
            s->input.clear();
            if (s->drained >= limits.drainBytes)
                enter(s, Phase::closed);
            else
                read(s, bodyChunk);
            return;
        case Phase::streaming:
            // The client sent what a stream does not read.
            enter(s, Phase::closed);
            return;
        case Phase::sendingContinue:
        case Phase::answering:
        case Phase::writing:
        case Phase::closed:
            return;
    }
}

// A connection whose owner could not be looked up may be the owner's: its
// first bytes tell whether it asks for a preflight, and its 503 is sent and
// drained like any refusal.
void ServerLoop::answerUnknownOwner(const SessionPtr& s) {
    const bool preflight = startsPreflight(s->input);
    refuse(s, server.unknownUserAnswer != nullptr ? server.unknownUserAnswer(preflight) : std::string());
}

void ServerLoop::takeHead(const SessionPtr& s) {
    const std::size_t end = s->input.find(headEnd);
    const std::size_t headLimit = limits.requestHeadBytes;
    if (end == std::string::npos || end + headEnd.size() > headLimit) {
        if (s->input.size() < headLimit) {
            read(s, headChunk);
            return;
        }
        // As much as the limit allows is judged: a refusal, whatever it holds.
        s->head = readRequestHead(std::string_view(s->input.data(), headLimit), limits);
        if (s->head.problem == HeadProblem::none)
            s->head.problem = HeadProblem::unreadable;
        s->headSize = headLimit;
    } else {
        s->headSize = end + headEnd.size();
        s->head = readRequestHead(std::string_view(s->input.data(), s->headSize), limits);
    }
    judgeHead(s);
}

// The guard judges the head before any of the body is read: a refusal is
// the answer, and the connection drains and closes after it.
void ServerLoop::judgeHead(const SessionPtr& s) {
    s->verdict = server.guard ? server.guard(s->head) : HeadVerdict{};
    if (!s->verdict.refusal.empty()) {
        refuse(s, std::move(s->verdict.refusal));
        return;
    }
    const BodyFraming framing = s->head.framing;
    if (s->head.problem != HeadProblem::none || (framing != BodyFraming::none && framing != BodyFraming::length)) {
        refuse(s, unframedAnswer);
        return;
    }
    const std::size_t whole = s->headSize + s->head.contentLength;
    if (s->head.expectsContinue && s->input.size() < whole)
        enter(s, Phase::sendingContinue);
    else
        enter(s, Phase::readingBody);
}

void ServerLoop::takeBody(const SessionPtr& s) {
    const std::size_t whole = s->headSize + s->head.contentLength;
    if (s->input.size() >= whole) {
        enter(s, Phase::answering);
        return;
    }
    read(s, std::min(bodyChunk, std::max(headChunk, whole - s->input.size())));
}

// What the client sent of the refused request is dropped with the rest of
// the connection.
void ServerLoop::refuse(const SessionPtr& s, std::string answer) {
    s->input.clear();
    s->afterAnswer = AfterAnswer::drain;
    s->outgoing.clear();
    s->frontSent = 0;
    if (!answer.empty())
        s->outgoing.push_back(std::move(answer));
    enter(s, Phase::writing);
}

// ---- Answering: on the loop or on a worker, decided from the head.

void ServerLoop::dispatch(const SessionPtr& s) {
    const std::size_t whole = s->headSize + s->head.contentLength;
    std::string body = s->input.substr(s->headSize, s->head.contentLength);
    if (s->input.size() == whole)
        s->input.clear();
    else
        s->input.erase(0, whole);
    const bool lastRequest = --s->requestsLeft == 0;
    const Route* route = server.library.findRoute(s->head.method, s->head.path);
    if (s->verdict.checkOnWorker || (route != nullptr && route->runsOn == RunsOn::worker)) {
        runOnWorker(s, route, std::move(body), lastRequest);
        return;
    }
    RequestFacts facts;
    facts.onLoop = true;
    LibraryAnswer answer;
    setCurrentRequest(&facts);
    const bool answeredHere = server.library.answer(route, s->head, body, lastRequest, answer);
    setCurrentRequest(nullptr);
    if (answeredHere)
        answered(s, std::move(answer), facts);
    else
        // Its handler would have to wait: a worker answers it anew.
        runOnWorker(s, route, std::move(body), lastRequest);
}

void ServerLoop::runOnWorker(const SessionPtr& s, const Route* route, std::string body, bool lastRequest) {
    RequestFacts facts;
    facts.wakeStream = streamWaker(s);
    facts.openStreams = &openStreams;
    facts.streamLimit = limits.streams;
    facts.openConnections = &openCount;
    facts.reservedDescriptors = limits.reservedDescriptors;
    // The worker gets its own copies: the session may close meanwhile.
    workers.enqueue([this, s, route, body = std::move(body), facts = std::move(facts), head = s->head,
                     check = std::move(s->verdict.checkOnWorker), lastRequest]() mutable {
        LibraryAnswer answer;
        const std::string refusal = check ? check() : std::string();
        if (!refusal.empty()) {
            answer.output = refusal;
            facts.closeAfterAnswer = true;
        } else {
            setCurrentRequest(&facts);
            server.library.answer(route, head, std::move(body), lastRequest, answer);
            setCurrentRequest(nullptr);
        }
        asio::post(io, [this, s, answer = std::move(answer), facts = std::move(facts)]() mutable {
            answered(s, std::move(answer), facts);
        });
    });
}

void ServerLoop::answered(const SessionPtr& s, LibraryAnswer answer, const RequestFacts& facts) {
    if (facts.streamSource) {
        // The place answerWithStream took is the stream's until it ends.
        s->streamPlace = StreamPlace::adopt(openStreams);
        if (s->phase == Phase::closed || s->head.method == "HEAD") {
            // A HEAD request asks for no stream; a closed one has none.
            s->streamPlace.release();
            facts.streamSource->ended();
        }
    }
    if (s->phase == Phase::closed)
        return;
    if (!answer.output.empty())
        s->outgoing.push_back(std::move(answer.output));
    if (facts.streamSource && s->head.method != "HEAD") {
        startStream(s, facts);
        return;
    }
    if (facts.closeAfterAnswer)
        s->afterAnswer = AfterAnswer::drain;
    else if (!answer.keepsConnection || stopping)
        s->afterAnswer = AfterAnswer::close;
    else
        s->afterAnswer = AfterAnswer::nextRequest;
    enter(s, Phase::writing);
}

// ---- Writing: answers, the 100 Continue and a stream's parts, in order.

// Queues a part; it goes now unless a write is out, which calls for the rest.
void ServerLoop::queue(const SessionPtr& s, std::string part) {
    s->outgoing.push_back(std::move(part));
    if (!s->writeOut)
        flush(s);
}

void ServerLoop::flush(const SessionPtr& s) {
    // Most answers fit the socket's buffer: written at once, they take no
    // round through the loop (a posted completion costs a poll of its own).
    while (!s->outgoing.empty()) {
        const std::string& part = s->outgoing.front();
        asio::error_code error;
        s->frontSent +=
            s->socket.write_some(asio::buffer(part.data() + s->frontSent, part.size() - s->frontSent), error);
        if (error == asio::error::would_block || error == asio::error::try_again ||
            error == asio::error::interrupted || error == asio::error::no_buffer_space)
            break;
        if (error) {
            enter(s, Phase::closed);
            return;
        }
        if (s->frontSent < part.size())
            break;
        s->outgoing.pop_front();
        s->frontSent = 0;
    }
    if (s->outgoing.empty()) {
        sent(s);
        return;
    }
    // The client reads slowly: the rest goes out as it makes room, each write
    // within the write time.
    arm(s, Clock::now() + limits.writeTime);
    s->writeOut = true;
    const std::string& part = s->outgoing.front();
    asio::async_write(s->socket, asio::buffer(part.data() + s->frontSent, part.size() - s->frontSent),
                      [this, s](const asio::error_code& error, std::size_t) {
                          s->writeOut = false;
                          if (s->phase == Phase::closed)
                              return;
                          if (error) {
                              enter(s, Phase::closed);
                              return;
                          }
                          s->outgoing.pop_front();
                          s->frontSent = 0;
                          flush(s);
                      });
}

// Everything queued is written.
void ServerLoop::sent(const SessionPtr& s) {
    switch (s->phase) {
        case Phase::sendingContinue:
            enter(s, Phase::readingBody);
            return;
        case Phase::streaming:
            // The stream waits for its next parts.
            arm(s, Clock::time_point::max());
            return;
        case Phase::writing:
            break;
        default:
            return;
    }
    switch (s->afterAnswer) {
        case AfterAnswer::nextRequest:
            enter(s, Phase::waitingForRequest);
            return;
        case AfterAnswer::drain:
            enter(s, Phase::lingering);
            return;
        case AfterAnswer::close:
            enter(s, Phase::closed);
            return;
    }
}

}  // namespace veltrix
