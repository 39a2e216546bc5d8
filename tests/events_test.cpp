// The auth event stream on an in-process service: what a stream sees when the
// record changes, when it expires, at the bound and at the end.
#include "client_answer.h"
#include "event_reader.h"
#include "events.h"
#include "records.h"
#include "route_fixture.h"
#include "state_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrix {
namespace {

using test::EventReader;
using test::RawConnection;
using test::RouteFixture;
using test::ScopedEnvironment;

struct EventsTest : ::testing::Test, RouteFixture {
    ScopedEnvironment site{siteUrlVariable, std::nullopt};
};

TEST_F(EventsTest, StreamStartsWithTheStatusDocumentAndFollowsEveryChange) {
    EventReader stream(port, "Origin: " + ownPageOrigin() + "\r\n");
    EXPECT_NE(stream.head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << stream.head;
    EXPECT_NE(stream.head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << stream.head;
    EXPECT_NE(stream.head.find("Access-Control-Allow-Origin: " + ownPageOrigin() + "\r\n"), std::string::npos);
    EXPECT_NE(stream.head.find("Cache-Control: no-store\r\n"), std::string::npos);

    // The first event is the auth status document, member for member.
    auto client = this->client();
    const auto first = stream.nextEvent();
    ASSERT_TRUE(first);
    const auto status = client.Get("/api/v1/auth/status");
    ASSERT_TRUE(test::answered(status));
    EXPECT_EQ(toJsonText(test::parsedJson(*first)), status->body);

    // Each change reaches the stream, without a further request (how soon is
    // measured in bench/run).
    const auto expectEvent = [&](const char* path, const char* authState) {
        const auto result = client.Post(path, "{}", "application/json");
        ASSERT_TRUE(test::answered(result));
        EXPECT_EQ(stream.nextAuthState(), authState) << path;
    };
    expectEvent("/api/v1/auth/sign-in/start", "sign_in_pending");
    expectEvent("/api/v1/auth/sign-out", "signed_out");
    expectEvent("/api/v1/auth/sign-in/start", "sign_in_pending");

    // A request that changes nothing sends nothing: the next event is the sign-out.
    ASSERT_TRUE(test::answered(client.Post("/api/v1/auth/sign-in/start", "{}", "application/json")));
    ASSERT_TRUE(test::answered(client.Get("/api/v1/auth/status")));
    expectEvent("/api/v1/auth/sign-out", "signed_out");
}

TEST_F(EventsTest, ChangesInQuickSuccessionEachReachTheStreamInOrder) {
    EventReader stream(port);
    ASSERT_EQ(stream.nextAuthState(), "signed_out");
    // Changes made back to back, faster than a stream writes: none is merged
    // into the next.
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (int i = 0; i < 5; ++i) {
            state.pendingAuth = test::pendingAt(currentTimeUnixMs());
            recomputeAuthState(state);
            saveOrMarkUnsaved(state, stateFilePath);
            state.pendingAuth.reset();
            recomputeAuthState(state);
            saveOrMarkUnsaved(state, stateFilePath);
        }
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stream.nextAuthState(), "sign_in_pending") << "change " << 2 * i;
        EXPECT_EQ(stream.nextAuthState(), "signed_out") << "change " << 2 * i + 1;
    }
}

TEST_F(EventsTest, EveryStreamGetsEveryChangeInOrderAsTheSameText) {
    // Changes made back to back under the lock, as requests make them. A
    // change the document does not show sends no event; an event of its own
    // would come before the next one and break the order below.
    struct Step {
        const char* change;
        std::function<void(ServiceAuthState&)> apply;
        const char* event;  // nullptr: no event
    };
    const std::int64_t now = currentTimeUnixMs();
    const Step steps[] = {
        {"sign-in started", [&](ServiceAuthState& s) { s.pendingAuth = test::pendingAt(now); }, "sign_in_pending"},
        {"the same record again", [](ServiceAuthState&) {}, nullptr},
        {"another website", [](ServiceAuthState& s) { s.pendingAuth->websiteBaseUrl = "http://127.0.0.1:9797"; },
         "sign_in_pending"},
        {"signed in", [&](ServiceAuthState& s) { s = test::signedInRecord(now); }, "signed_in"},
        {"the access token alone", [](ServiceAuthState& s) { s.serviceAccessToken = "another token"; }, nullptr},
        {"signed out", [](ServiceAuthState& s) { s = ServiceAuthState(); }, "signed_out"},
    };

    std::vector<std::unique_ptr<EventReader>> streams;
    for (int i = 0; i < 50; ++i) {
        streams.push_back(std::make_unique<EventReader>(port));
        ASSERT_EQ(streams.back()->nextAuthState(), "signed_out") << "stream " << i;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (const Step& step : steps) {
            step.apply(state);
            recomputeAuthState(state);
            saveOrMarkUnsaved(state, stateFilePath);
        }
    }

    std::vector<std::string> firstStreamsEvents;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        std::size_t received = 0;
        for (const Step& step : steps) {
            if (step.event == nullptr)
                continue;
            const auto event = streams[i]->nextEvent();
            ASSERT_TRUE(event) << "stream " << i << " missed: " << step.change;
            EXPECT_EQ(test::jsonMember(*event, "authState"), step.event) << "stream " << i << ", " << step.change;
            if (i == 0)
                firstStreamsEvents.push_back(*event);
            else
                EXPECT_EQ(*event, firstStreamsEvents[received]) << "stream " << i << ", " << step.change;
            ++received;
        }
    }
}

TEST_F(EventsTest, StreamTellsTheReconnectDelayAndEndsWithItsLastChunk) {
    EventReader stream(port);
    ASSERT_TRUE(stream.nextEvent());
    endAuthEventStreams();
    EXPECT_FALSE(stream.nextEvent());
    EXPECT_NE(stream.pending.find("0\r\n\r\n"), std::string::npos) << "the stream ended without its last chunk";

    RawConnection raw(port, 5);
    raw.send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string bytes;
    while (bytes.find("data: ") == std::string::npos) {
        char buffer[4096];
        const ssize_t n = ::recv(raw.fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(bytes.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("retry: 1000\ndata: {"), std::string::npos) << bytes;
}

TEST_F(EventsTest, Http10StreamHasNoChunksAndEndsWithTheConnection) {
    RawConnection connection(port, 5);
    ASSERT_TRUE(connection.send("GET /api/v1/auth/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string bytes;
    while (bytes.find("}\n\n") == std::string::npos) {
        char buffer[4096];
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    const auto headEnd = bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << bytes;
    const std::string head = bytes.substr(0, headEnd + 4);
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(bytes.substr(headEnd + 4).rfind("retry: 1000\ndata: {", 0), 0u) << bytes;

    auto client = this->client();
    ASSERT_TRUE(test::answered(client.Post("/api/v1/auth/sign-in/start", "{}", "application/json")));
    endAuthEventStreams();
    const auto rest = connection.receiveUntilClosed();
    EXPECT_TRUE(rest.closed);
    EXPECT_NE(rest.bytes.rfind("data: {", 0), std::string::npos) << rest.bytes;
    EXPECT_NE(rest.bytes.find("sign_in_pending"), std::string::npos) << rest.bytes;
    EXPECT_EQ(rest.bytes.find("0\r\n\r\n"), std::string::npos) << rest.bytes;
}

TEST_F(EventsTest, ExpiryIsSentAtItsMomentWithoutARequest) {
    for (const bool pending : {true, false}) {
        const std::int64_t deadline = currentTimeUnixMs() + 300;
        ServiceAuthState record = test::signedInRecord(currentTimeUnixMs());
        if (pending) {
            record = ServiceAuthState();
            record.pendingAuth = test::pendingAt(deadline - 600000);
        } else {
            record.serviceAccessExpiresAtUnixMs = deadline;
        }
        recomputeAuthState(record);
        setState(record);

        EventReader stream(port);
        EXPECT_EQ(stream.nextAuthState(), pending ? "sign_in_pending" : "signed_in");
        EXPECT_EQ(stream.nextAuthState(), "signed_out");
        const std::int64_t seenAt = currentTimeUnixMs();
        EXPECT_GE(seenAt, deadline) << "the expiry was sent early";
        // Saved as any expiry is.
        EXPECT_EQ(test::jsonMember(test::readFile(stateFilePath), "authState"), "signed_out");
    }
}

TEST_F(EventsTest, StreamsAreBoundedAndAHungUpStreamFreesItsPlace) {
    // HEAD never reads a stream and must not hold a place.
    auto client = this->client();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(test::answered(client.Head("/api/v1/auth/events")));

    std::vector<std::unique_ptr<EventReader>> streams;
    for (std::size_t i = 0; i < ServerLimits{}.streams; ++i) {
        streams.push_back(std::make_unique<EventReader>(port));
        ASSERT_TRUE(streams.back()->nextEvent()) << "stream " << i;
    }
    EventReader refused(port);
    EXPECT_NE(refused.head.find("HTTP/1.1 503 "), std::string::npos) << refused.head;
    EXPECT_NE(refused.head.find("Connection: close\r\n"), std::string::npos) << refused.head;
    const std::string body = refused.pending + refused.connection.receiveUntilClosed().bytes;
    EXPECT_NE(body.find("\"message\": \"Veltrix Service has too many open event streams.\""), std::string::npos)
        << body;

    // The service notices a client that hangs up while nothing changes.
    streams.pop_back();
    ASSERT_TRUE(test::waitUntil([this] { return EventReader(port).head.find(" 200 ") != std::string::npos; }));

    // Every open stream is still served.
    ASSERT_TRUE(test::answered(client.Post("/api/v1/auth/sign-in/start", "{}", "application/json")));
    for (auto& stream : streams)
        EXPECT_EQ(stream->nextAuthState(), "sign_in_pending");
}

TEST_F(EventsTest, EndingTheStreamsClosesEveryOpenOne) {
    std::vector<std::unique_ptr<EventReader>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<EventReader>(port));
        ASSERT_TRUE(streams.back()->nextEvent());
    }
    endAuthEventStreams();
    for (auto& stream : streams) {
        EXPECT_FALSE(stream->nextEvent());
        EXPECT_TRUE(stream->connection.receiveUntilClosed().closed);
    }
    // Later streams run as usual.
    EventReader later(port);
    EXPECT_TRUE(later.nextEvent());
}

// A client that reads nothing loses its stream once it falls behind by the
// backlog: the kernel's side of the socket holds little, so the service's own
// queue grows and is counted. Without a bound there, the kernel took
// megabytes of events for the silent client and its stream went on.
TEST_F(EventsTest, AClientThatReadsNothingLosesItsStreamAfterTheBacklog) {
    RawConnection stream(port, 5, 4096);
    ASSERT_TRUE(stream.send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto client = this->client();
    // Each pair of changes sends two events of a few hundred bytes; far more
    // than the backlog, the send buffer and the client's buffer together.
    const int pairs = 600;
    for (int i = 0; i < pairs; ++i) {
        ASSERT_TRUE(test::answered(client.Post("/api/v1/auth/sign-in/start", "{}", "application/json")));
        ASSERT_TRUE(test::answered(client.Post("/api/v1/auth/sign-out", "{}", "application/json")));
    }
    const auto received = stream.receiveUntilClosed();
    EXPECT_TRUE(received.closed) << "the stream went on with " << received.bytes.size() << " bytes read";
    EXPECT_EQ(received.bytes.find("0\r\n\r\n"), std::string::npos) << "the stream ended as if whole";
    std::size_t events = 0;
    for (std::size_t at = received.bytes.find("data: "); at != std::string::npos; at = received.bytes.find("data: ", at + 1))
        ++events;
    EXPECT_LT(events, static_cast<std::size_t>(pairs)) << "most of the events reached a client that read nothing";
}

// A stream reads nothing from its client: a request sent behind the stream's
// own ends the stream, whether it arrived with it or later.
TEST_F(EventsTest, ARequestBehindTheStreamsOwnEndsTheStream) {
    RawConnection connection(port, 5);
    ASSERT_TRUE(connection.send("GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto received = connection.receiveUntilClosed();
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes.find("\"status\": \"ok\"\r\n}"), std::string::npos) << received.bytes;
}

}  // namespace
}  // namespace veltrix
