// A request is read once, by Beast's parser under the server's limits: the
// guard judges the head it gives and the handlers get it. What a strict
// parser refuses is refused, whole or in pieces.
#include "raw_connection.h"
#include "request_reader.h"
#include "server.h"
#include "test_support.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrix {
namespace {

using test::RawConnection;
using Step = RequestReader::Step;

constexpr char host[] = "Host: 127.0.0.1\r\n";

// What the reader made of a head: its refusal, or the request line's parts,
// the framing and the headers the guard decides on, as text.
std::string viewOf(RequestReader& reader, Step step) {
    if (step == Step::refused)
        return "refused " + std::to_string(reader.refusalStatus());
    if (step == Step::needMore)
        return "waits";
    const Request& head = reader.head();
    std::string view = head.method + " " + head.path;
    if (!head.query.empty())
        view += " ?" + head.query;
    if (!head.authority.empty())
        view += " @" + head.authority;
    static const char* const framings[] = {"", " length ", " no length", " too large "};
    view += framings[static_cast<int>(head.framing)];
    if (head.framing == BodyFraming::length || head.framing == BodyFraming::tooLarge)
        view += std::to_string(head.contentLength);
    for (const char* name : {"Origin", "Connection", "X-Note"})
        if (const std::string* value = head.header(name))
            view += std::string(" ") + name + "=" + *value;
    if (!head.keepAlive)
        view += " closes";
    if (head.expectsContinue)
        view += " waits for 100";
    return view;
}

// Reads `bytes` as the head of a connection's first request, given in one
// piece or a byte at a time.
std::string readAll(const std::string& bytes, bool byteByByte, const ServerLimits& limits = ServerLimits{}) {
    RequestReader reader(limits);
    reader.start();
    boost::beast::flat_buffer input;
    Step step = Step::needMore;
    for (std::size_t at = 0; at < bytes.size() && step == Step::needMore;) {
        const std::size_t piece = byteByByte ? 1 : bytes.size();
        const auto room = input.prepare(piece);
        std::memcpy(room.data(), bytes.data() + at, piece);
        input.commit(piece);
        at += piece;
        step = reader.readHead(input);
    }
    return viewOf(reader, step);
}

struct HeadCase {
    const char* fault;
    std::string head;
    std::string view;
};

void PrintTo(const HeadCase& row, std::ostream* out) {
    *out << row.fault;
}

const std::vector<HeadCase> headCases{
    {"a plain request misread", std::string("GET /health HTTP/1.1\r\n") + host + "\r\n", "GET /health"},
    {"names compared in one case only", "GET / HTTP/1.1\r\nhost: 127.0.0.1\r\noRIGIN: http://a.example\r\n\r\n",
     "GET / Origin=http://a.example"},
    {"a value's spaces kept", std::string("GET / HTTP/1.1\r\n") + host + "Origin: \t http://a.example \t\r\n\r\n",
     "GET / Origin=http://a.example"},
    {"an empty value dropped", std::string("GET / HTTP/1.1\r\n") + host + "X-Note:\r\n\r\n", "GET / X-Note="},
    {"escapes in a value decoded",
     std::string("GET / HTTP/1.1\r\n") + host + "Origin: https%3A%2F%2Fapp.example.com\r\nConnection: %63lose\r\n\r\n",
     "GET / Origin=https%3A%2F%2Fapp.example.com Connection=%63lose"},
    {"escapes in the path left for the router", std::string("GET /h%65alth?a=%62 HTTP/1.1\r\n") + host + "\r\n",
     "GET /health ?a=%62"},
    {"a second question mark refused", std::string("GET /a?b?c HTTP/1.1\r\n") + host + "\r\n", "GET /a ?b?c"},
    {"the absolute form not served", "GET http://127.0.0.1:45981/health?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     "GET /health ?x=1 @127.0.0.1:45981"},
    {"empty lines before the request line refused", std::string("\r\n\r\nGET /health HTTP/1.1\r\n") + host + "\r\n",
     "GET /health"},
    {"an HTTP/1.0 request without Host refused", "GET /health HTTP/1.0\r\n\r\n", "GET /health closes"},
    {"HTTP/1.0 keep-alive missed", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET / Connection=keep-alive"},
    {"close among options missed", std::string("GET / HTTP/1.1\r\n") + host + "Connection: keep-alive, CLOSE\r\n\r\n",
     "GET / Connection=keep-alive, CLOSE closes"},
    {"a space before the colon taken for a name", std::string("GET / HTTP/1.1\r\n") + host + "Content-Length : 5\r\n\r\n",
     "refused 400"},
    {"a tab before the colon taken for a name", std::string("GET / HTTP/1.1\r\n") + host + "Content-Length\t: 5\r\n\r\n",
     "refused 400"},
    {"a folded line joined or skipped", std::string("GET / HTTP/1.1\r\n") + host + "Content-Length:\r\n 5\r\n\r\n",
     "refused 400"},
    {"a folded coding dropped", std::string("POST / HTTP/1.1\r\n") + host + "X-Note: a\r\n\tb\r\nContent-Length: 0\r\n\r\n",
     "refused 400"},
    {"a line without a colon skipped", std::string("GET / HTTP/1.1\r\n") + host + "Origin http://evil.example\r\n\r\n",
     "refused 400"},
    {"an empty name skipped", std::string("GET / HTTP/1.1\r\n") + host + ": x\r\n\r\n", "refused 400"},
    {"a name with a space skipped", std::string("GET / HTTP/1.1\r\n") + host + "X Note: x\r\n\r\n", "refused 400"},
    {"a control byte in a value", std::string("GET / HTTP/1.1\r\n") + host + "X-Note: a\x01" "b\r\n\r\n",
     "refused 400"},
    {"a NUL in a value", std::string("GET / HTTP/1.1\r\n") + host + std::string("X-Note: a\0b\r\n\r\n", 15),
     "refused 400"},
    {"no Host on HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", "refused 400"},
    {"two Host lines, the first taken", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
     "refused 400"},
    {"two spaces in the request line", std::string("GET  /health HTTP/1.1\r\n") + host + "\r\n", "refused 400"},
    {"a control byte in the target", std::string("GET /he\x01lth HTTP/1.1\r\n") + host + "\r\n", "refused 400"},
    {"a DEL in the target", std::string("GET /he\x7flth HTTP/1.1\r\n") + host + "\r\n", "refused 400"},
    {"a bare CR in the target", std::string("GET /he\rlth HTTP/1.1\r\n") + host + "\r\n", "refused 400"},
    {"a target of no known form", std::string("GET health HTTP/1.1\r\n") + host + "\r\n", "refused 400"},
    {"a head ended by bare line feeds left waiting", "GET /health HTTP/1.1\nHost: 127.0.0.1\n\n", "refused 400"},
    {"a header line ended by a bare line feed", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\n\r\n", "refused 400"},
    {"an unknown method served", std::string("FOO / HTTP/1.1\r\n") + host + "\r\n", "refused 400"},
    {"a method in lower case served", std::string("get / HTTP/1.1\r\n") + host + "\r\n", "refused 400"},
    {"HTTP/2.0 read as HTTP/1", std::string("GET / HTTP/2.0\r\n") + host + "\r\n", "refused 400"},
    {"no version read as HTTP/0.9", std::string("GET /\r\n") + host + "\r\n", "refused 400"},
    {"a length", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: 12\r\n\r\n", "POST / length 12"},
    {"a client that waits for 100 Continue left waiting",
     std::string("POST / HTTP/1.1\r\n") + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
     "POST / length 2 waits for 100"},
    {"an HTTP/1.0 client sent a 100 Continue it cannot read",
     "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "POST / length 2 closes"},
    {"a length of 0 read as a body", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: 0\r\n\r\n", "POST /"},
    {"a length at the limit refused", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: 1048576\r\n\r\n",
     "POST / length 1048576"},
    {"a length beyond the limit read", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: 1048577\r\n\r\n",
     "POST / too large 1048577"},
    {"a POST without a length read to the end", std::string("POST / HTTP/1.1\r\n") + host + "\r\n", "POST / no length"},
    {"a chunked body read", std::string("POST / HTTP/1.1\r\n") + host + "Transfer-Encoding: chunked\r\n\r\n",
     "POST / no length"},
    {"an unknown coding ignored", std::string("GET / HTTP/1.1\r\n") + host + "Transfer-Encoding: xchunked\r\n\r\n",
     "GET / no length"},
    {"a length beside a coding", std::string("POST / HTTP/1.1\r\n") + host +
                                     "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     "refused 400"},
    {"two lengths, the first taken", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n",
     "refused 400"},
    {"two equal lengths, one ignored", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n",
     "refused 400"},
    {"a list of lengths", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: 2, 2\r\n\r\n", "refused 400"},
    {"a signed length", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: +2\r\n\r\n", "refused 400"},
    {"an escaped length", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: %32\r\n\r\n", "refused 400"},
    {"a length that wraps", std::string("POST / HTTP/1.1\r\n") + host + "Content-Length: 18446744073709551617\r\n\r\n",
     "refused 400"},
    {"a request line at its limit refused", "GET /" + std::string(8192 - 16, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
     "GET /" + std::string(8192 - 16, 'a')},
    {"a request line beyond its limit read", "GET /" + std::string(8192 - 15, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
     "refused 414"},
    {"a header line at its limit refused",
     std::string("GET / HTTP/1.1\r\n") + host + "X-Note: " + std::string(8192 - 10, 'a') + "\r\n\r\n",
     "GET / X-Note=" + std::string(8192 - 10, 'a')},
    {"a header line beyond its limit read",
     std::string("GET / HTTP/1.1\r\n") + host + "X-Note: " + std::string(8192 - 9, 'a') + "\r\n\r\n", "refused 431"},
};

struct RequestReaderTest : ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestReaderTest, ReadsTheHeadOrRefusesItWholeOrInPieces) {
    const HeadCase& row = GetParam();
    EXPECT_EQ(readAll(row.head, false), row.view) << "in one piece";
    EXPECT_EQ(readAll(row.head, true), row.view) << "a byte at a time";
}

std::string headCaseName(const ::testing::TestParamInfo<HeadCase>& row) {
    return test::caseNameOf(row.param.fault);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestReaderTest, ::testing::ValuesIn(headCases), headCaseName);

TEST(RequestReaderLimits, HeaderCountAndHeadSizeAreTheServersOwn) {
    ServerLimits limits;
    limits.headerCount = 3;
    limits.requestHeadBytes = 200;
    const std::string three = std::string("GET / HTTP/1.1\r\n") + host + "A: 1\r\nB: 2\r\n\r\n";
    EXPECT_EQ(readAll(three, false, limits), "GET /");
    const std::string four = std::string("GET / HTTP/1.1\r\n") + host + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n";
    EXPECT_EQ(readAll(four, false, limits), "refused 431");
    EXPECT_EQ(readAll(four, true, limits), "refused 431");
    // A head over the limit is refused however it arrives, whole or in pieces.
    const std::string whole = std::string("GET / HTTP/1.1\r\n") + host + "X-Note: " + std::string(200, 'a') + "\r\n\r\n";
    EXPECT_EQ(readAll(whole, false, limits), "refused 431");
    EXPECT_EQ(readAll(whole, true, limits), "refused 431");
    // An endless head is refused at its limit, not at its end.
    const std::string endless = std::string("GET / HTTP/1.1\r\n") + host + "X-Note: " + std::string(300, 'a');
    EXPECT_EQ(readAll(endless, false, limits), "refused 431");
    EXPECT_EQ(readAll(endless, true, limits), "refused 431");
}

TEST(RequestReaderBody, TakesTheDeclaredLengthAndLeavesThePipelinedRequest) {
    const ServerLimits limits;
    RequestReader reader(limits);
    reader.start();
    boost::beast::flat_buffer input;
    const std::string next = std::string("GET /health HTTP/1.1\r\n") + host + "\r\n";
    const std::string bytes = std::string("POST /a HTTP/1.1\r\n") + host + "Content-Length: 5\r\n\r\nhello" + next;
    const auto room = input.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    input.commit(bytes.size());
    ASSERT_EQ(reader.readHead(input), Step::headRead);
    ASSERT_EQ(reader.readBody(input), Step::bodyRead);
    EXPECT_EQ(reader.takeRequest().body, "hello");
    EXPECT_EQ(boost::beast::buffers_to_string(input.data()), next);
    reader.start();
    ASSERT_EQ(reader.readHead(input), Step::headRead);
    EXPECT_EQ(reader.head().path, "/health");
}

// A server with a route on a worker that answers with the Origin its handler
// sees, and one on the loop that throws.
struct EchoServer {
    ApiServer server;
    int port = 0;
    std::thread loop;

    EchoServer() {
        port = server.bind("127.0.0.1", 0);
        if (port <= 0)
            throw std::runtime_error("could not bind a loopback port");
        server.route("GET", "/echo", RunsOn::worker, [](const Request& request, Answer& answer) {
            answer.setContent(request.headerValue("Origin"), "text/plain");
        });
        server.route("GET", "/throw", RunsOn::loop, [](const Request&, Answer&) { throw std::runtime_error("no memory"); });
        loop = std::thread([this] { server.serve(); });
        if (!test::waitUntil([this] { return server.isServing(); }))
            throw std::runtime_error("the server did not start");
    }
    ~EchoServer() {
        server.shutdown();
        loop.join();
    }
};

TEST(LoopHandler, ThatThrowsGets500AndTheLoopGoesOn) {
    EchoServer echo;
    for (int i = 0; i < 2; ++i) {
        RawConnection connection(echo.port, 5);
        connection.send("GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string answer = connection.receiveUntilClosed().bytes;
        EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
    }
    // Handlers see a value as it was sent.
    RawConnection connection(echo.port, 5);
    connection.send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://a%2Eexample\r\nConnection: close\r\n\r\n");
    const std::string answer = connection.receiveUntilClosed().bytes;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "http://a%2Eexample");
}

}  // namespace
}  // namespace veltrix
