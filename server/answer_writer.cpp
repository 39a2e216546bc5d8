#include "answer_writer.h"

#include "text.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace veltrix {

namespace http = boost::beast::http;

namespace {

using Body = http::span_body<const char>;
using HeaderView = std::pair<std::string_view, std::string_view>;

constexpr char defaultContentType[] = "text/plain";
constexpr char closeOption[] = "close";
constexpr char keepAliveOption[] = "keep-alive";
constexpr char chunkedCoding[] = "chunked";

// Heads kept for answers that come again: a poller's, a preflight's, a
// refusal's; a few pages and programs make most of them.
constexpr std::size_t knownHeadsKept = 16;

char foldedAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Header names in order without regard to case, one character at a time.
bool nameBefore(const HeaderView& left, const HeaderView& right) {
    return std::lexicographical_compare(left.first.begin(), left.first.end(), right.first.begin(), right.first.end(),
                                        [](char a, char b) { return foldedAscii(a) < foldedAscii(b); });
}

bool sameFraming(const AnswerFraming& a, const AnswerFraming& b) {
    return a.headRequest == b.headRequest && a.closes == b.closes && a.http10 == b.http10 &&
           a.streamHead == b.streamHead && a.interim == b.interim;
}

bool sameHeaders(const std::vector<Header>& a, const std::vector<Header>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Header& x, const Header& y) {
               return x.name == y.name && x.value == y.value;
           });
}

template <typename Buffers>
std::size_t appendBuffers(std::string& out, const Buffers& buffers) {
    std::size_t size = 0;
    for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
        size += buffer.size();
    }
    return size;
}

}  // namespace

AnswerWriter::AnswerWriter(std::string value) : keepAliveValue(std::move(value)) {}

// What Beast's serializer makes of the answer: the head, then the body
// unless there is none to send; `headSize` says where the head ends.
std::string AnswerWriter::serialize(const Answer& answer, const AnswerFraming& framing, std::size_t& headSize) const {
    const bool stream = framing.streamHead;
    const bool chunked = stream && !framing.http10;
    std::vector<HeaderView> lines;
    lines.reserve(answer.headers.size() + 4);
    for (const Header& header : answer.headers)
        if (!equalsIgnoringCase(header.name, connectionHeader))
            lines.emplace_back(header.name, header.value);
    if (framing.closes && !framing.interim)
        lines.emplace_back(connectionHeader, closeOption);
    else if (framing.http10 && !framing.interim)
        lines.emplace_back(connectionHeader, keepAliveOption);
    if (!framing.closes && !framing.interim)
        lines.emplace_back(keepAliveHeader, keepAliveValue);
    if ((!answer.body.empty() || stream) && !answer.hasHeader(contentTypeHeader))
        lines.emplace_back(contentTypeHeader, defaultContentType);
    const std::string length = std::to_string(answer.body.size());
    if (chunked)
        lines.emplace_back(transferEncodingHeader, chunkedCoding);
    else if (!stream && !framing.interim && !answer.hasHeader(contentLengthHeader))
        lines.emplace_back(contentLengthHeader, length);
    std::stable_sort(lines.begin(), lines.end(), nameBefore);

    http::response<Body> message;
    message.version(11);
    message.result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : lines)
        message.insert(name, value);
    const bool withBody = !framing.headRequest && !stream;
    if (withBody)
        message.body() = Body::value_type(answer.body.data(), answer.body.size());
    std::string out;
    out.reserve(256 + (withBody ? answer.body.size() : 0));
    http::serializer<false, Body> serializer(message);
    serializer.split(true);
    headSize = 0;
    boost::beast::error_code error;
    while (!serializer.is_done()) {
        std::size_t size = 0;
        serializer.next(error, [&](boost::beast::error_code&, const auto& buffers) { size = appendBuffers(out, buffers); });
        if (error)
            break;
        serializer.consume(size);
        if (serializer.is_header_done() && headSize == 0) {
            headSize = out.size();
            if (!withBody)
                break;
        }
    }
    return out;
}

const AnswerWriter::KnownHead* AnswerWriter::find(const Answer& answer, const AnswerFraming& framing) {
    for (KnownHead& head : known) {
        if (head.status == answer.status && head.bodySize == answer.body.size() && sameFraming(head.framing, framing) &&
            sameHeaders(head.headers, answer.headers)) {
            head.lastUse = ++uses;
            return &head;
        }
    }
    return nullptr;
}

std::string AnswerWriter::write(const Answer& answer, const AnswerFraming& framing) {
    const bool withBody = !framing.headRequest && !framing.streamHead;
    if (const KnownHead* head = find(answer, framing)) {
        std::string out;
        out.reserve(head->bytes.size() + (withBody ? answer.body.size() : 0));
        out += head->bytes;
        if (withBody)
            out += answer.body;
        return out;
    }
    std::size_t headSize = 0;
    std::string out = serialize(answer, framing, headSize);
    KnownHead fresh{answer.status, framing, answer.body.size(), answer.headers, out.substr(0, headSize), ++uses};
    if (known.size() < knownHeadsKept) {
        known.push_back(std::move(fresh));
    } else {
        const auto oldest = std::min_element(known.begin(), known.end(), [](const KnownHead& a, const KnownHead& b) {
            return a.lastUse < b.lastUse;
        });
        *oldest = std::move(fresh);
    }
    return out;
}

void appendChunk(std::string& out, std::string_view text) {
    appendBuffers(out, http::make_chunk(boost::asio::const_buffer(text.data(), text.size())));
}

void appendLastChunk(std::string& out) {
    appendBuffers(out, http::make_chunk_last());
}

}  // namespace veltrix
