// The one reading of a request's head, and the guard's verdict on it: any
// bytes give a head whose framing keeps to the limits, and a verdict.
#include "guard.h"
#include "request_head.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const veltrix::ServerLimits limits;
    const veltrix::RequestHead head =
        veltrix::readRequestHead(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (head.problem == veltrix::HeadProblem::none) {
        if (head.method.empty() || (head.version != "HTTP/1.1" && head.version != "HTTP/1.0"))
            std::abort();
        if (head.framing == veltrix::BodyFraming::length &&
            (head.contentLength == 0 || head.contentLength > limits.requestBodyBytes))
            std::abort();
    }
    const veltrix::HeadVerdict verdict = veltrix::judgeRequestHead(head, 45981);
    // A refusal is a whole answer.
    if (!verdict.refusal.empty() && verdict.refusal.rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    return 0;
}
