// veltrix-stream-fanout: opens COUNT auth event streams on the loopback PORT
// and reads the first event of each, then prints "holding OPEN" (the streams
// that were served). At the first line on standard input it starts a sign-in,
// which changes the record, and prints "fanout MS REACHED": the time until
// every open stream has received the change, and the streams it reached.
// A line "changes RATE" then makes RATE changes a second (a sign-out and a
// sign-in start in turn: each changes the record, whatever it was) while it
// reads every stream, until the next line; then it prints "changes MADE
// IN_ORDER": the changes made, and the streams that received every event in
// order (each event the same text as on every other stream, and each one
// updated later than the one before). A line "delays RATE" makes RATE changes a
// second in the same way until the next line; then it prints "delays MADE
// ANSWER_P99 AFTER_ANSWER_P99 AFTER_SEND_P99 MISSED" in milliseconds: each
// change's request from its send to its answer's head, and each change's
// event on every open stream from that answer and from that send (a negative
// figure is an event that came before the answer), and the events that never
// came. Any other line makes one change as the first line does. It ends at
// the end of standard input.
//   veltrix-stream-fanout PORT COUNT
#include "platform.h"
#include "raw_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

using veltrix::test::RawConnection;

using Clock = std::chrono::steady_clock;

struct Stream {
    std::unique_ptr<RawConnection> connection;
    // What has arrived and is not a whole event yet.
    std::string received;
    std::size_t events = 0;
    // When the read that completed each event returned.
    std::vector<Clock::time_point> arrivals;
    bool inOrder = true;
    bool served = false;
};

// The events in the order the first stream to get each saw them; every other
// stream must see the same texts in the same order.
std::vector<std::string> eventsSeen;
bool eventsSeenInOrder = true;

std::string lastUpdatedText(const std::string& event) {
    const std::string name = "\"lastUpdatedAtUtc\":";
    const auto at = event.find(name);
    if (at == std::string::npos)
        return std::string();
    const auto start = event.find('"', at + name.size());
    const auto end = start == std::string::npos ? start : event.find('"', start + 1);
    return end == std::string::npos ? std::string() : event.substr(start + 1, end - start - 1);
}

// Takes the whole events out of what has arrived and checks each against the
// same event on the other streams. Times of one offset compare as text.
void takeEvents(Stream& stream, Clock::time_point arrived) {
    for (;;) {
        const auto start = stream.received.find("data: ");
        const auto end = start == std::string::npos ? start : stream.received.find("\n\n", start);
        if (end == std::string::npos)
            return;
        std::string event = stream.received.substr(start, end - start);
        stream.received.erase(0, end + 2);
        if (stream.events == eventsSeen.size()) {
            if (!eventsSeen.empty() && !(lastUpdatedText(eventsSeen.back()) < lastUpdatedText(event)))
                eventsSeenInOrder = false;
            eventsSeen.push_back(std::move(event));
        } else if (eventsSeen[stream.events] != event) {
            stream.inOrder = false;
        }
        ++stream.events;
        stream.arrivals.push_back(arrived);
    }
}

// Reads what has arrived on every stream until each has `events` events (or
// has ended, or `silence` passes without a byte, or `stop` is set); streams
// that end are dropped.
void readUntil(std::vector<Stream>& streams, const std::atomic<std::size_t>& events,
               std::chrono::milliseconds silence = std::chrono::seconds(10),
               const std::atomic<bool>* stop = nullptr) {
    auto lastByte = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<Stream*> owners;
        for (Stream& stream : streams)
            if (stream.connection && stream.events < events.load()) {
                waiting.push_back(pollfd{stream.connection->fd, POLLIN, 0});
                owners.push_back(&stream);
            }
        if (waiting.empty() || (stop != nullptr && stop->load()) ||
            std::chrono::steady_clock::now() - lastByte > silence)
            return;
        if (::poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        lastByte = std::chrono::steady_clock::now();
        char buffer[16384];
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0)
                continue;
            const ssize_t n = ::recv(waiting[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                owners[i]->connection.reset();
                continue;
            }
            owners[i]->received.append(buffer, static_cast<std::size_t>(n));
            takeEvents(*owners[i], Clock::now());
        }
    }
}

struct Change {
    Clock::time_point sent;
    Clock::time_point answered;
};

Change send(int port, const char* path) {
    RawConnection connection(port);
    Change change{Clock::now(), {}};
    connection.send(std::string("POST ") + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    connection.receiveHead();
    change.answered = Clock::now();
    connection.receiveUntilClosed();
    return change;
}

// Changes the record `rate` times a second until `stop`, each kept in `made`.
void makeChanges(int port, int rate, const std::atomic<bool>& stop, std::vector<Change>& made) {
    const auto interval = std::chrono::microseconds(1000000 / rate);
    auto next = Clock::now();
    while (!stop.load()) {
        made.push_back(send(port, made.size() % 2 == 0 ? "/api/v1/auth/sign-out" : "/api/v1/auth/sign-in/start"));
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

// The nearest-rank 99th percentile; 0 for none.
double p99(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: veltrix-stream-fanout PORT COUNT\n");
        return 2;
    }
    veltrix::platform::raiseOpenFileLimit();
    const int port = std::atoi(argv[1]);
    std::vector<Stream> streams(static_cast<std::size_t>(std::atoi(argv[2])));
    for (Stream& stream : streams) {
        stream.connection = std::make_unique<RawConnection>(port);
        stream.connection->send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    std::atomic<std::size_t> expected{1};
    readUntil(streams, expected);
    std::size_t open = 0;
    for (Stream& stream : streams) {
        // A refused stream (503) has no event.
        stream.served = stream.connection && stream.events == 1;
        if (!stream.served)
            stream.connection.reset();
        open += stream.served ? 1 : 0;
    }
    std::printf("holding %zu\n", open);
    std::fflush(stdout);

    // The streams are read while the changes are made, so that each event is
    // timed as it comes and no stream's socket fills meanwhile.
    const auto changeUntilNextLine = [&](int rate) {
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> unbounded{static_cast<std::size_t>(-1)};
        std::thread reader([&] { readUntil(streams, unbounded, std::chrono::hours(1), &stop); });
        std::vector<Change> made;
        std::thread changer([&] { makeChanges(port, std::max(1, rate), stop, made); });
        std::string next;
        std::getline(std::cin, next);
        stop = true;
        changer.join();
        reader.join();
        expected = expected + made.size();
        readUntil(streams, expected);
        return made;
    };

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("changes ", 0) == 0) {
            const std::size_t from = expected;
            const std::size_t made = changeUntilNextLine(std::atoi(line.c_str() + 8)).size();
            std::size_t inOrder = 0;
            for (Stream& stream : streams)
                inOrder += stream.connection && stream.inOrder && stream.events == from + made ? 1 : 0;
            std::printf("changes %zu %zu\n", made, eventsSeenInOrder ? inOrder : 0);
        } else if (line.rfind("delays ", 0) == 0) {
            const std::size_t from = expected;
            const std::vector<Change> made = changeUntilNextLine(std::atoi(line.c_str() + 7));
            std::vector<double> answers;
            std::vector<double> afterAnswer;
            std::vector<double> afterSend;
            std::size_t missed = 0;
            for (const Change& change : made)
                answers.push_back(millisecondsBetween(change.sent, change.answered));
            // A stream that ended mid-way missed the rest of the changes.
            for (const Stream& stream : streams) {
                if (!stream.served)
                    continue;
                for (std::size_t k = 0; k < made.size(); ++k) {
                    if (from + k >= stream.arrivals.size()) {
                        ++missed;
                        continue;
                    }
                    afterAnswer.push_back(millisecondsBetween(made[k].answered, stream.arrivals[from + k]));
                    afterSend.push_back(millisecondsBetween(made[k].sent, stream.arrivals[from + k]));
                }
            }
            std::printf("delays %zu %.2f %.2f %.2f %zu\n", made.size(), p99(answers), p99(afterAnswer), p99(afterSend),
                        missed);
        } else {
            const auto changedAt = Clock::now();
            send(port, "/api/v1/auth/sign-in/start");
            expected = expected + 1;
            readUntil(streams, expected);
            const double took = millisecondsBetween(changedAt, Clock::now());
            std::size_t reached = 0;
            for (Stream& stream : streams)
                reached += stream.connection && stream.events >= expected ? 1 : 0;
            std::printf("fanout %.1f %zu\n", took, reached);
        }
        std::fflush(stdout);
    }
    return 0;
}
