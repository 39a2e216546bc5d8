#include "events.h"

#include "stream.h"
#include "json.h"
#include "response.h"
#include "state_changes.h"
#include "status.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrix {

namespace {

constexpr char tooManyStreamsMessage[] = "Veltrix Service has too many open event streams.";
constexpr char keepAliveComment[] = ": keep-alive\n\n";
// How long an EventSource waits before it reconnects once the stream ends:
// the service is local, so soon.
constexpr char retryField[] = "retry: 1000\n";

using Clock = std::chrono::steady_clock;

struct EventStream {
    std::uint64_t round = 0;
    std::shared_ptr<StateSubscription> changes;
    // Asks the server's loop for this stream's next parts; any thread.
    std::function<void()> wake;
    // The events not yet handed to the server: the first document, then a document per change.
    std::string unsent;
    // The event last put in `unsent`, to leave out a change that tells nothing new.
    std::shared_ptr<const StateChange> lastEvent;
    Clock::time_point lastWrite = Clock::now();
};

// Guards the open streams and the round: streams opened before the last
// endAuthEventStreams() belong to an older round and end; after
// stopAuthEventStreams() no stream runs.
std::mutex streamsMutex;
std::list<std::shared_ptr<EventStream>> openStreams;
std::atomic<std::uint64_t> streamRound{0};
std::atomic<bool> streamsStopped{false};

bool openEventStream(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard<std::mutex> lock(streamsMutex);
    if (streamsStopped.load())
        return false;
    stream->round = streamRound.load();
    openStreams.push_back(stream);
    return true;
}

void closeEventStream(const std::shared_ptr<EventStream>& stream) {
    if (stream->changes)
        unsubscribeFromStateChanges(stream->changes);
    std::lock_guard<std::mutex> lock(streamsMutex);
    openStreams.remove(stream);
}

// Every open stream looks again: ending them is up to each.
void wakeOpenStreams() {
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        for (const auto& stream : openStreams)
            wakers.push_back(stream->wake);
    }
    for (const auto& wake : wakers)
        wake();
}

bool isStreamEnded(std::uint64_t round) {
    return streamsStopped.load() || streamRound.load() != round;
}

// The event for a snapshot of the record: the whole auth status document.
// Nothing in it depends on the stream, so the publisher makes it once per
// change, on the thread that made the change, for every stream alike.
std::string authEventText(const ServiceAuthState& snapshot) {
    return "data: " + toOneLineJsonText(buildAuthStatusJson(okStatusWord, snapshot)) + "\n\n";
}

// A change the reader could not tell from the last event (the access token
// alone changed, say) is left out.
void addEvent(EventStream& stream, std::shared_ptr<const StateChange> change) {
    if (stream.lastEvent && stream.lastEvent->text == change->text)
        return;
    stream.unsent += change->text;
    stream.lastEvent = std::move(change);
}

// Under the lock, as every state-touching request begins: the expiry sweep,
// then the subscription and the first event, so that no change falls between.
void subscribe(RouteContext& context, EventStream& stream) {
    std::lock_guard<std::mutex> lock(context.stateMutex);
    expireAndSaveAuthState(context.state, context.stateFilePath);
    stream.changes = subscribeToStateChanges(authEventText, stream.wake);
    stream.unsent = retryField;
    addEvent(stream, std::make_shared<const StateChange>(StateChange{context.state, authEventText(context.state)}));
    // It follows the expiries from now on.
    wakeStateKeeper();
}

std::chrono::milliseconds keepAliveWait(const EventStream& stream) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stream.lastWrite + eventStreamKeepAliveInterval - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

// What the stream sends next, on the server's loop: the changes queued since
// the last call, a keep-alive comment after long silence, or the end (with
// its last chunk, so that a reader can tell the end from a failure; a client
// then reconnects and gets the state anew).
StreamParts nextEvents(EventStream& stream) {
    StreamParts parts;
    if (isStreamEnded(stream.round)) {
        parts.end = true;
        return parts;
    }
    bool overflowed = false;
    for (auto& change : takeStateChanges(*stream.changes, overflowed))
        addEvent(stream, std::move(change));
    // A reader that fell further behind than the queue holds has missed a
    // change: it must not see a history with a gap.
    if (overflowed) {
        parts.end = true;
        return parts;
    }
    if (stream.unsent.empty() && Clock::now() >= stream.lastWrite + eventStreamKeepAliveInterval)
        stream.unsent = keepAliveComment;
    if (!stream.unsent.empty()) {
        parts.text.swap(stream.unsent);
        stream.lastWrite = Clock::now();
    }
    parts.askAgainWithin = keepAliveWait(stream);
    return parts;
}

void refuseStream(Answer& answer) {
    setErrorAnswer(answer, 503, unavailableStatusWord, tooManyStreamsMessage);
}

}  // namespace

void handleAuthEvents(RouteContext& context, const Request& request, Answer& answer) {
    applyCorsHeaders(request, answer);
    auto stream = std::make_shared<EventStream>();
    stream->wake = request.streamOffer.wake;
    if (!stream->wake || !openEventStream(stream)) {
        refuseStream(answer);
        return;
    }
    subscribe(context, *stream);
    answer.addHeader(cacheControlHeader, "no-store");
    auto source = std::make_shared<StreamSource>();
    source->next = [stream] { return nextEvents(*stream); };
    source->ended = [stream] { closeEventStream(stream); };
    // HTTP/1.0 has no chunks: the events go out as they are, and the end of
    // the connection ends the stream.
    if (!answerWithStream(request, answer, eventStreamContentType, std::move(source))) {
        closeEventStream(stream);
        answer.removeHeaders(cacheControlHeader);
        refuseStream(answer);
    }
}

void endAuthEventStreams() {
    ++streamRound;
    wakeOpenStreams();
}

void stopAuthEventStreams() {
    streamsStopped = true;
    wakeOpenStreams();
}

}  // namespace veltrix
