/*
 * Byte-wise text helpers: HTML escaping, random hexadecimal text, ASCII case folding and
 * control-byte handling. They share no state, and those that take text leave bytes of 0x80 and
 * above alone, so UTF-8 sequences come through whole.
 */
#include "text.h"

#include "platform.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace veltrix {

std::string escapeHtml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string secureRandomHex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (!platform::fillSecureRandom(buffer.data(), buffer.size()))
        throw std::runtime_error("secure random source failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char byte : buffer) {
        // The high half goes first, so 0x3a becomes "3a" and the result is twice `bytes` long.
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

namespace {

// The ASCII letters only, whatever the locale says of other bytes.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
    // The sizes must match first: std::equal reads as many bytes from `right` as `left` has.
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
}

std::string toLowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), lowerAscii);
    return text;
}

bool hasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below
        // 0x20 without the cast.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

std::string printable(std::string_view text) {
    std::string shown(text);
    // One '?' replaces one byte, so the length stays; a tab is replaced too, though hasControlByte
    // lets it pass.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

}  // namespace veltrix
