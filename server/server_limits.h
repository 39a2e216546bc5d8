// Every limit and timeout of the server, in one value that tests can shrink.
// Nothing here is left to a library's default.
#pragma once

#include <chrono>
#include <cstddef>

namespace veltrix {

struct ServerLimits {
    // A kept-alive connection waits this long for the first byte of its next
    // request: an idle client holds a connection for no longer.
    std::chrono::milliseconds keepAliveTime{5000};
    // Requests answered on one connection; the last answer says it closes, so
    // that no client holds one connection forever.
    std::size_t requestsPerConnection = 100;
    // A request arrives whole, head and body, within this time from its first
    // byte: slow or endless requests hold nothing for long.
    std::chrono::milliseconds requestTime{10000};
    // The request line and headers together; a longer head is refused (431).
    std::size_t requestHeadBytes = 64 * 1024;
    // The request line, with its line end: a longer one is refused (414). Far
    // above any address of this API, and the length browsers and proxies keep to.
    std::size_t requestLineBytes = 8 * 1024;
    // One header line, with its line end, and the number of header lines:
    // beyond either the head is refused (431). A browser sends a few dozen
    // lines of at most a few hundred bytes.
    std::size_t headerLineBytes = 8 * 1024;
    std::size_t headerCount = 100;
    // Bodies of this API are a few hundred bytes; larger ones are refused
    // (413) before any of them is read.
    std::size_t requestBodyBytes = 1024 * 1024;
    // Each write of an answer, and of each event of a stream, waits at most
    // this long for the client to read.
    std::chrono::milliseconds writeTime{5000};
    // After a refusal, what the client still sends is read and dropped for
    // this long and up to this much before the socket closes: closing with
    // unread bytes resets the connection, and a reset can destroy the answer
    // before the client has read it.
    std::chrono::milliseconds drainTime{1000};
    std::size_t drainBytes = 2 * 1024 * 1024;
    // Open connections of the service's own user, when the descriptors allow.
    // At the limit the one that has waited longest for its request is dropped
    // for the new one; while none can be, no connection is accepted.
    std::size_t connections = 4096;
    // Refused connections draining at once; beyond this one closes as soon as
    // its answer is out.
    std::size_t drainingConnections = 1024;
    // Connections whose owner could not be looked up (the system had no
    // descriptor or memory to spare), each waiting for its first bytes to be
    // turned away: beyond this many at once a new one is closed unanswered,
    // so that they cannot hold what the lookup lacked.
    std::size_t unknownOwnerConnections = 64;
    // Streams open at once: each holds a connection and a subscription to the
    // record's changes, and no thread; far above the pages and programs of one
    // desktop. The next one is refused (503).
    std::size_t streams = 1000;
    // Bytes of a stream that its client has not read yet, beyond what the
    // stream's socket holds; a client that falls further behind loses its
    // stream (it reconnects and gets the state anew).
    std::size_t streamBacklogBytes = 64 * 1024;
    // The send buffer of a stream's socket (the system may double it): the
    // kernel would otherwise take megabytes of a client that reads nothing
    // before the backlog above grows, for each of the streams.
    std::size_t streamSendBufferBytes = 16 * 1024;
    // Threads that look up whose page a loopback Origin is, each with its
    // own handle on the system's tables: a flood of such requests holds no
    // more threads and descriptors than this, and waits its turn.
    std::size_t ownerLookupThreads = 2;
    // Descriptors kept free for state saves and calls to the website: the
    // connection limit shrinks to leave them when the system allows fewer.
    std::size_t reservedDescriptors = 64;
    // At a stop, what a stream has queued and its last chunk, and an answer
    // begun, get this long to go out, so that a slow reader sees an end rather
    // than a cut; then the rest is dropped. Under a second, which the stop
    // promises for every stream.
    std::chrono::milliseconds stopWriteTime{900};
};

}  // namespace veltrix
