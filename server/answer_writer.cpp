#include "answer_writer.h"

#include "text.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>

#include <algorithm>
#include <cctype>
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

// Header names in order without regard to case, one character at a time.
bool nameBefore(const HeaderView& left, const HeaderView& right) {
    return std::lexicographical_compare(left.first.begin(), left.first.end(), right.first.begin(), right.first.end(),
                                        [](char a, char b) {
                                            return std::tolower(static_cast<unsigned char>(a)) <
                                                   std::tolower(static_cast<unsigned char>(b));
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

// What the serializer makes of the message: the head alone, or all of it.
void serialize(std::string& out, http::response<Body>& message, bool headOnly) {
    http::serializer<false, Body> serializer(message);
    serializer.split(headOnly);
    boost::beast::error_code error;
    while (!(headOnly ? serializer.is_header_done() : serializer.is_done())) {
        std::size_t size = 0;
        serializer.next(error, [&](boost::beast::error_code&, const auto& buffers) { size = appendBuffers(out, buffers); });
        if (error)
            return;
        serializer.consume(size);
    }
}

}  // namespace

std::string writeAnswer(const Answer& answer, const AnswerFraming& framing, std::string_view keepAliveValue) {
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
    serialize(out, message, !withBody);
    return out;
}

void appendChunk(std::string& out, std::string_view text) {
    appendBuffers(out, http::make_chunk(boost::asio::const_buffer(text.data(), text.size())));
}

void appendLastChunk(std::string& out) {
    appendBuffers(out, http::make_chunk_last());
}

}  // namespace veltrix
