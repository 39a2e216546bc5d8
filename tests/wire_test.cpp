// What reaches the service on the wire: no request hides behind a refused one.
#include "raw_connection.h"
#include "json.h"
#include "records.h"
#include "platform.h"
#include "route_fixture.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace veltrix {
namespace {

using test::RawConnection;
using test::RouteFixture;
using test::ScopedEnvironment;

// The head must end with its last header's line break and carry no length of its own. The length
// is counted from the body, so the two can't disagree: {"openBrowser": true} gives Content-Length:
// 21, and an empty body gives 0 and ends at the blank line.
std::string request(const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A sign-in start that asks for the browser, as a page would smuggle it.
const std::string hiddenSignIn =
    request("POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n",
            "{\"openBrowser\": true}");

// Harmless kept-alive requests that push what follows past the first 4 KiB.
std::string pipelinedHealthChecks() {
    // Only whole requests of 41 bytes are added, so what follows starts on a request boundary. 99
    // copies make 4059 bytes, which is not enough; the loop ends at 100 copies and 4100 bytes.
    std::string padding;
    while (padding.size() <= 4096)
        padding += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return padding;
}

// Counts status lines. The space after the version is part of the match, so a request line, where
// a line break follows the version, would not count if it were echoed. Each match is 9 characters
// long, which is how far the search moves on.
int countAnswers(const std::string& bytes) {
    int answers = 0;
    for (std::size_t at = 0; (at = bytes.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
        ++answers;
    return answers;
}

// One way to be refused. The head is a function rather than a text because its Content-Length must
// cover the hidden bytes, whose size differs with the delivery.
struct Refusal {
    const char* name;
    int status;
    // The refused request's head; what follows it on the socket is its "body".
    std::string (*head)(std::size_t bodySize);
};

// Each row is refused for something in its head, before a body matters. A server that refused and
// then went on reading the same connection without skipping the body would take the hidden sign-in
// for the next request, which is what these rows provoke.
const Refusal refusals[] = {
    {"ForeignOrigin", 403,
     [](std::size_t size) {
         return "POST /api/v1/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                "Content-Type: text/plain\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
     }},
    {"ForeignHost", 403,
     [](std::size_t size) {
         return "POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: evil.example:45981\r\nContent-Length: " +
                std::to_string(size) + "\r\n\r\n";
     }},
    {"ChunkedBody", 411,
     [](std::size_t) {
         // The size is unused because a chunked request declares none. What follows on the socket
         // is not in chunk form either, so nothing in the stream tells where this body would end.
         return std::string("POST /api/v1/auth/sign-in/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n");
     }},
    {"GetWithBody", 400,
     [](std::size_t size) {
         return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
     }},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes, addresses included.
void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

// The order matters: caseName uses the value as an index into its list of names, so a new delivery
// needs a name at the same position.
enum class Delivery { sameWrite, secondWrite, pastFirst4KiB };

// The members depend on their order: bin is built first because path and launchRecord are made
// from it, and it is destroyed last, after path.
struct WireTest : ::testing::TestWithParam<std::tuple<Refusal, Delivery>>, RouteFixture {
    test::TemporaryDirectory bin;
    // The temporary directory goes in front of the existing PATH, so a search for xdg-open meets
    // the script there before an installed one, while other programs such as touch are still
    // found.
    ScopedEnvironment path{"PATH", bin.path.string() + ":" + std::getenv("PATH")};
    std::string launchRecord = bin.file("launched");

    WireTest() {
        const std::string opener = bin.file("xdg-open");
        test::writeFile(opener, "#!/bin/sh\ntouch '" + launchRecord + "'\n");
        ::chmod(opener.c_str(), 0755);
    }
};

// Sends a refused head with a complete sign-in request as its body, then checks both sides: the
// client sees one answer and a closed connection, and the service shows no trace of the sign-in.
// The refusal may not depend on how the bytes arrive, hence the three deliveries.
TEST_P(WireTest, NothingBehindARefusalIsHandledAndTheConnectionCloses) {
    const auto& [refusal, delivery] = GetParam();
    // The hidden request is 134 bytes long, so the longest delivery has 4100 + 134 = 4234 bytes
    // after the head, and the sign-in itself starts beyond the first 4096. The head is made
    // afterwards because it states this size.
    const std::string hidden = delivery == Delivery::pastFirst4KiB ? pipelinedHealthChecks() + hiddenSignIn : hiddenSignIn;
    const std::string head = refusal.head(hidden.size());

    RawConnection connection(port);
    ASSERT_TRUE(connection.connected);
    if (delivery == Delivery::secondWrite) {
        // Only the head goes out, and its answer is awaited before anything else is sent. The
        // service therefore has to refuse on the head alone; if it waited for the declared body,
        // no answer would come.
        ASSERT_TRUE(connection.send(head));
        const std::string answerHead = connection.receiveHead();
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The space after the status ends the number.
        ASSERT_EQ(answerHead.rfind("HTTP/1.1 " + std::to_string(refusal.status) + " ", 0), 0u) << answerHead;
        connection.send(hidden);  // may meet a closed socket
        const auto rest = connection.receiveUntilClosed();
        EXPECT_TRUE(rest.closed);
        // The refusal's status line was already taken by receiveHead, so no answer may be left
        // here, where the other branch, reading everything at once, expects exactly one.
        EXPECT_EQ(countAnswers(rest.bytes), 0) << rest.bytes;
    } else {
        ASSERT_TRUE(connection.send(head + hidden));
        const auto received = connection.receiveUntilClosed();
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(received.bytes.rfind("HTTP/1.1 " + std::to_string(refusal.status) + " ", 0), 0u) << received.bytes;
        EXPECT_EQ(countAnswers(received.bytes), 1) << received.bytes;
        EXPECT_NE(received.bytes.find("Connection: close\r\n"), std::string::npos);
    }
    // Three separate traces of a started sign-in: the state in memory, the state file on disk and
    // the opened browser. The answer count alone would miss a request that was handled without
    // being answered.
    EXPECT_FALSE(currentState().pendingAuth);
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));
    EXPECT_FALSE(std::filesystem::exists(launchRecord));
}

// Joins row and delivery, for example ForeignOrigin and secondWrite into ForeignOriginSecondWrite.
// GoogleTest wants each name unique within the suite and made of letters, digits and underscores,
// so the rows' names must keep to that.
std::string caseName(const ::testing::TestParamInfo<std::tuple<Refusal, Delivery>>& info) {
    static const char* const deliveries[] = {"SameWrite", "SecondWrite", "PastFirst4KiB"};
    return std::string(std::get<0>(info.param).name) + deliveries[static_cast<int>(std::get<1>(info.param))];
}

// Every refusal meets every delivery: 4 rows times 3 deliveries make 12 tests.
INSTANTIATE_TEST_SUITE_P(Table, WireTest,
                         ::testing::Combine(::testing::ValuesIn(refusals),
                                            ::testing::Values(Delivery::sameWrite, Delivery::secondWrite,
                                                              Delivery::pastFirst4KiB)),
                         caseName);

// What every answer's head and body look like on the wire. Every request
// accepts gzip and br, as browsers' do.
struct WireAnswer {
    const char* name;
    // The complete bytes to send, blank line and body included; nothing is added to them later.
    std::string request;
    int status;
    // The one error document as its body; otherwise none (or, for a good
    // answer, whatever the route answers).
    bool errorDocument;
};

// Ends with its own line break, so a row adds just one more to finish the head. It has to stand
// above the table: both are initialized at run time, in the order in which they are written in
// this file.
const std::string acceptsCompression = "Accept-Encoding: gzip, deflate, br\r\n";

// Some rows depend on exact bytes. In HeaderLineTooLong the name, colon and space take 8
// characters and the filler 8183, 8191 before the line break. TooLarge declares 2000000 bytes but
// sends none, so the refusal must come from the declared length. ChunkedBody is well formed, so
// its 411 is about the missing length and not about broken chunks.
const WireAnswer wireAnswers[] = {
    {"Health", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + acceptsCompression + "\r\n", 200, false},
    {"HeadOfHealth", "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + acceptsCompression + "\r\n", 200, false},
    {"AuthStatus", "GET /api/v1/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + acceptsCompression + "\r\n", 200, false},
    {"ForeignOrigin",
     "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n" + acceptsCompression + "\r\n", 403,
     true},
    {"ForeignHostOnHead", "HEAD /health HTTP/1.1\r\nHost: evil.example\r\n" + acceptsCompression + "\r\n", 403, true},
    {"ForeignPreflight",
     "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n" + acceptsCompression + "\r\n",
     403, false},
    {"ControlByte", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\x01b\r\n" + acceptsCompression + "\r\n", 400,
     true},
    {"GetWithBody", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n" + acceptsCompression + "\r\n{}",
     400, true},
    // One byte past the longest header line: refused on a route answered on
    // the loop as on any other.
    {"HeaderLineTooLong",
     "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: " + std::string(8191 - 8, 'a') + "\r\n" + acceptsCompression +
         "\r\n",
     431, true},
    {"UnknownMethod", "TRACE /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + acceptsCompression + "\r\n", 400, true},
    {"ChunkedBody",
     "POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n" + acceptsCompression +
         "\r\n2\r\n{}\r\n0\r\n\r\n",
     411, true},
    {"TooLarge",
     "POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n" + acceptsCompression + "\r\n",
     413, true},
    {"TargetTooLong",
     "GET /health?x=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + acceptsCompression + "\r\n", 414,
     true},
    {"ContentCoding",
     "POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n" +
         acceptsCompression + "\r\n{}",
     415, true},
    {"UnknownPath", "GET /api/v1/other HTTP/1.1\r\nHost: 127.0.0.1\r\n" + acceptsCompression + "\r\n", 404, false},
    {"WrongMethod", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + acceptsCompression + "\r\n", 404,
     false},
    {"HeadOfTheCallback",
     "HEAD /api/v1/auth/callback?handoff=x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + acceptsCompression + "\r\n", 405, false},
};

void PrintTo(const WireAnswer& answer, std::ostream* out) {
    *out << answer.name;
}

struct WireAnswerTest : ::testing::TestWithParam<WireAnswer>, RouteFixture {};

// Each row is sent on a fresh connection and its answer is split into head and body by hand,
// because an HTTP client library could hide or rewrite the very headers under test.
TEST_P(WireAnswerTest, HeadersAreTheServicesOwnAndErrorsCarryTheErrorDocument) {
    const WireAnswer& row = GetParam();
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected);
    ASSERT_TRUE(connection.send(row.request));
    // Also decides how to read: a refusal must close, so everything up to the end can be
    // collected, while waiting for the end of a good answer would wait on a connection that stays
    // open.
    const bool refused = row.status >= 400;
    // A good answer keeps its connection; its head is what matters here.
    const std::string bytes = refused ? connection.receiveUntilClosed().bytes : connection.receiveHead();
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << bytes;
    // The head keeps the line break of its last header, so a search such as "Connection:
    // close\r\n" also finds a header in last place. The body starts after all four bytes of the
    // separator.
    const std::string head = bytes.substr(0, headEnd + 2);
    const std::string body = bytes.substr(headEnd + 4);

    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(row.status) + " ", 0), 0u) << head;
    EXPECT_EQ(head.find("Accept-Ranges:"), std::string::npos) << "a range offered:\n" << head;
    EXPECT_EQ(head.find("Content-Encoding:"), std::string::npos) << "a compressed answer:\n" << head;
    if (refused) {
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Keep-Alive:"), std::string::npos) << "Keep-Alive beside Connection: close:\n" << head;
    }
    if (row.errorDocument) {
        EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
        // An answer to HEAD has the headers of the error document but no body, so there is nothing
        // to parse for such a row.
        const bool headRequest = row.request.rfind("HEAD ", 0) == 0;
        if (!headRequest) {
            juce::var document;
            ASSERT_TRUE(parseJson(body, document)) << body;
            EXPECT_EQ(jsonMemberText(document, "message").rfind("Veltrix Service ", 0), 0u) << body;
            EXPECT_FALSE(jsonMemberText(document, "status").empty()) << body;
            // Together with the two checks above this fixes the document's shape: message and
            // status, and no third member that would tell the client more.
            EXPECT_EQ(members(document).getProperties().size(), 2) << body;
        }
    } else if (refused) {
        // These refusals, such as an unknown path or a foreign preflight, must come without a
        // body, not with a page of the HTTP library's own.
        EXPECT_EQ(body, "") << head;
    }
}

std::string wireAnswerName(const ::testing::TestParamInfo<WireAnswer>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, WireAnswerTest, ::testing::ValuesIn(wireAnswers), wireAnswerName);

struct KeepAliveTest : ::testing::Test, RouteFixture {};

TEST_F(KeepAliveTest, PipelinedGoodRequestsAreAllAnsweredOnOneConnection) {
    RawConnection connection(port, 2);
    ASSERT_TRUE(connection.connected);
    std::string pipelined;
    for (int i = 0; i < 3; ++i)
        pipelined += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The last request goes to another route than the first three, and with localhost as its host,
    // so the connection must survive a change of both. Its empty body is declared as
    // Content-Length: 0.
    pipelined += request("POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: localhost\r\n", "");
    ASSERT_TRUE(connection.send(pipelined));
    // Starts empty, which the loop allows: with fewer than 4 answers counted its condition is
    // already true, so back() is not called on an empty string.
    std::string received;
    char buffer[4096];
    // Every answer here is a JSON document, so the last one is whole at its closing brace.
    while (countAnswers(received) < 4 || received.back() != '}') {
        // One read may bring part of an answer or several at once, hence the loop. Zero means the
        // service closed and a negative value an error or a timeout; both end the test, with what
        // had arrived so far.
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received.find("Connection: close"), std::string::npos);
    // Still open: one more request is answered.
    ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(connection.receiveHead().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// The last answer of a connection says it closes; requests pipelined behind
// it are drained, not left to reset the connection and destroy the answers
// the client has not read yet.
TEST_F(KeepAliveTest, RequestsPipelinedBeyondTheLastLoseNoAnswer) {
    RawConnection connection(port, 5);
    ASSERT_TRUE(connection.connected);
    std::string pipelined;
    // 300 requests of 41 bytes are 12300 bytes in one send. The number has to stay above
    // requestsPerConnection, or no request would be left over behind the last answer.
    for (int i = 0; i < 300; ++i)
        pipelined += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(connection.send(pipelined));
    const auto received = connection.receiveUntilClosed();
    EXPECT_TRUE(received.closed);
    // The expected number is read from the default limits, so the test follows a change of the
    // default. Fewer answers would mean that some were lost when the connection closed.
    EXPECT_EQ(countAnswers(received.bytes), static_cast<int>(ServerLimits{}.requestsPerConnection));
    EXPECT_NE(received.bytes.rfind("Connection: close\r\n"), std::string::npos);
}

TEST_F(KeepAliveTest, HeadOnTheCallbackNeverRedeems) {
    ServiceAuthState pending;
    // The sign-in is current, from now until an hour from now, so a callback that did act on HEAD
    // would find something to redeem and the test would notice.
    pending.pendingAuth = PendingAuth{"c0ffee", "http://127.0.0.1:9", currentTimeUnixMs(),
                                      currentTimeUnixMs() + test::hourMs};
    recomputeAuthState(pending);
    setState(pending);
    const auto result = client().Head("/api/v1/auth/callback?handoff=one-time");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 405);
    EXPECT_EQ(result->get_header_value("Allow"), "GET, OPTIONS");
    // The whole state is compared, not just the pending part: a HEAD request, as link previews and
    // prefetchers send it, must not use up the one-time code.
    EXPECT_EQ(currentState(), pending);
}

// Whether an answer ends its connection follows the Connection header, on a
// route answered on the loop (/health) as on one answered on a worker
// (sign-out), and the answer says so.
struct ConnectionEnd {
    const char* name;
    std::string request;
    // True when the answer must announce the close and the service must then end the connection;
    // false when a second request must still be answered.
    bool closes;
};

void PrintTo(const ConnectionEnd& row, std::ostream* out) {
    *out << row.name;
}

// Stops before the blank line on purpose: each row that uses it adds its Connection header and
// ends the head.
const std::string signOut = "POST /api/v1/auth/sign-out HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";

// The two escaped rows check that header values are not percent-decoded. Decoded, %63lose would
// read as close, and close%00x would hold a NUL at which a comparison of C strings stops, right
// after close. The HTTP/1.0 rows turn the default round: without keep-alive such a connection
// ends.
const ConnectionEnd connectionEnds[] = {
    {"KeptAlive", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
    {"Close", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", true},
    {"CloseInCapitals", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: CLOSE\r\n\r\n", true},
    {"CloseAmongOptions", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, close\r\n\r\n", true},
    {"EscapedCloseIsNoOption", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: %63lose\r\n\r\n", false},
    {"CloseBeforeAnEscapedNulIsNoOption", signOut + "Connection: close%00x\r\n\r\n", false},
    {"CloseOnAWorker", signOut + "Connection: close\r\n\r\n", true},
    {"Http10", "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", true},
    {"Http10KeptAlive", "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", false},
};

struct ConnectionEndTest : ::testing::TestWithParam<ConnectionEnd>, RouteFixture {};

// Checks that three things agree: the Connection header, the Keep-Alive header and what really
// happens to the socket when a second request is sent.
TEST_P(ConnectionEndTest, TheAnswerSaysWhetherTheConnectionGoesOn) {
    const ConnectionEnd& row = GetParam();
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected);
    ASSERT_TRUE(connection.send(row.request));
    const std::string head = connection.receiveHead();
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // Compares two truth values, so it fails both when an announced close is missing and when one
    // appears on a connection that goes on. The next check is its mirror image: Keep-Alive is
    // absent exactly when the connection closes.
    EXPECT_EQ(head.find("Connection: close\r\n") != std::string::npos, row.closes) << head;
    EXPECT_EQ(head.find("Keep-Alive:") == std::string::npos, row.closes) << head;
    // An HTTP/1.0 client keeps its connection only when the answer says so.
    const bool http10 = row.request.find(" HTTP/1.0\r\n") != std::string::npos;
    // In HTTP/1.1 staying open is the default and goes unsaid, so the header is expected in just
    // one case: a kept HTTP/1.0 connection.
    EXPECT_EQ(head.find("Connection: keep-alive\r\n") != std::string::npos, http10 && !row.closes) << head;
    // A next request is answered only on a connection that goes on.
    connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");  // may meet a closed socket
    // The second request asks for a close itself, so reading to the end finishes on a kept
    // connection too. The rest may begin with the first answer's body, but that has no status line
    // and does not add to the count.
    const auto rest = connection.receiveUntilClosed();
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(countAnswers(rest.bytes), row.closes ? 0 : 1) << rest.bytes;
}

std::string connectionEndName(const ::testing::TestParamInfo<ConnectionEnd>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionEndTest, ::testing::ValuesIn(connectionEnds), connectionEndName);

// A head whose end comes after the keep-alive time but within the request
// time, which runs from its first byte, is read whole and checked like one
// sent at once.
struct SlowHead {
    const char* name;
    std::string firstPart;
    std::string secondPart;
    // Only the beginning of the status line, up to the space after the code, so the reason phrase
    // is left open.
    const char* statusLine;
};

void PrintTo(const SlowHead& slowHead, std::ostream* out) {
    *out << slowHead.name;
}

// 200 milliseconds keep the test quick. The other limits stay at their defaults, and the request
// time among them must remain longer than the pause in the test.
ServerLimits shortKeepAlive() {
    ServerLimits limits;
    limits.keepAliveTime = std::chrono::milliseconds(200);
    return limits;
}

struct SlowHeadTest : ::testing::TestWithParam<SlowHead>, RouteFixture {
    SlowHeadTest() : RouteFixture(shortKeepAlive()) {}
};

// Sends a head in two parts with a pause of 3 * 200 = 600 milliseconds between them, longer than
// the keep-alive time. The late part must neither be cut off nor slip past the checks that a head
// sent at once goes through.
TEST_P(SlowHeadTest, TheEndOfTheHeadAfterTheReadTimeoutIsCheckedLikeTheRest) {
    const SlowHead& slowHead = GetParam();
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(slowHead.firstPart));
    // The client is slow: the pause is what is under test.
    std::this_thread::sleep_for(shortKeepAlive().keepAliveTime * 3);
    ASSERT_TRUE(connection.send(slowHead.secondPart));
    const std::string head = connection.receiveHead();
    EXPECT_EQ(head.rfind(slowHead.statusLine, 0), 0u) << head;
}

std::string slowHeadName(const ::testing::TestParamInfo<SlowHead>& row) {
    return row.param.name;
}

// The late part carries the deciding bytes in each row. The control byte must still lead to 400.
// The range must still be ignored: honoured, it would give 206 or 416 rather than 200. The last
// row splits the path itself, /hea and lth.
INSTANTIATE_TEST_SUITE_P(
    Table, SlowHeadTest,
    ::testing::Values(SlowHead{"ControlByteInTheLatePart", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                               std::string("X-Late: a\x01b\r\n\r\n"), "HTTP/1.1 400 "},
                      SlowHead{"RangeInTheLatePart", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                               "Range: bytes=9999-\r\n\r\n", "HTTP/1.1 200 "},
                      SlowHead{"RequestLineCutShort", "GET /hea", "lth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                               "HTTP/1.1 200 "}),
    slowHeadName);

// The answers that a client running as `user` gets, each on its own
// connection, from a child process that has given up root.
std::vector<std::string> answersAsUser(const char* user, int port, const std::vector<std::string>& requests) {
    const passwd* account = ::getpwnam(user);
    if (account == nullptr)
        return {};
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    // A separate process is needed because giving up root cannot be undone: done here, it would
    // hold for the tests that follow. The child leaves with _exit, so it does not run the exit
    // handlers or flush the buffers it copied from the test program.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The user id must be changed last. Once root is gone, the process may no longer drop its
        // supplementary groups or change its group.
        if (::setgroups(0, nullptr) != 0 || ::setgid(account->pw_gid) != 0 || ::setuid(account->pw_uid) != 0)
            ::_exit(2);
        for (const std::string& raw : requests) {
            // Opened after the change of user, so the socket belongs to that user and not to the
            // test's own.
            RawConnection connection(port, 5);
            connection.send(raw);
            // A NUL ends each answer, even an empty one, so the parent gets one entry per request
            // and an unanswered request does not shift the ones after it.
            std::string answer = connection.receiveUntilClosed().bytes + '\0';
            if (::write(pipeFds[1], answer.data(), answer.size()) < 0)
                ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // With the parent's own copy of the write end closed, read returns 0 as soon as the child
    // ends. The pipe is emptied before waitpid, because a child blocked on a full pipe would never
    // end.
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> answers;
    // Splits at the NULs: "A\0B\0" gives A from 0 to 1, then B from 2 to 3, and the search from 4
    // finds nothing. If the child failed early the list is short, which callers notice by its
    // size.
    for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        answers.push_back(all.substr(start, end - start));
    return answers;
}

// Compared byte for byte, so the line breaks, the indentation and the order of the members are
// part of what is tested.
const std::string otherUserDocument =
    "{\r\n  \"status\": \"forbidden\",\r\n  \"message\": \"Veltrix Service does not accept requests from "
    "another user of this machine.\"\r\n}";

struct OtherUserTest : ::testing::Test, RouteFixture {
    // Every route and its preflight, each followed by a pipelined second request.
    std::vector<std::string> everyRequest() const {
        // The order is used by the test below: 0 to 3 are the GET requests, 4 and 5 the POST
        // requests, 6 to 11 the preflights. It picks 0, 2 and 6 by number, so a new route in
        // between moves them.
        std::vector<std::string> all;
        const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (const char* path : {"/health", "/api/v1/service/status", "/api/v1/auth/status", "/api/v1/auth/callback?handoff=h"})
            all.push_back(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + health);
        for (const char* path : {"/api/v1/auth/sign-in/start", "/api/v1/auth/sign-out"})
            all.push_back(request(std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", "{}") + health);
        for (const char* path : {"/health", "/api/v1/service/status", "/api/v1/auth/status", "/api/v1/auth/sign-in/start",
                                 "/api/v1/auth/sign-out", "/api/v1/auth/callback"})
            all.push_back(std::string("OPTIONS ") + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + ownPageOrigin() + "\r\n"
                          "Access-Control-Request-Method: POST\r\n\r\n" + health);
        return all;
    }
};

TEST_F(OtherUserTest, EveryRequestOfAnotherUserIsRefusedAndTheAccountStays) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // A signed-in account gives the other user something to see or to end: a served status would
    // reveal it and a served sign-out would change it.
    const ServiceAuthState signedIn = test::signedInRecord(currentTimeUnixMs());
    setState(signedIn);

    const auto requests = everyRequest();
    const auto answers = answersAsUser("nobody", port, requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string& answer = answers[i];
        const std::string requestLine = requests[i].substr(0, requests[i].find('\r'));
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << requestLine << "\n" << answer;
        // Each entry holds two requests, so a count of one shows that the pipelined one was
        // dropped with the connection.
        EXPECT_EQ(countAnswers(answer), 1) << requestLine;
        if (requestLine.rfind("OPTIONS", 0) != 0) {
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), otherUserDocument) << requestLine;
        }
        EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << requestLine;
    }
    EXPECT_EQ(currentState(), signedIn);
    EXPECT_FALSE(std::filesystem::exists(stateFilePath));

    // The same requests as root are served.
    const std::string closing = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // The same helper is used with root, so only the user differs from the refused run. The added
    // request closes the connection, without which reading to the end would wait on a kept one.
    const auto served = answersAsUser("root", port, {requests[0] + closing, requests[2] + closing, requests[6] + closing});
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served[0];
    EXPECT_NE(served[1].find("\"authState\": \"signed_in\""), std::string::npos) << served[1];
    EXPECT_EQ(served[2].rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << served[2];
}

TEST_F(OtherUserTest, ConnectionNotKnownAsTheOwnersIsTurnedAwayAsTheLookupSays) {
    const std::string unavailableDocument =
        "{\r\n  \"status\": \"unavailable\",\r\n  \"message\": \"Veltrix Service cannot tell who is connecting "
        "right now.\"\r\n}";
    struct Case {
        // Names the wrong behaviour that the case guards against; a failed check prints it.
        const char* fault;
        platform::PeerUserCheck check;
        const char* method;
        int status;
        std::string body;
    };
    const std::vector<Case> cases{
        {"a client that is not there any more served",
         [](std::uintptr_t) { return platform::PeerOwner::otherUser; }, "GET", 403, otherUserDocument},
        {"a lookup that could not run taken for another user",
         [](std::uintptr_t) { return platform::PeerOwner::unknown; }, "GET", 503, unavailableDocument},
        {"a preflight whose lookup could not run given a body or another status",
         [](std::uintptr_t) { return platform::PeerOwner::unknown; }, "OPTIONS", 503, ""},
    };
    for (const Case& c : cases) {
        // The real lookup is swapped for a fixed answer because neither result can be produced
        // reliably from outside. It is put back right after the request and before the first
        // ASSERT, which would leave the function and keep the fake for later tests.
        const auto previous = platform::replacePeerUserCheck(c.check);
        httplib::Headers headers{{"Origin", ownPageOrigin()}, {"Access-Control-Request-Method", "POST"}};
        const auto result = std::string(c.method) == "GET" ? client().Get("/api/v1/auth/status")
                                                           : client().Options("/api/v1/auth/sign-in/start", headers);
        platform::replacePeerUserCheck(previous);
        ASSERT_TRUE(result) << c.fault << ": " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status) << c.fault;
        EXPECT_EQ(result->body, c.body) << c.fault;
        EXPECT_EQ(result->get_header_value("Connection"), "close") << c.fault;
        EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin")) << c.fault;
    }
}

}  // namespace
}  // namespace veltrix
