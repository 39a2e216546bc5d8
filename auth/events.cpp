#include "events.h"

#include "connection_facts.h"
#include "json.h"
#include "response.h"
#include "state_changes.h"
#include "status.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veltrix {

namespace {

constexpr char unavailableStatusWord[] = "unavailable";
constexpr char tooManyStreamsMessage[] = "Veltrix Service has too many open event streams.";
constexpr char keepAliveComment[] = ": keep-alive\n\n";
// How long an EventSource waits before it reconnects once the stream ends:
// the service is local, so soon.
constexpr char retryField[] = "retry: 1000\n";
constexpr char http10[] = "HTTP/1.0";

using Clock = std::chrono::steady_clock;

// Streams opened before the last endAuthEventStreams() belong to an older
// round and end; after stopAuthEventStreams() no stream runs.
std::mutex streamsMutex;
std::size_t openStreams = 0;
std::atomic<std::uint64_t> streamRound{0};
std::atomic<bool> streamsStopped{false};

std::optional<std::uint64_t> openEventStream() {
    std::lock_guard<std::mutex> lock(streamsMutex);
    if (streamsStopped.load() || openStreams >= maximumEventStreams)
        return std::nullopt;
    ++openStreams;
    return streamRound.load();
}

void closeEventStream() {
    std::lock_guard<std::mutex> lock(streamsMutex);
    --openStreams;
}

bool isStreamEnded(std::uint64_t round) {
    return streamsStopped.load() || streamRound.load() != round;
}

struct EventStream {
    std::uintptr_t socket = 0;
    std::uint64_t round = 0;
    std::shared_ptr<StateSubscription> changes;
    // The events not yet written: the first document, then a document per change.
    std::string unsent;
    std::string lastDocument;
    Clock::time_point lastWrite = Clock::now();
};

std::string eventText(EventStream& stream, const ServiceAuthState& snapshot) {
    std::string document = toOneLineJsonText(buildAuthStatusJson(okStatusWord, snapshot));
    if (document == stream.lastDocument)
        return std::string();
    stream.lastDocument = document;
    return "data: " + document + "\n\n";
}

// Under the lock, as every state-touching request begins: the expiry sweep,
// then the subscription and the first event, so that no change falls between.
void subscribe(RouteContext& context, EventStream& stream) {
    std::lock_guard<std::mutex> lock(context.stateMutex);
    expireAndSaveAuthState(context.state, context.stateFilePath);
    stream.changes = subscribeToStateChanges(wakeStateWaiters);
    stream.unsent = retryField + eventText(stream, context.state);
    // It follows the expiries from now on.
    wakeStateKeeper();
}

bool send(EventStream& stream, httplib::DataSink& sink, std::string& text) {
    stream.lastWrite = Clock::now();
    const bool written = sink.write(text.data(), text.size());
    text.clear();
    return written;
}

// The stream ends with its last chunk, so that a reader can tell the end from
// a failure; a client then reconnects and gets the state anew.
bool endStream(httplib::DataSink& sink) {
    sink.done();
    return true;
}

int keepAliveWaitMilliseconds(const EventStream& stream) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          stream.lastWrite + eventStreamKeepAliveInterval - Clock::now())
                          .count();
    return static_cast<int>(std::max<std::int64_t>(0, left));
}

// The content provider: waits until there is something to send, sends it and
// returns true; false ends the connection at once (the client has gone).
bool sendNextEvents(EventStream& stream, httplib::DataSink& sink) {
    for (;;) {
        // Taken before the queue is read, so that no change slips between.
        const ChangeSignal change = nextStateChange();
        if (!change || isStreamEnded(stream.round))
            return endStream(sink);
        if (!stream.unsent.empty())
            return send(stream, sink, stream.unsent);
        bool overflowed = false;
        for (const ServiceAuthState& snapshot : takeStateChanges(*stream.changes, overflowed))
            stream.unsent += eventText(stream, snapshot);
        // A reader that fell further behind than the queue holds has missed a
        // change: it must not see a history with a gap.
        if (overflowed)
            return endStream(sink);
        if (!stream.unsent.empty())
            continue;
        switch (platform::waitForSocket(stream.socket, false, keepAliveWaitMilliseconds(stream), *change)) {
            case platform::SocketWait::woken:
                continue;
            case platform::SocketWait::timedOut: {
                std::string comment = keepAliveComment;
                return send(stream, sink, comment);
            }
            case platform::SocketWait::ready:  // the client hung up, or sent what a stream does not read
            case platform::SocketWait::failed:
                return false;
        }
    }
}

void refuseStream(httplib::Response& response) {
    setErrorAnswer(response, 503, unavailableStatusWord, tooManyStreamsMessage);
}

void closeStream(const std::shared_ptr<EventStream>& stream) {
    if (stream->changes)
        unsubscribeFromStateChanges(stream->changes);
    closeEventStream();
}

}  // namespace

void handleAuthEvents(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
    applyCorsHeaders(request, response);
    ConnectionFacts* connection = currentConnection();
    const std::optional<std::uint64_t> round = connection ? openEventStream() : std::nullopt;
    if (!round) {
        refuseStream(response);
        return;
    }
    auto stream = std::make_shared<EventStream>();
    stream->socket = connection->socket;
    stream->round = *round;
    subscribe(context, *stream);
    connection->streamingAnswer = true;
    response.set_header("Cache-Control", "no-store");
    // The releaser runs when the answer is gone, also for HEAD, which never
    // asks for the content.
    const auto provide = [stream](std::size_t, httplib::DataSink& sink) { return sendNextEvents(*stream, sink); };
    const auto release = [stream](bool) { closeStream(stream); };
    // HTTP/1.0 has no chunks: the events go out as they are, and the end of
    // the connection ends the stream.
    if (request.version == http10) {
        connection->closeAfterAnswer = true;
        response.set_content_provider(eventStreamContentType, provide, release);
    } else {
        response.set_chunked_content_provider(eventStreamContentType, provide, release);
    }
}

void endAuthEventStreams() {
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        ++streamRound;
    }
    wakeStateWaiters();
}

void stopAuthEventStreams() {
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        streamsStopped = true;
    }
    wakeStateWaiters();
}

}  // namespace veltrix
