// The server reads a request's head once: the guard judges that reading and
// the handlers get it. It reads every line as the HTTP library's parser did
// (checked against it over random heads when the reading replaced it), so
// that clients see the answers they saw before.
#include "raw_connection.h"
#include "request_head.h"
#include "server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrix {
namespace {

using test::RawConnection;

// The headers the guard and the server decide on, as `name=count:first value;`
// for each one present.
const std::vector<std::string> watchedHeaders{"Origin",         "Host",           "Content-Length",
                                              "Content-Encoding", "Transfer-Encoding", "Sec-Fetch-Site",
                                              "X-Long"};

std::string viewOf(const RequestHead& head) {
    std::string view;
    for (const std::string& name : watchedHeaders)
        if (const std::string* value = head.header(name))
            view += name + "=" + std::to_string(head.headerCount(name)) + ":" + *value + ";";
    return view;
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
        server.route("GET", "/echo", RunsOn::worker, [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.get_header_value("Origin"), "text/plain");
        });
        server.route("GET", "/throw", RunsOn::loop,
                     [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("no memory"); });
        loop = std::thread([this] { server.serve(); });
        if (!test::waitUntil([this] { return server.isServing(); }))
            throw std::runtime_error("the server did not start");
    }
    ~EchoServer() {
        server.shutdown();
        loop.join();
    }
};

struct HeadCase {
    const char* name;
    std::string headerLines;
    std::string view;
};

void PrintTo(const HeadCase& row, std::ostream* out) {
    *out << row.name;
}

const std::vector<HeadCase> headCases{
    {"Plain", "Origin: http://a.example\r\nHost: 127.0.0.1\r\n", "Origin=1:http://a.example;Host=1:127.0.0.1;"},
    {"NameInAnyCase", "oRIGIN: http://a.example\r\nhost: 127.0.0.1\r\n",
     "Origin=1:http://a.example;Host=1:127.0.0.1;"},
    {"SpaceBeforeTheColonIsAnotherName", "Origin : http://evil.example\r\n", ""},
    {"SpacesAndTabsAroundTheValue", "Origin: \t http://a.example \t\r\n", "Origin=1:http://a.example;"},
    {"EmptyValueIsNoHeader", "Origin:\r\nHost: \t\r\n", ""},
    {"LineWithoutColonIsSkipped", "Origin http://evil.example\r\nHost: 127.0.0.1\r\n", "Host=1:127.0.0.1;"},
    {"FoldedLineIsSkipped", "Origin: http://a.example\r\n http://evil.example\r\n", "Origin=1:http://a.example;"},
    {"PercentEscapesAreDecoded", "Origin: http://localhost%3A1\r\nHost: 127.0.0.1%3A45981\r\n",
     "Origin=1:http://localhost:1;Host=1:127.0.0.1:45981;"},
    {"AnEscapedNulEndsTheValue", "Sec-Fetch-Site: cross%00-site\r\n", "Sec-Fetch-Site=1:cross;"},
    {"RepeatedHeadersKeepTheirOrder", "Origin: http://a.example\r\nOrigin: http://b.example\r\n",
     "Origin=2:http://a.example;"},
    {"RepeatedCodings", "Content-Encoding: identity\r\ncontent-encoding: gzip\r\n", "Content-Encoding=2:identity;"},
    {"EmptyTransferEncoding", "Transfer-Encoding:\r\n", ""},
    {"ColonInTheValue", "Host: [::1]:45981\r\nSec-Fetch-Site: a:b\r\n", "Host=1:[::1]:45981;Sec-Fetch-Site=1:a:b;"},
    {"LongestLine", "X-Long: " + std::string(8192 - 10, 'a') + "\r\n", "X-Long=1:" + std::string(8192 - 10, 'a') + ";"},
};

struct RequestHeadTest : ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, ReadsEveryHeaderLineAsTheLibraryDid) {
    const HeadCase& row = GetParam();
    const RequestHead head = readRequestHead("GET / HTTP/1.1\r\n" + row.headerLines + "\r\n", ServerLimits{});
    EXPECT_EQ(head.problem, HeadProblem::none);
    EXPECT_EQ(viewOf(head), row.view);
}

TEST(LoopHandler, ThatThrowsGets500AndTheLoopGoesOn) {
    EchoServer echo;
    for (int i = 0; i < 2; ++i) {
        RawConnection connection(echo.port, 5);
        connection.send("GET /throw HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string answer = connection.receiveUntilClosed().bytes;
        EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
    }
    RawConnection connection(echo.port, 5);
    connection.send("GET /echo HTTP/1.1\r\nOrigin: http://a%2Eexample\r\nConnection: close\r\n\r\n");
    const std::string answer = connection.receiveUntilClosed().bytes;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "http://a.example");
}

std::string headCaseName(const ::testing::TestParamInfo<HeadCase>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, RequestHeadTest, ::testing::ValuesIn(headCases), headCaseName);

// What the head rules make of the request line and of the body's framing.
struct FramingCase {
    const char* name;
    std::string head;
    HeadProblem problem;
    BodyFraming framing;
    std::size_t contentLength;
};

void PrintTo(const FramingCase& row, std::ostream* out) {
    *out << row.name;
}

const std::vector<FramingCase> framingCases{
    {"NoBody", "GET / HTTP/1.1\r\n\r\n", HeadProblem::none, BodyFraming::none, 0},
    {"ZeroLength", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HeadProblem::none, BodyFraming::none, 0},
    {"Length", "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", HeadProblem::none, BodyFraming::length, 12},
    {"LengthAtTheLimit", "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", HeadProblem::none,
     BodyFraming::length, 1048576},
    {"LengthBeyondTheLimit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", HeadProblem::none,
     BodyFraming::tooLarge, 1048577},
    {"PostWithoutLength", "POST / HTTP/1.1\r\n\r\n", HeadProblem::none, BodyFraming::noLength, 0},
    {"Chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadProblem::none, BodyFraming::noLength, 0},
    {"RepeatedLength", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", HeadProblem::none,
     BodyFraming::badLength, 0},
    {"SignedLength", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\n", HeadProblem::none, BodyFraming::badLength, 0},
    {"EscapedLength", "POST / HTTP/1.1\r\nContent-Length: %32\r\n\r\n", HeadProblem::none, BodyFraming::badLength,
     0},
    {"HugeLength", "POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n", HeadProblem::none,
     BodyFraming::badLength, 0},
    {"UnknownMethod", "get / HTTP/1.1\r\n\r\n", HeadProblem::unreadable, BodyFraming::none, 0},
    {"UnknownVersion", "GET / HTTP/2.0\r\n\r\n", HeadProblem::unreadable, BodyFraming::none, 0},
    {"TwoQuestionMarks", "GET /a?b?c HTTP/1.1\r\n\r\n", HeadProblem::unreadable, BodyFraming::none, 0},
    {"NoVersion", "GET /\r\n\r\n", HeadProblem::unreadable, BodyFraming::none, 0},
    {"LongRequestLine", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", HeadProblem::requestLineTooLong,
     BodyFraming::none, 0},
    {"HeaderLineLongerThanTheLibraryReads", "GET / HTTP/1.1\r\nX-Long: " + std::string(8192 - 9, 'a') + "\r\n\r\n",
     HeadProblem::unreadable, BodyFraming::none, 0},
};

struct HeadFramingTest : ::testing::TestWithParam<FramingCase> {};

TEST_P(HeadFramingTest, TheHeadSaysWhetherAndHowItsRequestCanBeRead) {
    const FramingCase& row = GetParam();
    const RequestHead head = readRequestHead(row.head, ServerLimits{});
    EXPECT_EQ(head.problem, row.problem);
    if (row.problem == HeadProblem::none) {
        EXPECT_EQ(head.framing, row.framing);
        EXPECT_EQ(head.contentLength, row.contentLength);
    }
}

std::string framingCaseName(const ::testing::TestParamInfo<FramingCase>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, HeadFramingTest, ::testing::ValuesIn(framingCases), framingCaseName);

}  // namespace
}  // namespace veltrix
