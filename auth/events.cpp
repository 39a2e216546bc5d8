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

constexpr char tooManyStreamsMessage[] = "Veltrix Service has too many open event streams.";
constexpr char keepAliveComment[] = ": keep-alive\n\n";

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
    std::string lastDocument;
    Clock::time_point lastWrite = Clock::now();
};

// Under the lock: the expiry sweep, then the document and the next deadline.
std::string currentDocument(RouteContext& context, std::int64_t& nextExpiry) {
    std::lock_guard<std::mutex> lock(context.stateMutex);
    expireAndSaveAuthState(context.state, context.stateFilePath);
    nextExpiry = nextExpiryUnixMs(context.state);
    return toOneLineJsonText(buildAuthStatusJson(okStatusWord, context.state));
}

bool send(EventStream& stream, httplib::DataSink& sink, const std::string& text) {
    stream.lastWrite = Clock::now();
    return sink.write(text.data(), text.size());
}

// How long to wait for a change: until the keep-alive falls due or the next
// expiry, whichever comes first.
int waitMilliseconds(const EventStream& stream, std::int64_t nextExpiry) {
    const auto keepAliveLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   stream.lastWrite + eventStreamKeepAliveInterval - Clock::now())
                                   .count();
    std::int64_t wait = std::max<std::int64_t>(0, keepAliveLeft);
    if (nextExpiry > 0)
        wait = std::min(wait, std::max<std::int64_t>(0, nextExpiry - currentTimeUnixMs()));
    return static_cast<int>(wait);
}

// The chunked content provider: blocks until there is something to send, sends
// it and returns true; false ends the stream.
bool sendNextEvent(RouteContext& context, EventStream& stream, httplib::DataSink& sink) {
    for (;;) {
        // Taken before the document is read, so that no change can slip between.
        const ChangeSignal change = nextStateChange();
        if (!change || isStreamEnded(stream.round))
            return false;
        std::int64_t nextExpiry = 0;
        const std::string document = currentDocument(context, nextExpiry);
        if (document != stream.lastDocument) {
            stream.lastDocument = document;
            return send(stream, sink, "data: " + document + "\n\n");
        }
        switch (platform::waitForSocket(stream.socket, false, waitMilliseconds(stream, nextExpiry), *change)) {
            case platform::SocketWait::woken:
                continue;
            case platform::SocketWait::timedOut:
                if (Clock::now() >= stream.lastWrite + eventStreamKeepAliveInterval)
                    return send(stream, sink, keepAliveComment);
                continue;  // an expiry is due: the next round sweeps it
            case platform::SocketWait::ready:  // the client hung up, or sent what a stream does not read
            case platform::SocketWait::failed:
                return false;
        }
    }
}

void refuseStream(httplib::Response& response) {
    response.status = 503;
    juce::var document = newJsonObject();
    members(document).setProperty("status", unavailableStatusWord);
    members(document).setProperty("message", tooManyStreamsMessage);
    setJsonAnswer(response, document);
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
    connection->streamingAnswer = true;
    response.set_header("Cache-Control", "no-store");
    // The releaser runs when the answer is gone, also for HEAD, which never
    // asks for the content.
    response.set_chunked_content_provider(
        eventStreamContentType,
        [&context, stream](std::size_t, httplib::DataSink& sink) { return sendNextEvent(context, *stream, sink); },
        [](bool) { closeEventStream(); });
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
