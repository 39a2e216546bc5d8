// Streams: a session whose answer goes on after its handler has returned,
// fed by its source when woken or when it asked to be asked again.
#include "loop.h"
#include "platform.h"

namespace veltrix {

namespace {

// Streams given their next parts in one turn of the loop after a change;
// the rest wait behind what the sockets have meanwhile.
constexpr std::size_t streamsPerTurn = 32;
constexpr char lastChunk[] = "0\r\n\r\n";

std::string chunkOf(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string size;
    for (std::size_t left = text.size(); left > 0 || size.empty(); left /= 16)
        size.insert(size.begin(), digits[left % 16]);
    return size + "\r\n" + text + "\r\n";
}

}  // namespace

// The head is queued; the rest comes from the source.
void ServerLoop::startStream(const SessionPtr& s, const RequestFacts& facts) {
    s->stream = facts.streamSource;
    s->chunkedStream = facts.chunkedStream;
    enter(s, Phase::streaming);
}

// Asks the stream's source for what it has, queues it and sends it. A stop
// ends every stream after what its source has given.
void ServerLoop::pump(const SessionPtr& s) {
    if (s->phase != Phase::streaming || !s->stream)
        return;
    StreamParts parts = s->stream->next();
    if (!parts.text.empty())
        s->outgoing.push_back(s->chunkedStream ? chunkOf(parts.text) : std::move(parts.text));
    std::size_t backlog = 0;
    for (const std::string& part : s->outgoing)
        backlog += part.size();
    if (backlog > limits.streamBacklogBytes) {
        enter(s, Phase::closed);
        return;
    }
    if (parts.end || stopping) {
        if (s->chunkedStream)
            s->outgoing.push_back(lastChunk);
        s->afterAnswer = AfterAnswer::close;
        enter(s, Phase::writing);
        return;
    }
    if (parts.askAgainWithin.count() > 0) {
        s->streamAskAt = Clock::now() + parts.askAgainWithin;
        if (s->streamAskAt < s->streamTimerAt)
            armStreamTimer(s, s->streamAskAt);
    } else {
        s->streamAskAt = Clock::time_point::max();
    }
    if (!s->writeOut)
        flush(s);
}

void ServerLoop::armStreamTimer(const SessionPtr& s, Clock::time_point at) {
    s->streamTimerAt = at;
    s->streamTimer->expires_at(at);
    s->streamTimer->async_wait([this, s, at](const asio::error_code& error) {
        if (error || s->streamTimerAt != at)
            return;
        s->streamTimerAt = Clock::time_point::max();
        if (Clock::now() >= s->streamAskAt)
            pump(s);
        else if (s->streamAskAt != Clock::time_point::max())
            armStreamTimer(s, s->streamAskAt);
    });
}

// Posts a look at the session's stream through the door, so that a waker
// called after the loop has ended does nothing. One change wakes every
// stream at once: the woken streams wait in one queue, and one post asks the
// loop to take them.
std::function<void()> ServerLoop::streamWaker(const SessionPtr& s) {
    // The mark is guarded by the door's mutex, like the queue.
    return [door = door, weak = std::weak_ptr<Session>(s), queued = std::make_shared<bool>(false)] {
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
    std::vector<std::weak_ptr<Session>> turn;
    {
        std::lock_guard<std::mutex> lock(door->mutex);
        while (turn.size() < streamsPerTurn && !door->wokenStreams.empty()) {
            LoopDoor::WokenStream& woken = door->wokenStreams.front();
            // A wake from now on queues it again: nothing it brings is missed.
            *woken.queued = false;
            turn.push_back(std::move(woken.session));
            door->wokenStreams.pop_front();
        }
        door->wakePosted = !door->wokenStreams.empty();
        if (door->wakePosted)
            asio::post(io, [this] { pumpWokenStreams(); });
    }
    for (const auto& weak : turn)
        if (const SessionPtr session = weak.lock())
            pump(session);
}

bool answerWithStream(const httplib::Request& request, httplib::Response& response, const char* contentType,
                      std::shared_ptr<StreamSource> source) {
    RequestFacts* facts = currentRequest();
    if (facts == nullptr || !facts->wakeStream || facts->openStreams == nullptr || facts->openConnections == nullptr)
        return false;
    // A stream holds its descriptor for long: it opens only while the
    // descriptors the system allows now (an administrator may lower the limit
    // under the running service) leave the reserve free.
    if (facts->openConnections->load() + facts->reservedDescriptors >= platform::raiseOpenFileLimit())
        return false;
    std::size_t streams = facts->openStreams->load();
    do {
        if (streams >= facts->streamLimit)
            return false;
    } while (!facts->openStreams->compare_exchange_weak(streams, streams + 1));
    facts->streamSource = std::move(source);
    facts->chunkedStream = request.version != "HTTP/1.0";
    // The answer's head says how the content comes; the content is the
    // loop's to send, and the provider is never asked.
    const auto headOnly = [](std::size_t, httplib::DataSink&) { return false; };
    if (facts->chunkedStream)
        response.set_chunked_content_provider(contentType, headOnly);
    else
        response.set_content_provider(contentType, headOnly);
    return true;
}

}  // namespace veltrix
