// One request read from a connection's bytes by Beast's parser, which frames
// requests as RFC 9112 does and refuses what it refuses: the head first, to
// be judged before any of the body is read, then the body.
#pragma once

#include "exchange.h"
#include "server_limits.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>

namespace veltrix {

class RequestReader {
public:
    enum class Step {
        // The bytes so far are not enough; read more.
        needMore,
        // The head is whole (head()); the body comes next.
        headRead,
        // The body is whole (takeBody()).
        bodyRead,
        // The request cannot be read or is beyond a limit: refusalStatus()
        // says why, and the connection ends after that answer.
        refused,
    };

    explicit RequestReader(const ServerLimits& limits);

    // Begins the next request of the connection.
    void start();
    // Reads the head from what has arrived, taking what it uses from `input`.
    Step readHead(boost::beast::flat_buffer& input);
    // Reads the body declared by the head, taking what it uses from `input`.
    Step readBody(boost::beast::flat_buffer& input);

    // The request of the head read; its body is empty until takeBody().
    const Request& head() const { return request; }
    Request takeRequest();
    int refusalStatus() const { return refusal; }

private:
    Step refuse(int status);
    // Keeps the head's limits over the bytes the parser has taken.
    bool withinLimits(const char* taken, std::size_t size);
    bool partialLineWithinLimit(const boost::beast::flat_buffer& input) const;
    bool hasBareLineFeed(const boost::beast::flat_buffer& input);
    Step finishHead();

    const ServerLimits& limits;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    Request request;
    int refusal = 0;
    // What the parser has taken of the head: its bytes, lines, and the length
    // of the line it stopped in.
    std::size_t headBytes = 0;
    std::size_t lines = 0;
    std::size_t lineLength = 0;
    bool lineStart = true;
    // Bytes at the front of the input already searched for a bare line feed.
    std::size_t searched = 0;
};

}  // namespace veltrix
