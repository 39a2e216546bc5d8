// The one writer of answers on the wire: status lines, heads and chunks, made
// by Beast's serializer.
#pragma once

#include "exchange.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

// How an answer goes out on its connection.
struct AnswerFraming {
    // A HEAD request: the head says what a GET would get, without the body.
    bool headRequest = false;
    // The connection ends after this answer; otherwise it is kept alive for
    // the next request.
    bool closes = true;
    // An HTTP/1.0 client that asked to keep its connection: it keeps it only
    // when the answer says so.
    bool http10 = false;
    // A stream's head: chunks follow (HTTP/1.1), or the content ends with
    // the connection (HTTP/1.0).
    bool streamHead = false;
    // An interim answer (100 Continue): the status line alone, and the
    // answer proper follows.
    bool interim = false;
};

// Writes answers: the status line, the headers in the order of their names,
// then Connection (close, or keep-alive for HTTP/1.0) or Keep-Alive; a
// body's type (text/plain unless set) and length; the body unless the request
// was HEAD. A stream's head says Transfer-Encoding: chunked instead of a
// length, and has no body.
//
// Beast's serializer writes each head; the writer keeps the last few, so that
// the same answer again (a poller's, every second) costs a comparison and a
// copy. Not thread-safe: one writer per thread that writes.
class AnswerWriter {
public:
    explicit AnswerWriter(std::string keepAliveValue);
    // The answer's bytes. Cannot fail.
    std::string write(const Answer& answer, const AnswerFraming& framing);

private:
    struct KnownHead {
        int status = 0;
        AnswerFraming framing;
        std::size_t bodySize = 0;
        std::vector<Header> headers;
        std::string bytes;
        std::uint64_t lastUse = 0;
    };
    const KnownHead* find(const Answer& answer, const AnswerFraming& framing);
    std::string serialize(const Answer& answer, const AnswerFraming& framing, std::size_t& headSize) const;

    std::string keepAliveValue;
    std::vector<KnownHead> known;
    std::uint64_t uses = 0;
};

// A stream's part as one chunk, and the last chunk. Cannot fail.
void appendChunk(std::string& out, std::string_view text);
void appendLastChunk(std::string& out);

}  // namespace veltrix
