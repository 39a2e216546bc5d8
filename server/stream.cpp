// Streams: a session whose answer goes on after its handler has returned,
// fed by its source when woken or when it asked to be asked again.
#include "loop.h"
#include "platform.h"

#include <utility>

namespace veltrix {

namespace {

// Streams given their next parts in one turn of the loop after a change;
// the rest wait behind what the sockets have meanwhile.
constexpr std::size_t streamsPerTurn = 32;

}  // namespace

OpenStream::OpenStream(std::shared_ptr<StreamSource> streamSource, StreamRoom* streamRoom)
    : source(std::move(streamSource)), room(streamRoom) {}

OpenStream OpenStream::open(std::shared_ptr<StreamSource> source, StreamRoom& room) {
    std::size_t streams = room.open.load();
    do {
        if (streams >= room.limit)
            return OpenStream();
    } while (!room.open.compare_exchange_weak(streams, streams + 1));
    return OpenStream(std::move(source), &room);
}

OpenStream::OpenStream(OpenStream&& other) noexcept
    : source(std::move(other.source)), room(std::exchange(other.room, nullptr)) {}

OpenStream& OpenStream::operator=(OpenStream&& other) noexcept {
    if (this != &other) {
        end();
        source = std::move(other.source);
        room = std::exchange(other.room, nullptr);
    }
    return *this;
}

OpenStream::~OpenStream() {
    end();
}

void OpenStream::end() {
    if (room != nullptr)
        --room->open;
    room = nullptr;
    if (const auto ending = std::move(source))
        ending->ended();
}

// The head is queued; the rest comes from the source.
void ServerLoop::startStream(const SessionPtr& s, OpenStream stream) {
    ErrorCode ignored;
    s->socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(limits.streamSendBufferBytes)), ignored);
    s->stream = std::move(stream);
    s->chunkedStream = s->request.version != 10;
    enter(s, Phase::streaming);
}

// Asks the stream's source for what it has, queues it and sends it. A stop
// ends every stream after what its source has given.
void ServerLoop::pump(const SessionPtr& s) {
    if (s->phase != Phase::streaming || !s->stream)
        return;
    StreamParts parts = s->stream.next();
    if (!parts.text.empty()) {
        if (s->chunkedStream) {
            std::string chunk;
            appendChunk(chunk, parts.text);
            s->outgoing.push_back(std::move(chunk));
        } else {
            s->outgoing.push_back(std::move(parts.text));
        }
    }
    std::size_t backlog = 0;
    for (const std::string& part : s->outgoing)
        backlog += part.size();
    if (backlog > limits.streamBacklogBytes) {
        enter(s, Phase::closed);
        return;
    }
    if (parts.end || stopping) {
        if (s->chunkedStream) {
            std::string last;
            appendLastChunk(last);
            s->outgoing.push_back(std::move(last));
        }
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
    s->streamTimer->async_wait([this, s, at](const ErrorCode& error) {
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

bool answerWithStream(const Request& request, Answer& answer, const char* contentType,
                      std::shared_ptr<StreamSource> source) {
    StreamRoom* room = request.streamOffer.room;
    if (room == nullptr || !request.streamOffer.wake || room->connections == nullptr)
        return false;
    // A stream holds its descriptor for long: it opens only while the
    // descriptors the system allows now (an administrator may lower the limit
    // under the running service) leave the reserve free.
    if (room->connections->load() + room->reservedDescriptors >= platform::raiseOpenFileLimit())
        return false;
    answer.stream = OpenStream::open(std::move(source), *room);
    if (!answer.stream)
        return false;
    answer.removeHeaders(contentTypeHeader);
    answer.addHeader(contentTypeHeader, contentType);
    return true;
}

}  // namespace veltrix
