// An answer that goes on after its handler has returned (an event stream):
// the handler hands the loop a source, and the loop sends what it gives.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace veltrix {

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
    // never began: a HEAD request, a stop).
    std::function<void()> ended;
};

// Makes the answer a stream with no thread of its own: its head is written
// (chunked for HTTP/1.1, for HTTP/1.0 without a length, ending with the
// connection), and the loop then sends what `source` gives. False, leaving
// the answer alone, for a request that runs on the loop (no wakeStream), when
// the server's streams are all taken, and when the descriptors the system
// allows now leave no room for a stream.
bool answerWithStream(const httplib::Request& request, httplib::Response& response, const char* contentType,
                      std::shared_ptr<StreamSource> source);

}  // namespace veltrix
