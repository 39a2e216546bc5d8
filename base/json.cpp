#include "json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace veltrix {

namespace {

constexpr int maximumJsonDepth = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the digits at [begin, end) name a magnitude beyond the int64 range.
bool exceedsInt64(const std::string& text, std::size_t begin, std::size_t end) {
    std::int64_t value = 0;
    return std::from_chars(text.data() + begin, text.data() + end, value).ec == std::errc::result_out_of_range;
}

std::size_t skipDigits(const std::string& text, std::size_t i) {
    while (i < text.size() && isDigit(text[i]))
        ++i;
    return i;
}

// Appends the number that starts at `start` (its integer digits at
// [digits, integerEnd)) and returns where it ends.
// Workaround (juce_core 7.0.5): juce::JSON::parse keeps integer digits in an int64
// and a decimal exponent in an int, both overflowing silently. A number with
// too many integer digits goes over as a string of the same text, and an
// exponent beyond four digits as 9999, which reads the same.
std::size_t appendNumber(const std::string& text, std::size_t start, std::size_t digits, std::size_t integerEnd,
                         std::string& prepared) {
    std::size_t end = integerEnd;
    if (end < text.size() && text[end] == '.')
        end = skipDigits(text, end + 1);
    std::size_t exponentDigits = std::string::npos;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        exponentDigits = end + 1;
        if (exponentDigits < text.size() && (text[exponentDigits] == '+' || text[exponentDigits] == '-'))
            ++exponentDigits;
        end = skipDigits(text, exponentDigits);
    }

    if (exceedsInt64(text, digits, integerEnd)) {
        prepared += '"';
        if (text[start] == '-')
            prepared += '-';
        prepared.append(text, digits, end - digits);
        prepared += '"';
        return end;
    }
    if (exponentDigits == std::string::npos) {
        prepared.append(text, start, end - start);
        return end;
    }
    prepared.append(text, start, exponentDigits - start);
    std::size_t significant = exponentDigits;
    while (significant + 1 < end && text[significant] == '0')
        ++significant;
    if (end - significant > 4)
        prepared += "9999";
    else
        prepared.append(text, significant, end - significant);
    return end;
}

// The four hexadecimal digits at `at`, or -1.
int hexValue(const std::string& text, std::size_t at) {
    if (at + 4 > text.size())
        return -1;
    unsigned value = 0;
    const char* const end = text.data() + at + 4;
    const auto [stop, error] = std::from_chars(text.data() + at, end, value, 16);
    return error == std::errc() && stop == end ? static_cast<int>(value) : -1;
}

void appendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Appends the escape "\uXXXX" at `at` and returns where it ends.
// Workaround (juce_core 7.0.5): juce::JSON::parse turns each escape into one
// character, so the surrogate pair that its own writer uses for characters
// beyond U+FFFF would come back as two broken halves. A pair is handed over as
// the character itself, a lone half as U+FFFD.
std::size_t appendUnicodeEscape(const std::string& text, std::size_t at, std::string& prepared) {
    const int unit = hexValue(text, at + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
        prepared.append(text, at, 2);  // not a surrogate, or malformed: the parser judges it
        return at + 2;
    }
    const bool pairFollows = unit <= 0xDBFF && at + 12 <= text.size() && text.compare(at + 6, 2, "\\u") == 0;
    const int low = pairFollows ? hexValue(text, at + 8) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00),
                   prepared);
        return at + 12;
    }
    appendUtf8(0xFFFD, prepared);
    return at + 6;
}

// Prepares well-formed text for juce::JSON::parse; numbers go through
// appendNumber, escapes through appendUnicodeEscape.
// Workaround (juce_core 7.0.5): the parser recurses once per nesting level, so
// this returns false for nesting deeper than any document of ours; and it takes
// any character after a minus for a digit.
bool prepareForParser(const std::string& text, std::string& prepared) {
    prepared.clear();
    prepared.reserve(text.size());
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
                i = appendUnicodeEscape(text, i, prepared) - 1;
                continue;
            }
            prepared += c;
            if (c == '\\' && i + 1 < text.size())
                prepared += text[++i];
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '{' || c == '[') {
            if (++depth > maximumJsonDepth)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '-' || isDigit(c)) {
            std::size_t digits = i;
            if (c == '-')
                for (++digits; digits < text.size() && std::isspace(static_cast<unsigned char>(text[digits]));)
                    ++digits;
            std::size_t end = digits;
            while (end < text.size() && isDigit(text[end]))
                ++end;
            // The parser would take any character here for a digit.
            if (end == digits)
                return false;
            i = appendNumber(text, i, digits, end, prepared) - 1;
            continue;
        }
        prepared += c;
    }
    return true;
}

std::size_t validSequenceLength(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const auto continuation = [&](std::size_t k, unsigned lowest = 0x80, unsigned highest = 0xBF) {
        return byte(k) >= lowest && byte(k) <= highest;
    };
    const unsigned lead = byte(i);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const bool second = lead == 0xE0 ? continuation(i + 1, 0xA0) : lead == 0xED ? continuation(i + 1, 0x80, 0x9F)
                                                                                    : continuation(i + 1);
        return second && continuation(i + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const bool second = lead == 0xF0 ? continuation(i + 1, 0x90) : lead == 0xF4 ? continuation(i + 1, 0x80, 0x8F)
                                                                                    : continuation(i + 1);
        return second && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    }
    return 0;
}

// Well-formed UTF-8, ill-formed sequences replaced by U+FFFD.
// Workaround (juce_core 7.0.5): juce's UTF-8 decoder reads some malformed bytes as
// other characters (0xB1 as '1') and overruns its buffers on others.
std::string wellFormedUtf8(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\0')
            break;
        const std::size_t length = validSequenceLength(text, i);
        if (length == 0) {
            appendUtf8(0xFFFD, result);
            ++i;
        } else {
            result.append(text, i, length);
            i += length;
        }
    }
    return result;
}

// Workaround (juce_core 7.0.5): juce::JSON::toString writes U+0007 as "\a",
// which no JSON reader accepts.
std::string withStandardEscapes(std::string text) {
    if (text.find("\\a") == std::string::npos)
        return text;
    std::string fixed;
    fixed.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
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

// The base-10 integer that leads the text, with an optional sign; 0 when there
// is none or it lies outside the int64 range.
std::int64_t parseLeadingInt64(const std::string& text) {
    // from_chars takes a minus sign but no plus sign.
    const std::size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
    if (start == 1 && (text.size() < 2 || !isDigit(text[1])))
        return 0;
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data() + start, text.data() + text.size(), value);
    return result.ec == std::errc() ? value : 0;
}

}  // namespace

bool parseJson(const std::string& text, juce::var& result) {
    result = juce::var();
    std::string prepared;
    if (!prepareForParser(wellFormedUtf8(text), prepared))
        return false;
    return juce::JSON::parse(juce::String::fromUTF8(prepared.data(), static_cast<int>(prepared.size())), result)
        .wasOk();
}

std::string toJsonText(const juce::var& value) {
    return withStandardEscapes(juce::JSON::toString(value, false, 15).toStdString());
}

std::string toOneLineJsonText(const juce::var& value) {
    return withStandardEscapes(juce::JSON::toString(value, true, 15).toStdString());
}

bool isJsonObject(const juce::var& value) {
    return value.getDynamicObject() != nullptr;
}

std::string jsonMemberText(const juce::var& object, const char* name) {
    const juce::var& member = object[name];
    if (member.isVoid() || member.isUndefined())
        return {};
    // juce's own text of an object is its address.
    if (member.isObject() || member.isArray())
        return withStandardEscapes(juce::JSON::toString(member, true, 15).toStdString());
    return member.toString().trim().toStdString();
}

std::int64_t readJsonInt64(const juce::var& value) {
    if (value.isInt() || value.isInt64() || value.isBool())
        return static_cast<juce::int64>(value);
    if (value.isDouble()) {
        const double number = std::trunc(static_cast<double>(value));
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
            return 0;
        return static_cast<std::int64_t>(number);
    }
    if (value.isString())
        return parseLeadingInt64(value.toString().trim().toStdString());
    return 0;
}

juce::var newJsonObject() {
    return juce::var(new juce::DynamicObject());
}

juce::DynamicObject& members(juce::var& object) {
    return *object.getDynamicObject();
}

juce::String toJuceString(const std::string& utf8) {
    const std::string text = wellFormedUtf8(utf8);
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

}  // namespace veltrix
