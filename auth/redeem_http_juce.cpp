// The redeem exchange through JUCE's web stream (WinINet on Windows). Its
// timeouts bound each step, not the whole exchange, so a watchdog cancels the
// stream at the deadline; redirects are left to the caller.
#include "redeem_http.h"

#include "json.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace veltrix {

namespace {

// Cancels the stream at the deadline unless the exchange has ended before.
struct Watchdog {
    // Must outlive the watchdog. postToWebsite declares the stream first, so it is destroyed only
    // after the thread has been joined.
    juce::WebInputStream& stream;
    std::mutex mutex;
    std::condition_variable wake;
    // `mutex` guards both flags.
    bool ended = false;
    bool fired = false;
    std::thread thread;

    Watchdog(juce::WebInputStream& watched, std::chrono::steady_clock::time_point deadline) : stream(watched) {
        // Started in the constructor's body, when the mutex, the condition and the flags that the
        // thread uses already exist.
        thread = std::thread([this, deadline] {
            std::unique_lock<std::mutex> lock(mutex);
            // Returns the predicate's value: true once `ended` is set, even if that happened
            // before the wait began, and false when the deadline passes first.
            if (wake.wait_until(lock, deadline, [this] { return ended; }))
                return;
            // Set before the cancel and under the lock, so a read that fails because of the cancel
            // is sure to find hasFired() true.
            fired = true;
            stream.cancel();
        });
    }
    ~Watchdog() {
        {
            // The lock must be released before the join, because the thread needs it to leave its
            // wait.
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        wake.notify_one();
        thread.join();
    }
    bool hasFired() {
        std::lock_guard<std::mutex> lock(mutex);
        return fired;
    }
};

int wholeMilliseconds(std::chrono::steady_clock::duration duration) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

WebsiteReply postToWebsite(const WebsiteRequest& request) {
    WebsiteReply reply;
    const int remainingMs = wholeMilliseconds(request.deadline - std::chrono::steady_clock::now());
    if (remainingMs <= 0)
        return reply;
    const juce::URL url = juce::URL(toJuceString(request.url))
                              .withPOSTData(juce::MemoryBlock(request.body.data(), request.body.size()));
    juce::WebInputStream stream(url, true);
    stream.withExtraHeaders(redeemRequestHeaders)
        .withConnectionTimeout(std::min(remainingMs, wholeMilliseconds(redeemConnectionTimeout)))
        .withNumRedirectsToFollow(0);

    Watchdog watchdog(stream, request.deadline);
    if (!stream.connect(nullptr))
        return reply;
    reply.status = stream.getStatusCode();
    reply.location = stream.getResponseHeaders()["Location"].trim().toStdString();
    char buffer[8192];
    while (reply.body.size() <= maximumReplyBytes) {
        // Never 0 inside the loop: with 65536 bytes kept it is 1, and that extra byte shows the
        // caller that the body was too long.
        const std::size_t room = maximumReplyBytes + 1 - reply.body.size();
        const int read = stream.read(buffer, static_cast<int>(std::min(room, sizeof buffer)));
        if (read <= 0)
            break;
        reply.body.append(buffer, static_cast<std::size_t>(read));
    }
    // Asked only after the body has been read, so a reply cut off by the deadline does not pass
    // for a whole one.
    reply.answered = reply.status > 0 && !watchdog.hasFired();
    return reply;
}

}  // namespace veltrix
