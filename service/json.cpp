/*
 * Converts between JSON text and juce::var, with a pass of its own on each side of the JUCE
 * library. Incoming text is scanned once and rewritten before juce::JSON sees it, and text the
 * library wrote is repaired on the way out. The remaining functions pick single values out of a
 * parsed document. No state is kept between calls.
 */
#include "json.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace veltrix {

namespace {

constexpr int maximumJsonDepth = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The range from begin to end must hold digits alone. The sign is not passed in, so the limit
// applies to the magnitude.
bool exceedsInt64(const std::string& text, std::size_t begin, std::size_t end) {
    std::uint64_t value = 0;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (std::size_t i = begin; i < end; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Compares before multiplying, so that value itself cannot wrap. With 922337203685477580
        // read so far, a next digit 7 still fits, while 8 lowers the quotient to
        // 922337203685477579 and is refused.
        if (value > (limit - digit) / 10)
            return true;
        value = value * 10 + digit;
    }
    return false;
}

// Prepares text for juce::JSON: its parser recurses once per nesting level and
// accumulates integer literals in an int64 that silently overflows. An integer
// beyond 64 bits is handed over as a string of the same digits, so that it keeps
// its exact decimal text and reads as out of range instead of as a wrapped value.
// Returns false when the nesting is too deep.
bool prepareForParser(const std::string& text, std::string& prepared) {
    prepared.clear();
    prepared.reserve(text.size());
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            prepared += c;
            // The character after a backslash is copied with it, so an escaped quote does not end
            // the string.
            if (c == '\\' && i + 1 < text.size())
                prepared += text[++i];
            else if (c == quote)
                quote = 0;
            continue;
        }
        // A string ends at the same kind of quote that opened it; brackets and digits inside it
        // are not examined.
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '{' || c == '[') {
            // Level 64 passes and level 65 is refused.
            if (++depth > maximumJsonDepth)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '-' || isDigit(c)) {
            std::size_t digits = i;
            // Whitespace between the sign and the digits counts as part of the number; the quoted
            // form below drops it.
            if (c == '-')
                for (++digits; digits < text.size() && std::isspace(static_cast<unsigned char>(text[digits]));)
                    ++digits;
            std::size_t end = digits;
            while (end < text.size() && isDigit(text[end]))
                ++end;
            // A minus without digits falls through and is copied as it stands, which leaves the
            // verdict to the parser.
            if (end > digits) {
                const bool isInteger =
                    end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
                if (isInteger && exceedsInt64(text, digits, end)) {
                    prepared += '"';
                    if (c == '-')
                        prepared += '-';
                    prepared.append(text, digits, end - digits);
                    prepared += '"';
                } else {
                    prepared.append(text, i, end - i);
                }
                // The loop's own increment then lands on the first character after the digits.
                i = end - 1;
                continue;
            }
        }
        prepared += c;
    }
    return true;
}

// juce::JSON writes U+0007 as "\a", which no JSON reader accepts.
std::string withStandardEscapes(std::string text) {
    // This quick test also matches an escaped backslash followed by the letter a; the loop below
    // tells the two apart.
    if (text.find("\\a") == std::string::npos)
        return text;
    std::string fixed;
    fixed.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Escapes are consumed in pairs: in two backslashes followed by a, the backslashes form
        // one pair and the a stays a plain letter.
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] == 'a')
                fixed += "\\u0007";
            else
                fixed.append(text, i, 2);
            ++i;
        } else {
            fixed += text[i];
        }
    }
    return fixed;
}

}  // namespace

bool parseJson(const std::string& text, juce::var& result) {
    // Clears what the caller passed in, so a refusal for depth leaves a void value and not an
    // earlier document.
    result = juce::var();
    std::string prepared;
    if (!prepareForParser(text, prepared))
        return false;
    return juce::JSON::parse(juce::String::fromUTF8(prepared.data(), static_cast<int>(prepared.size())), result)
        .wasOk();
}

std::string toJsonText(const juce::var& value) {
    return withStandardEscapes(juce::JSON::toString(value, false, 15).toStdString());
}

bool isJsonObject(const juce::var& value) {
    return value.getDynamicObject() != nullptr;
}

// Gives a scalar member as trimmed text and an empty string for a missing or structured one, so
// callers cannot tell absent from blank. A number reads as its digits.
std::string jsonMemberText(const juce::var& object, const char* name) {
    const juce::var& member = object[name];
    if (member.isVoid() || member.isUndefined() || member.isObject() || member.isArray() || member.isMethod() ||
        member.isBinaryData())
        return {};
    return trimmed(member.toString().toStdString());
}

std::string trimmed(const std::string& text) {
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size())).trim().toStdString();
}

}  // namespace veltrix
