// The server reads a request's head once, and the guard judges that reading;
// the handlers on workers see the HTTP library's own parse of the same bytes.
// Both must read every header the same way, or a request could pass the guard
// as one thing and be handled as another.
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

// The headers the guard and the server decide on.
// (Connection is left out: the server makes any close option the library's
// exact "close".)
const std::vector<std::string> watchedHeaders{"Origin",         "Host",           "Content-Length",
                                              "Content-Encoding", "Transfer-Encoding", "Sec-Fetch-Site",
                                              "X-Long"};

template <typename Count, typename Value>
std::string viewOf(Count count, Value value) {
    std::string view;
    for (const std::string& name : watchedHeaders)
        view += name + "=" + std::to_string(count(name)) + ":" + value(name) + ";";
    return view;
}

// A server with one route on a worker, which answers with what the library's
// parse gives its handler, and a guard that keeps what the head reading gave.
struct EchoServer {
    ApiServer server;
    int port = 0;
    std::mutex mutex;
    std::string guardView;
    std::thread loop;

    EchoServer() {
        port = server.bind("127.0.0.1", 0);
        if (port <= 0)
            throw std::runtime_error("could not bind a loopback port");
        server.guardWith([this](const RequestHead& head) {
            const std::string view = viewOf([&](const std::string& name) { return head.headerCount(name); },
                                            [&](const std::string& name) {
                                                const std::string* value = head.header(name);
                                                return value != nullptr ? *value : std::string();
                                            });
            std::lock_guard<std::mutex> lock(mutex);
            guardView = view;
            return HeadVerdict{};
        });
        server.route("GET", "/echo", RunsOn::worker, [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(viewOf([&](const std::string& name) { return request.get_header_value_count(name); },
                                        [&](const std::string& name) {
                                            const auto found = request.headers.find(name);
                                            return found != request.headers.end() ? found->second : std::string();
                                        }),
                                 "text/plain");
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
    std::string lastGuardView() {
        std::lock_guard<std::mutex> lock(mutex);
        return guardView;
    }
};

struct HeadCase {
    const char* name;
    std::string headerLines;
};

void PrintTo(const HeadCase& row, std::ostream* out) {
    *out << row.name;
}

const std::vector<HeadCase> headCases{
    {"Plain", "Origin: http://a.example\r\nHost: 127.0.0.1\r\n"},
    {"NameInAnyCase", "oRIGIN: http://a.example\r\nhost: 127.0.0.1\r\n"},
    {"SpaceBeforeTheColonIsAnotherName", "Origin : http://evil.example\r\n"},
    {"SpacesAndTabsAroundTheValue", "Origin: \t http://a.example \t\r\n"},
    {"EmptyValueIsNoHeader", "Origin:\r\nHost: \t\r\n"},
    {"LineWithoutColonIsSkipped", "Origin http://evil.example\r\nHost: 127.0.0.1\r\n"},
    {"FoldedLineIsSkipped", "Origin: http://a.example\r\n http://evil.example\r\n"},
    {"PercentEscapesAreDecoded", "Origin: http://localhost%3A1\r\nHost: 127.0.0.1%3A45981\r\n"},
    {"RepeatedHeadersKeepTheirOrder", "Origin: http://a.example\r\nOrigin: http://b.example\r\n"},
    {"RepeatedCodings", "Content-Encoding: identity\r\ncontent-encoding: gzip\r\n"},
    {"EmptyTransferEncoding", "Transfer-Encoding:\r\n"},
    {"ColonInTheValue", "Host: [::1]:45981\r\nSec-Fetch-Site: a:b\r\n"},
    {"LongestLine", "X-Long: " + std::string(8192 - 10, 'a') + "\r\n"},
};

struct RequestHeadTest : ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadTest, TheGuardReadsEveryHeaderAsTheHandlersDo) {
    EchoServer echo;
    RawConnection connection(echo.port, 5);
    connection.send("GET /echo HTTP/1.1\r\n" + GetParam().headerLines + "Connection: close\r\n\r\n");
    const std::string answer = connection.receiveUntilClosed().bytes;
    const std::size_t bodyStart = answer.find("\r\n\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(echo.lastGuardView(), answer.substr(bodyStart + 4));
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
    connection.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(connection.receiveUntilClosed().bytes.rfind("HTTP/1.1 200 ", 0), 0u);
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
    {"LongRequestLine", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", HeadProblem::targetTooLong,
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
