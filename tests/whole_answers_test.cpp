// Every answer a caller sees, whole and byte for byte: the status line, the
// headers in their order, the body. One row per answer, each naming the fault
// it would catch; the answers that carry the time are held elsewhere.
#include "answer_writer.h"
#include "raw_connection.h"
#include "route_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace veltrix {
namespace {

using test::RawConnection;
using test::RouteFixture;
using test::ScopedEnvironment;

// Holds a table of raw HTTP requests with the exact bytes expected back and runs each row as a
// case of its own: the case sends the request over a raw connection, reads until as many bytes as
// expected have come, and compares the two strings. No HTTP client stands between, so header
// order, line ends and a missing body count as much as the content. The row's fault text goes
// along with it, naming the case and describing it when it fails. A separate test drives
// AnswerWriter directly, without a connection, and checks that earlier writes do not show in a
// later, different answer.
struct WholeAnswer {
    // Becomes the case's name through test::caseNameOf, which drops all but letters and digits.
    // Two texts that differ just by a hyphen for a space, such as "kept-alive" and "kept alive",
    // would give the same name, and GoogleTest refuses duplicates.
    const char* fault;
    // Sent as it stands, so a row spells out the blank line that ends the head, and any body after
    // it.
    std::string request;
    // Its length also tells the test when to stop reading. For HEAD of /health the text ends at
    // the blank line while Content-Length still says 22, the length of the body a GET gets.
    std::string answer;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WholeAnswer. Without it a failing case would describe its parameter by dumping the bytes of the
// struct instead of naming the fault.
void PrintTo(const WholeAnswer& row, std::ostream* out) {
    *out << row.fault;
}

// Headers stand in alphabetical order in each expected answer, and a row that ends its connection
// has "Connection: close" and no Keep-Alive line. Content-Length has to be recounted when a body
// is edited, line ends included: the health body is 1 + 2 + 16 + 2 + 1 = 22 bytes. The rows on
// limits go just as far as they need: "X-Note: " and 8200 letters make a line of 8208 bytes
// against 8 KiB (8192), and the 2000000-byte body is announced but not sent, so that refusal has
// to come from the head alone.
const std::vector<WholeAnswer> wholeAnswers{
    {"a kept-alive answer's head changed",
     "GET /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "\r\n",
     "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Content-Length: 22\r\n"
         "Content-Type: application/json\r\n"
         "Keep-Alive: timeout=5, max=100\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"ok\"\r\n"
         "}"},
    {"an answer to Connection: close that keeps the connection",
     "GET /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Connection: close\r\n"
         "\r\n",
     "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Connection: close\r\n"
         "Content-Length: 22\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"ok\"\r\n"
         "}"},
    {"HEAD answered with a body or another length",
     "HEAD /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "\r\n",
     "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Content-Length: 22\r\n"
         "Content-Type: application/json\r\n"
         "Keep-Alive: timeout=5, max=100\r\n"
         "\r\n"},
    {"a listed origin not reflected",
     "GET /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Origin: https://www.veltrix.example\r\n"
         "\r\n",
     "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: https://www.veltrix.example\r\n"
         "Content-Length: 22\r\n"
         "Content-Type: application/json\r\n"
         "Keep-Alive: timeout=5, max=100\r\n"
         "Vary: Origin\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"ok\"\r\n"
         "}"},
    {"an HTTP/1.0 answer that keeps a connection its client closes",
     "GET /health HTTP/1.0\r\n"
         "\r\n",
     "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Connection: close\r\n"
         "Content-Length: 22\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"ok\"\r\n"
         "}"},
    {"an HTTP/1.0 keep-alive answer that does not say so",
     "GET /health HTTP/1.0\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
     "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Connection: keep-alive\r\n"
         "Content-Length: 22\r\n"
         "Content-Type: application/json\r\n"
         "Keep-Alive: timeout=5, max=100\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"ok\"\r\n"
         "}"},
    {"a preflight without its grants",
     "OPTIONS /api/v1/auth/sign-in/start HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Origin: https://veltrix.example\r\n"
         "Access-Control-Request-Private-Network: true\r\n"
         "Access-Control-Request-Method: POST\r\n"
         "\r\n",
     "HTTP/1.1 204 No Content\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: https://veltrix.example\r\n"
         "Access-Control-Allow-Private-Network: true\r\n"
         "Content-Length: 0\r\n"
         "Keep-Alive: timeout=5, max=100\r\n"
         "Vary: Origin\r\n"
         "\r\n"},
    {"a missing path answered other than by an empty 404",
     "GET /api/v1/other HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "\r\n",
     "HTTP/1.1 404 Not Found\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
    {"a method a path does not route answered",
     "POST /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Content-Length: 0\r\n"
         "\r\n",
     "HTTP/1.1 404 Not Found\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
    {"a method no route takes answered other than by 400",
     "TRACE /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "\r\n",
     "HTTP/1.1 400 Bad Request\r\n"
         "Connection: close\r\n"
         "Content-Length: 93\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"bad_request\",\r\n"
         "  \"message\": \"Veltrix Service could not read this request.\"\r\n"
         "}"},
    {"a foreign origin answered",
     "GET /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Origin: https://evil.example\r\n"
         "\r\n",
     "HTTP/1.1 403 Forbidden\r\n"
         "Connection: close\r\n"
         "Content-Length: 105\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"forbidden\",\r\n"
         "  \"message\": \"Veltrix Service does not accept requests from this origin.\"\r\n"
         "}"},
    {"a foreign preflight given a body",
     "OPTIONS /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Origin: https://evil.example\r\n"
         "\r\n",
     "HTTP/1.1 403 Forbidden\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
    {"a foreign host answered",
     "GET /health HTTP/1.1\r\n"
         "Host: evil.example\r\n"
         "\r\n",
     "HTTP/1.1 403 Forbidden\r\n"
         "Connection: close\r\n"
         "Content-Length: 102\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"forbidden\",\r\n"
         "  \"message\": \"Veltrix Service does not accept requests for this host.\"\r\n"
         "}"},
    {"HEAD of the callback spending the handoff",
     "HEAD /api/v1/auth/callback?handoff=x HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "\r\n",
     "HTTP/1.1 405 Method Not Allowed\r\n"
         "Allow: GET, OPTIONS\r\n"
         "Connection: close\r\n"
         "Content-Length: 0\r\n"
         "\r\n"},
    {"a chunked body read",
     "POST /api/v1/auth/sign-out HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Transfer-Encoding: chunked\r\n"
         "\r\n"
         "0\r\n"
         "\r\n",
     "HTTP/1.1 411 Length Required\r\n"
         "Connection: close\r\n"
         "Content-Length: 122\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"length_required\",\r\n"
         "  \"message\": \"Veltrix Service needs the length of a request body in Content-Length.\"\r\n"
         "}"},
    {"a body over the limit read",
     "POST /api/v1/auth/sign-out HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Content-Length: 2000000\r\n"
         "\r\n",
     "HTTP/1.1 413 Payload Too Large\r\n"
         "Connection: close\r\n"
         "Content-Length: 111\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"payload_too_large\",\r\n"
         "  \"message\": \"Veltrix Service accepts request bodies of at most 1 MiB.\"\r\n"
         "}"},
    {"a body on GET read",
     "GET /health HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Content-Length: 2\r\n"
         "\r\n"
         "{}",
     "HTTP/1.1 400 Bad Request\r\n"
         "Connection: close\r\n"
         "Content-Length: 101\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"bad_request\",\r\n"
         "  \"message\": \"Veltrix Service accepts a request body on POST only.\"\r\n"
         "}"},
    {"a coded body read",
     "POST /api/v1/auth/sign-out HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Content-Encoding: gzip\r\n"
         "Content-Length: 2\r\n"
         "\r\n"
         "{}",
     "HTTP/1.1 415 Unsupported Media Type\r\n"
         "Connection: close\r\n"
         "Content-Length: 129\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"unsupported_media_type\",\r\n"
         "  \"message\": \"Veltrix Service accepts request bodies without a content coding only.\"\r\n"
         "}"},
    {"a callback without its handoff answered other than by its page",
     "GET /api/v1/auth/callback HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "\r\n",
     "HTTP/1.1 400 Bad Request\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Connection: close\r\n"
         "Content-Length: 338\r\n"
         "Content-Type: text/html\r\n"
         "\r\n"
         "<!doctype html><html><head><meta charset=\"utf-8\"><title>Veltrix Sign-In Failed</title></head><body><main style=\"font-family: -apple-system, BlinkMacSystemFont, sans-serif; max-width: 720px; margin: 48px auto; padding: 0 20px;\"><h1>Veltrix Sign-In Failed</h1><p>The website did not provide a valid sign-in handoff.</p></main></body></html>"},
    {"a head over its limits read",
     std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: ") + std::string(8200, 'a') + "\r\n\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large\r\n"
         "Connection: close\r\n"
         "Content-Length: 178\r\n"
         "Content-Type: application/json\r\n"
         "\r\n"
         "{\r\n"
         "  \"status\": \"request_header_fields_too_large\",\r\n"
         "  \"message\": \"Veltrix Service accepts request heads of at most 64 KiB, with at most 100 header lines of at most 8 KiB each.\"\r\n"
         "}"},    {"HEAD of the stream answered other than by the head a GET gets",
     "HEAD /api/v1/auth/events HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "\r\n",
     "HTTP/1.1 200 OK\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Cache-Control: no-store\r\n"
         "Content-Type: text/event-stream\r\n"
         "Keep-Alive: timeout=5, max=100\r\n"
         "Transfer-Encoding: chunked\r\n"
         "\r\n"},
};

// GoogleTest builds a new object of this type for each row, so fixture state does not pass from
// one case to the next through its members.
struct WholeAnswerTest : ::testing::TestWithParam<WholeAnswer>, RouteFixture {
    // Unsets the variable for the length of one case, so a value in the environment the tests run
    // in does not reach the answers. As a member it is constructed after both base classes and
    // destroyed before them: the variable changes after RouteFixture's constructor has run and is
    // put back before its destructor does.
    ScopedEnvironment site{siteUrlVariable, std::nullopt};
};

TEST_P(WholeAnswerTest, IsTheAnswerCallersKnow) {
    const WholeAnswer& row = GetParam();
    // A connection for this case alone: many rows expect the service to close it after the answer,
    // which would leave nothing for another row to use.
    RawConnection connection(port, 5);
    // ASSERT rather than EXPECT: it leaves the test at once, so a request that was not sent does
    // not go on to wait for an answer.
    ASSERT_TRUE(connection.send(row.request));
    // A kept connection stays open: its answer is whole at its known length.
    std::string received;
    // A steady clock, so a change of the system time during the test neither shortens nor
    // stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waiting for the peer to close would stall on the kept connections, so the expected size ends
    // the loop. The deadline is looked at between reads and does not interrupt a recv already
    // waiting.
    while (received.size() < row.answer.size() && std::chrono::steady_clock::now() < deadline) {
        char buffer[4096];
        // TCP keeps no message boundaries: one call may return a piece of the answer, for example
        // the head without its body, hence the loop.
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        // Zero means the peer has closed, a negative value an error or a timeout. Either way the
        // bytes so far go on to the comparison, so a short answer shows as a difference in the
        // text.
        if (n <= 0)
            break;
        // The count is passed because the buffer has no terminating zero. Bytes beyond the
        // expected length that came in the same read are kept too, and make the comparison fail.
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received, row.answer);
}

// The signature GoogleTest asks of a name generator: it gets the row together with its index and
// returns the last part of the case's name.
std::string wholeAnswerName(const ::testing::TestParamInfo<WholeAnswer>& row) {
    // "a kept-alive answer's head changed" becomes AKeptAliveAnswerSHeadChanged: the hyphen and
    // the apostrophe each start a new capital, as a space does.
    return test::caseNameOf(row.param.fault);
}

// Full names read Table/WholeAnswerTest.IsTheAnswerCallersKnow/ and then the generated part, which
// is what a test filter has to match. A row added to the table becomes a case without any change
// here.
INSTANTIATE_TEST_SUITE_P(Table, WholeAnswerTest, ::testing::ValuesIn(wholeAnswers), wholeAnswerName);

// The writer keeps the heads it wrote last: an answer that differs from one
// of them in any way the head shows gets a head of its own.
TEST(AnswerWriterTest, AnAnswerLikeAnEarlierOneGetsItsOwnHead) {
    Answer base;
    // Added first because the first variation reaches this header as headers[0]; another header
    // put before it would make that variation change the wrong one.
    base.addHeader("Access-Control-Allow-Origin", "http://localhost:5173");
    base.setContent("{}", "application/json");
    AnswerFraming kept;
    // Has to be false here, since one variation sets it to true and would otherwise change
    // nothing.
    kept.closes = false;
    struct Variation {
        const char* fault;
        // A plain function pointer, which lambdas without captures convert to. Both arguments are
        // references, so a row can alter the answer, its framing or both.
        void (*change)(Answer& answer, AnswerFraming& framing);
    };
    // Each row changes a single thing, so a failure points to the one property the writer
    // overlooked. The two origins have the same length, which a comparison by size would miss,
    // while the body grows from the two bytes of "{}" to the three of "{ }".
    const Variation variations[] = {
        {"another origin's head reused", [](Answer& a, AnswerFraming&) { a.headers[0].value = "http://localhost:5174"; }},
        {"another status's head reused", [](Answer& a, AnswerFraming&) { a.status = 409; }},
        {"another length's head reused", [](Answer& a, AnswerFraming&) { a.body = "{ }"; }},
        {"a kept connection's head on a closing one", [](Answer&, AnswerFraming& f) { f.closes = true; }},
        {"a GET's body sent for HEAD", [](Answer&, AnswerFraming& f) { f.headRequest = true; }},
        {"HTTP/1.1's head for HTTP/1.0", [](Answer&, AnswerFraming& f) { f.http10 = true; }},
        {"a header more left out", [](Answer& a, AnswerFraming&) { a.addHeader("Vary", "Origin"); }},
    };
    for (const Variation& variation : variations) {
        // Starts from a default status, which base was not given another value for either. A new
        // field of Answer that shapes the head would have to be copied here as well, or the
        // variations would differ from base in more than they name.
        Answer changed;
        changed.headers = base.headers;
        changed.body = base.body;
        // A copy, so that a variation setting closes, headRequest or http10 does not carry over
        // into the next round.
        AnswerFraming framing = kept;
        variation.change(changed, framing);
        // A new writer in each round: the head it may wrongly reuse is then base's, not one left
        // by an earlier variation.
        AnswerWriter used("timeout=5, max=100");
        // Fills the writer with base's head before the changed answer comes; without this write
        // there would be nothing to reuse.
        const std::string first = used.write(base, kept);
        // The same answer again has to give the same bytes, whether its head is built anew or
        // taken from those kept.
        EXPECT_EQ(used.write(base, kept), first) << variation.fault;
        // The expected text comes from a writer that has written nothing before, so it cannot hold
        // a reused head. The check is therefore that history makes no difference, and it needs no
        // edit when the format of the head changes.
        EXPECT_EQ(used.write(changed, framing), AnswerWriter("timeout=5, max=100").write(changed, framing))
            << variation.fault;
    }
}

}  // namespace
}  // namespace veltrix
