// The reading of a request's head and the guard's verdict on it: any bytes,
// given in one piece or in two, are a head both ways or neither (a fault in a
// request line that came in pieces may wait for the end of the head to be
// seen, and which limit or fault refuses may depend on what arrived first);
// read both ways they are the same head, whose framing keeps to the limits,
// and it gets a verdict.
#include "guard.h"
#include "request_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using veltrix::RequestReader;

struct Reading {
    RequestReader::Step step;
    int refusal;
    std::string method;
    std::string path;
    std::size_t headers;
};

Reading read(const unsigned char* data, std::size_t size, std::size_t split, const veltrix::ServerLimits& limits) {
    RequestReader reader(limits);
    reader.start();
    boost::beast::flat_buffer input;
    RequestReader::Step step = RequestReader::Step::needMore;
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, split}, {split, size}}) {
        if (step != RequestReader::Step::needMore || from == to)
            continue;
        const auto room = input.prepare(to - from);
        std::memcpy(room.data(), data + from, to - from);
        input.commit(to - from);
        step = reader.readHead(input);
    }
    const veltrix::Request& head = reader.head();
    return {step, reader.refusalStatus(), head.method, head.path, head.headers.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    veltrix::ServerLimits limits;
    limits.requestHeadBytes = 4096;
    limits.requestLineBytes = 1024;
    limits.headerLineBytes = 512;
    limits.headerCount = 16;
    const Reading whole = read(data, size, size, limits);
    const Reading split = read(data, size, size / 2, limits);
    if ((whole.step == RequestReader::Step::headRead) != (split.step == RequestReader::Step::headRead))
        std::abort();
    if (whole.step == RequestReader::Step::headRead &&
        (whole.method != split.method || whole.path != split.path || whole.headers != split.headers))
        std::abort();
    if (whole.step != RequestReader::Step::headRead)
        return 0;
    RequestReader reader(limits);
    reader.start();
    boost::beast::flat_buffer input;
    const auto room = input.prepare(size);
    std::memcpy(room.data(), data, size);
    input.commit(size);
    reader.readHead(input);
    const veltrix::Request& head = reader.head();
    if (head.method.empty() || (head.version != 10 && head.version != 11) || head.headers.size() > limits.headerCount)
        std::abort();
    if (head.framing == veltrix::BodyFraming::length &&
        (head.contentLength == 0 || head.contentLength > limits.requestBodyBytes))
        std::abort();
    const veltrix::HeadVerdict verdict = veltrix::judgeRequestHead(head, 45981, limits);
    if (verdict.refusal && verdict.refusal->status < 400)
        std::abort();
    return 0;
}
