// An answer that goes on after its handler has returned (an event stream):
// the handler hands the loop a source, and the loop sends what it gives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace veltrix {

struct Request;
struct Answer;

// What a stream's source hands the loop each time the loop asks.
struct StreamParts {
    // Sent as it is (in a chunk of its own on HTTP/1.1); may be empty.
    std::string text;
    // The answer ends after `text`: its last chunk goes out and the connection closes.
    bool end = false;
    // The loop asks again at the latest after this long, woken or not; 0: only when woken.
    std::chrono::milliseconds askAgainWithin{0};
};

// The source of such an answer. The loop calls both on its own thread, so
// they must not block.
struct StreamSource {
    // Called once the head is out, after each wake, and when askAgainWithin has passed.
    std::function<StreamParts()> next;
    // Called once when the stream has ended, however it ended (also when it
    // never began: a HEAD request, a handler that threw, a stop).
    std::function<void()> ended;
};

// The server's count of open streams and its bounds; only OpenStream changes
// the count.
struct StreamRoom {
    std::atomic<std::size_t> open{0};
    std::size_t limit = 0;
    // The server's open connections and the descriptors it keeps free.
    const std::atomic<std::size_t>* connections = nullptr;
    std::size_t reservedDescriptors = 0;
};

// A stream's source and its place among the open streams, for as long as
// the stream lasts: when it ends (a move leaves nothing behind) the source
// hears `ended` and the place is given back.
class OpenStream {
public:
    OpenStream() = default;
    // Takes a place in the room for the source; an empty OpenStream, and the
    // source never hears of it, when the room is full.
    static OpenStream open(std::shared_ptr<StreamSource> source, StreamRoom& room);
    OpenStream(OpenStream&& other) noexcept;
    OpenStream& operator=(OpenStream&& other) noexcept;
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
    ~OpenStream();

    explicit operator bool() const { return source != nullptr; }
    // Called on the loop only.
    StreamParts next() const { return source->next(); }
    // Ends it now; nothing when it has ended already.
    void end();

private:
    OpenStream(std::shared_ptr<StreamSource> source, StreamRoom* room);

    std::shared_ptr<StreamSource> source;
    StreamRoom* room = nullptr;
};

// What the server offers a request that may answer with a stream: set for
// the requests that run on workers.
struct StreamOffer {
    // Makes the loop ask this connection's stream source for its next parts
    // soon. Any thread; never blocks; does nothing once the connection or the
    // loop is gone.
    std::function<void()> wake;
    StreamRoom* room = nullptr;
};

// Makes the answer a stream with no thread of its own: its head is written
// (chunked for HTTP/1.1; for HTTP/1.0 without a length, ending with the
// connection), and the loop then sends what `source` gives. False, leaving
// the answer alone, for a request that runs on the loop (no offer), when the
// server's streams are all taken, and when the descriptors the system allows
// now leave no room for a stream.
bool answerWithStream(const Request& request, Answer& answer, const char* contentType,
                      std::shared_ptr<StreamSource> source);

}  // namespace veltrix
