// Every limit of the server, shrunk so that it fires at once, with what a
// client sees when it does: one row per limit, on an in-process service.
#include "platform.h"
#include "raw_connection.h"
#include "route_fixture.h"
#include "server_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace veltrix {
namespace {

using test::RawConnection;
using test::RouteFixture;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char healthRequest[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr char chunkedRequest[] =
    "POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// What the client saw, and how long after the start of the scenario the
// server ended the connection.
struct Seen {
    std::string answer;
    Clock::duration closedAfter = Clock::duration::max();
};

std::string statusLineOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// Reads until the server ends the connection; the time is taken there.
Seen readUntilClosed(RawConnection& connection, Clock::time_point start) {
    const RawConnection::Received received = connection.receiveUntilClosed();
    Seen seen{received.bytes, {}};
    if (received.closed)
        seen.closedAfter = Clock::now() - start;
    return seen;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++found;
    return found;
}

// One limit: how it is shrunk, what the client does, what it then sees, and
// the limit's default, which the connection must end well before: the shrunk
// limit fired, not another.
struct LimitRow {
    const char* name;
    std::function<void(ServerLimits&)> shrink;
    std::function<Seen(RouteFixture&)> act;
    // How what the client saw starts; empty: it saw nothing at all.
    std::string expectedStart;
    // What it saw also holds this (empty: nothing more to look for).
    std::string expectedPart;
    Clock::duration defaultTime;
};

void PrintTo(const LimitRow& row, std::ostream* out) {
    *out << row.name;
}

// An idle connection after an answer ends at the keep-alive time.
Seen idleAfterAnAnswer(RouteFixture& fixture) {
    RawConnection connection(fixture.port, 5);
    connection.send(healthRequest);
    const auto start = Clock::now();
    return readUntilClosed(connection, start);
}

// A request whose head never ends ends at the request time, unanswered.
Seen headThatNeverEnds(RouteFixture& fixture) {
    RawConnection connection(fixture.port, 5);
    const auto start = Clock::now();
    connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    return readUntilClosed(connection, start);
}

Seen headOfSize(RouteFixture& fixture, std::size_t padding) {
    RawConnection connection(fixture.port, 5);
    const auto start = Clock::now();
    connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(padding, 'p') +
                    "\r\n\r\n");
    return readUntilClosed(connection, start);
}

Seen requestLineOfSize(RouteFixture& fixture, std::size_t padding) {
    RawConnection connection(fixture.port, 5);
    const auto start = Clock::now();
    connection.send("GET /health?" + std::string(padding, 'p') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return readUntilClosed(connection, start);
}

Seen headerLines(RouteFixture& fixture, std::size_t lines) {
    RawConnection connection(fixture.port, 5);
    const auto start = Clock::now();
    std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t i = 1; i < lines; ++i)
        head += "X-Line-" + std::to_string(i) + ": x\r\n";
    connection.send(head + "\r\n");
    return readUntilClosed(connection, start);
}

Seen bodyOfLength(RouteFixture& fixture, std::size_t length) {
    RawConnection connection(fixture.port, 5);
    const auto start = Clock::now();
    connection.send("POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(length) + "\r\n\r\n");
    return readUntilClosed(connection, start);
}

// A client that asks for more answers at once than the sockets' buffers hold
// and reads none, through a small window: the server's write waits for it,
// then gives up.
constexpr std::size_t pipelinedRequests = 2000;

Seen answersNobodyReads(RouteFixture& fixture) {
    RawConnection connection(fixture.port, 5, 1024, test::ClientSocket::ipv4, 88);
    std::string requests;
    for (std::size_t i = 0; i < pipelinedRequests; ++i)
        requests += healthRequest;
    const auto start = Clock::now();
    connection.send(requests);
    // The client reads nothing for a while: the pause is what is under test.
    std::this_thread::sleep_for(milliseconds(600));
    Seen seen = readUntilClosed(connection, start);
    const std::size_t answers = count(seen.answer, "HTTP/1.1 200 OK");
    seen.answer = (answers < pipelinedRequests ? "cut after " : "all of ") + std::to_string(answers) + " answers";
    return seen;
}

// After a refusal the server shuts its side (the client reads the end at
// once) and drops what the client still sends until the drain ends; then it
// closes, and the client's next bytes are refused. The client sends `chunk`
// every `pause` until then.
Seen sendingAfterARefusal(RouteFixture& fixture, std::size_t chunk, milliseconds pause) {
    RawConnection connection(fixture.port, 5);
    const auto start = Clock::now();
    connection.send(chunkedRequest);
    Seen seen{connection.receiveUntilClosed().bytes, {}};
    for (std::size_t sent = 0; sent < 16 * 1024 * 1024; sent += chunk) {
        if (!connection.send(std::string(chunk, 'x'))) {
            seen.closedAfter = Clock::now() - start;
            break;
        }
        std::this_thread::sleep_for(pause);
    }
    return seen;
}

// A stream whose client reads nothing while the record changes: it falls
// behind and loses its stream, with no last chunk.
Seen streamNobodyReads(RouteFixture& fixture) {
    RawConnection stream(fixture.port, 5, 1024, test::ClientSocket::ipv4, 88);
    const auto start = Clock::now();
    stream.send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto client = fixture.client();
    for (int i = 0; i < 40; ++i)
        client.Post(i % 2 == 0 ? "/api/v1/auth/sign-in/start" : "/api/v1/auth/sign-out", "{}", "application/json");
    Seen seen = readUntilClosed(stream, start);
    const bool ended = seen.answer.size() >= 5 && seen.answer.compare(seen.answer.size() - 5, 5, "0\r\n\r\n") == 0;
    seen.answer += ended ? "\r\nlast chunk" : "\r\ncut";
    return seen;
}

// At the connection limit the connection that has waited longest for a
// request is dropped for a new one, which is served.
Seen oneConnectionTooMany(RouteFixture& fixture) {
    const auto start = Clock::now();
    RawConnection oldest(fixture.port, 5);
    RawConnection next(fixture.port, 5);
    // The first is admitted before the second connects.
    next.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string served = statusLineOf(next.receiveUntilClosed().bytes);
    Seen seen = readUntilClosed(oldest, start);
    seen.answer = "new: " + served + "\r\noldest: " + (seen.answer.empty() ? "closed unanswered" : seen.answer);
    return seen;
}

// Beyond the connections whose owner could not be looked up, the next one is
// closed unanswered; the one held is still turned away when it asks.
Seen oneUnknownOwnerTooMany(RouteFixture& fixture) {
    const auto previous = platform::replacePeerUserCheck([](std::uintptr_t) { return platform::PeerOwner::unknown; });
    RawConnection held(fixture.port, 5);
    RawConnection next(fixture.port, 5);
    const auto start = Clock::now();
    Seen seen = readUntilClosed(next, start);
    held.send(healthRequest);
    const std::string heldAnswer = statusLineOf(held.receiveUntilClosed().bytes);
    platform::replacePeerUserCheck(previous);
    seen.answer = "next: " + (seen.answer.empty() ? std::string("closed unanswered") : seen.answer) + "\r\nheld: " +
                  heldAnswer;
    return seen;
}

// Beyond the open streams the next one is refused.
Seen oneStreamTooMany(RouteFixture& fixture) {
    RawConnection first(fixture.port, 5);
    first.send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string firstHead = first.receiveHead();
    RawConnection second(fixture.port, 5);
    const auto start = Clock::now();
    second.send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    Seen seen = readUntilClosed(second, start);
    seen.answer += "\r\nfirst: " + statusLineOf(firstHead);
    return seen;
}

const std::vector<LimitRow> limitRows{
    {"KeepAlive", [](ServerLimits& l) { l.keepAliveTime = milliseconds(100); }, idleAfterAnAnswer, "HTTP/1.1 200 OK",
     "", ServerLimits{}.keepAliveTime},
    {"RequestTime", [](ServerLimits& l) { l.requestTime = milliseconds(150); }, headThatNeverEnds, "", "",
     ServerLimits{}.requestTime},
    {"HeadSize", [](ServerLimits& l) { l.requestHeadBytes = 1024; }, [](RouteFixture& f) { return headOfSize(f, 1100); },
     "HTTP/1.1 431 Request Header Fields Too Large", "request heads of at most 1 KiB", ServerLimits{}.keepAliveTime},
    {"RequestLine", [](ServerLimits& l) { l.requestLineBytes = 256; },
     [](RouteFixture& f) { return requestLineOfSize(f, 256); }, "HTTP/1.1 414 URI Too Long",
     "request targets of at most 256 bytes", ServerLimits{}.keepAliveTime},
    {"HeaderLine", [](ServerLimits& l) { l.headerLineBytes = 512; }, [](RouteFixture& f) { return headOfSize(f, 512); },
     "HTTP/1.1 431 Request Header Fields Too Large", "header lines of at most 512 bytes each",
     ServerLimits{}.keepAliveTime},
    {"HeaderCount", [](ServerLimits& l) { l.headerCount = 8; }, [](RouteFixture& f) { return headerLines(f, 9); },
     "HTTP/1.1 431 Request Header Fields Too Large", "at most 8 header lines", ServerLimits{}.keepAliveTime},
    {"BodySize", [](ServerLimits& l) { l.requestBodyBytes = 16; }, [](RouteFixture& f) { return bodyOfLength(f, 17); },
     "HTTP/1.1 413 Payload Too Large", "\"payload_too_large\"", ServerLimits{}.keepAliveTime},
    {"WriteTime",
     [](ServerLimits& l) {
         l.writeTime = milliseconds(200);
         l.requestsPerConnection = pipelinedRequests;
     },
     answersNobodyReads, "cut after ", "", ServerLimits{}.writeTime},
    {"DrainTime", [](ServerLimits& l) { l.drainTime = milliseconds(150); },
     [](RouteFixture& f) { return sendingAfterARefusal(f, 1, milliseconds(20)); }, "HTTP/1.1 411 Length Required", "",
     ServerLimits{}.drainTime},
    {"DrainBytes", [](ServerLimits& l) { l.drainBytes = 1000; },
     [](RouteFixture& f) { return sendingAfterARefusal(f, 4096, milliseconds(1)); }, "HTTP/1.1 411 Length Required",
     "", ServerLimits{}.drainTime},
    {"StreamBacklog", [](ServerLimits& l) { l.streamBacklogBytes = 2048; }, streamNobodyReads, "HTTP/1.1 200 OK",
     "\r\ncut", ServerLimits{}.keepAliveTime},
    {"Connections", [](ServerLimits& l) { l.connections = 1; }, oneConnectionTooMany, "new: HTTP/1.1 200 OK",
     "oldest: closed unanswered", ServerLimits{}.keepAliveTime},
    {"UnknownOwnerConnections", [](ServerLimits& l) { l.unknownOwnerConnections = 1; }, oneUnknownOwnerTooMany,
     "next: closed unanswered", "held: HTTP/1.1 503 Service Unavailable", ServerLimits{}.keepAliveTime},
    {"Streams", [](ServerLimits& l) { l.streams = 1; }, oneStreamTooMany, "HTTP/1.1 503 Service Unavailable",
     "first: HTTP/1.1 200 OK", ServerLimits{}.keepAliveTime},
    // Streams are never dropped for a new connection: they take at most half
    // of the connections, so that the rest always has room.
    {"StreamsTakeAtMostHalfTheConnections", [](ServerLimits& l) { l.connections = 2; }, oneStreamTooMany,
     "HTTP/1.1 503 Service Unavailable", "first: HTTP/1.1 200 OK", ServerLimits{}.keepAliveTime},
};

ServerLimits shrunkFor(const LimitRow& row) {
    ServerLimits limits;
    row.shrink(limits);
    return limits;
}

struct LimitTest : ::testing::TestWithParam<LimitRow> {};

TEST_P(LimitTest, FiresWhenShrunkAndTheClientSeesItsEnd) {
    const LimitRow& row = GetParam();
    RouteFixture fixture(shrunkFor(row));
    const Seen seen = row.act(fixture);
    if (row.expectedStart.empty()) {
        EXPECT_EQ(seen.answer, "") << "an answer came before the limit";
    } else {
        EXPECT_EQ(seen.answer.rfind(row.expectedStart, 0), 0u) << seen.answer.substr(0, 400);
    }
    if (!row.expectedPart.empty()) {
        EXPECT_NE(seen.answer.find(row.expectedPart), std::string::npos) << seen.answer.substr(0, 400);
    }
    ASSERT_NE(seen.closedAfter, Clock::duration::max()) << "the connection was still open";
    EXPECT_LT(seen.closedAfter, row.defaultTime / 2) << "the connection ended, but not by the shrunk limit";
}

std::string rowName(const ::testing::TestParamInfo<LimitRow>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, LimitTest, ::testing::ValuesIn(limitRows), rowName);

}  // namespace
}  // namespace veltrix
