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
            if (s->input.size() > 0) {
                // A pipelined request waits its turn behind the other
                // connections' work, and no chain of them grows the stack.
                asio::post(io, [this, s] {
                    if (s->phase == Phase::waitingForRequest)
                        enter(s, Phase::readingHead);
                });
                return;
            }
            // An idle connection keeps no request text beyond the read buffer.
            if (s->input.capacity() > headChunk)
                s->input.shrink_to_fit();
            arm(s, Clock::now() + limits.keepAliveTime);
            resumeAcceptingIfRoom();
            read(s, headChunk);
            return;
        case Phase::readingHead:
            // From the request's first byte the request time runs, for the
            // head, the 100 Continue and the body alike.
            s->requestDeadline = Clock::now() + limits.requestTime;
            arm(s, s->requestDeadline);
            s->reader.start();
            takeHead(s);
            return;
        case Phase::checkingOwner:
            arm(s, s->requestDeadline);
            checkOwner(s);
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
            // A stream reads nothing: what the client sent behind its request
            // ends it, as what it sends later does.
            if (s->input.size() > 0) {
                enter(s, Phase::closed);
                return;
            }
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
            ErrorCode ignored;
            s->socket.shutdown(asio::socket_base::shutdown_send, ignored);
            arm(s, Clock::now() + limits.drainTime);
            read(s, bodyChunk);
            return;
        }
        case Phase::closed: {
            s->gone = true;
            s->place.release();
            s->drainPlace.release();
            s->unknownOwnerPlace.release();
            s->timer.cancel();
            if (s->streamTimer)
                s->streamTimer->cancel();
            s->stream.end();
            ErrorCode ignored;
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

// Workaround (Asio 1.26, Boost 1.81): a cancelled timer leaves the reactor's timer
// descriptor set for its moment, and the loop would wake then for nothing.
// Scheduling a timer sets the descriptor anew from the timers left, so that
// a loop with no connection sleeps.
void ServerLoop::settleTimers() {
    settlingTimer.expires_after(std::chrono::hours(1));
    settlingTimer.async_wait([](const ErrorCode&) {});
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
    s->timer.async_wait([this, s, at](const ErrorCode& error) {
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
    s->socket.async_read_some(s->input.prepare(chunk), [this, s](const ErrorCode& error, std::size_t count) {
        if (s->phase == Phase::closed)
            return;
        // The end of the stream, or a failure.
        if (error) {
            enter(s, Phase::closed);
            return;
        }
        s->input.commit(count);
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
        case Phase::checkingOwner:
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
    const auto* start = static_cast<const char*>(s->input.data().data());
    const bool preflight = startsPreflight(std::string_view(start, s->input.size()));
    refuse(s, preflight ? unknownUserPreflightAnswer : unknownUserAnswer);
}

void ServerLoop::takeHead(const SessionPtr& s) {
    switch (s->reader.readHead(s->input)) {
        case RequestReader::Step::needMore:
            read(s, headChunk);
            return;
        case RequestReader::Step::refused:
            refuse(s, server.routes.errorAnswer(s->reader.refusalStatus()));
            return;
        case RequestReader::Step::headRead:
        case RequestReader::Step::bodyRead:
            judgeHead(s);
            return;
    }
}

// The guard judges the head before any of the body is read: a refusal is
// the answer, and the connection drains and closes after it.
void ServerLoop::judgeHead(const SessionPtr& s) {
    s->verdict = server.guard ? server.guard(s->reader.head()) : HeadVerdict{};
    if (s->verdict.refusal) {
        refuse(s, *s->verdict.refusal);
        return;
    }
    if (s->verdict.checkOffTheLoop) {
        enter(s, Phase::checkingOwner);
        return;
    }
    headPassed(s);
}

// The guard's last rule may wait (a lookup in the system's tables): an
// owner-lookup thread runs it, and its verdict comes back to the loop before a
// 100 Continue is sent or any of the body is read.
void ServerLoop::checkOwner(const SessionPtr& s) {
    ownerLookups.enqueue([this, s, check = std::move(s->verdict.checkOffTheLoop)] {
        if (!lookupsWanted.load() || s->gone.load())
            return;
        std::optional<Answer> refusal = check();
        asio::post(io, [this, s, refusal = std::move(refusal)] {
            if (s->phase != Phase::checkingOwner)
                return;
            if (refusal)
                refuse(s, *refusal);
            else
                headPassed(s);
        });
    });
}

void ServerLoop::headPassed(const SessionPtr& s) {
    const Request& head = s->reader.head();
    // The guard refuses what cannot be framed with its own document; this
    // is for a guard that lets it through.
    if (head.framing != BodyFraming::none && head.framing != BodyFraming::length) {
        refuse(s, server.routes.errorAnswer(400));
        return;
    }
    if (head.expectsContinue && head.framing == BodyFraming::length && s->input.size() < head.contentLength)
        enter(s, Phase::sendingContinue);
    else
        enter(s, Phase::readingBody);
}

void ServerLoop::takeBody(const SessionPtr& s) {
    switch (s->reader.readBody(s->input)) {
        case RequestReader::Step::needMore: {
            const std::size_t left = s->reader.head().contentLength - std::min(s->reader.head().contentLength, s->input.size());
            read(s, std::min(bodyChunk, std::max(headChunk, left)));
            return;
        }
        case RequestReader::Step::refused:
            refuse(s, server.routes.errorAnswer(s->reader.refusalStatus()));
            return;
        case RequestReader::Step::headRead:
        case RequestReader::Step::bodyRead:
            enter(s, Phase::answering);
            return;
    }
}

void ServerLoop::refuse(const SessionPtr& s, const Answer& answer) {
    AnswerFraming framing;
    framing.headRequest = s->reader.head().method == "HEAD";
    refuse(s, writer.write(answer, framing));
}

// What the client sent of the refused request is dropped with the rest of
// the connection.
void ServerLoop::refuse(const SessionPtr& s, std::string bytes) {
    s->input.clear();
    s->afterAnswer = AfterAnswer::drain;
    s->outgoing.clear();
    s->frontSent = 0;
    if (!bytes.empty())
        s->outgoing.push_back(std::move(bytes));
    enter(s, Phase::writing);
}

// ---- Answering: on the loop or on a worker, as the route says.

void ServerLoop::dispatch(const SessionPtr& s) {
    s->request = s->reader.takeRequest();
    s->request.peer = s->peer;
    s->route = server.routes.find(s->request.method, s->request.path);
    if (s->route != nullptr && s->route->runsOn == RunsOn::worker) {
        runOnWorker(s);
        return;
    }
    s->request.onLoop = true;
    Answer answer;
    server.routes.answer(s->route, s->request, answer);
    if (answer.runOnWorker) {
        // Its handler would have to wait: a worker answers it anew.
        runOnWorker(s);
        return;
    }
    answered(s, std::move(answer));
}

void ServerLoop::runOnWorker(const SessionPtr& s) {
    s->request.onLoop = false;
    s->request.streamOffer = StreamOffer{streamWaker(s), &streamRoom};
    // The worker answers its own copy: the session may close meanwhile.
    workers.enqueue([this, s, request = s->request, route = s->route] {
        Answer answer;
        server.routes.answer(route, request, answer);
        asio::post(io, [this, s, answer = std::move(answer)]() mutable { answered(s, std::move(answer)); });
    });
}

void ServerLoop::answered(const SessionPtr& s, Answer answer) {
    if (s->phase == Phase::closed)
        return;
    const Request& request = s->request;
    const bool headRequest = request.method == "HEAD";
    const bool lastRequest = --s->requestsLeft == 0;
    // A HEAD request gets the head of the stream and no stream: it ends with
    // the answer.
    const bool streamHead = static_cast<bool>(answer.stream);
    const bool stream = streamHead && !headRequest;
    AnswerFraming framing;
    framing.headRequest = headRequest;
    framing.http10 = request.version == 10;
    framing.streamHead = streamHead;
    // Every error answer ends its connection, and so does an HTTP/1.0
    // stream, whose content ends with it.
    framing.closes = stopping || answer.closeAfter || answer.status >= 400 || lastRequest || !request.keepAlive ||
                     (streamHead && framing.http10);
    s->outgoing.push_back(writer.write(answer, framing));
    if (stream) {
        startStream(s, std::move(answer.stream));
        return;
    }
    if (answer.closeAfter || answer.status >= 400)
        s->afterAnswer = AfterAnswer::drain;
    else if (framing.closes)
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
        ErrorCode error;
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
                      [this, s](const ErrorCode& error, std::size_t) {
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
            // What the client sent behind the last answer (pipelined
            // requests) is drained too: closing with it unread would reset
            // the connection and could destroy answers not yet read.
            enter(s, Phase::lingering);
            return;
    }
}

}  // namespace veltrix
