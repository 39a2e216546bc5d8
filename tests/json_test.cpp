/*
 * Checks the JSON layer from both sides: which texts parseJson accepts and what values come out,
 * and which text toJsonText writes. The parser is stricter than plain JSON in some places and
 * looser in others, and the cases fix both edges. A recurring rule is that a number too large for
 * 64 bits must never turn into a different, plausible one. The later tests send text through a
 * write and a read, or straight through toJuceString, to fix how UTF-8 and surrogate escapes are
 * treated.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace veltrix {
namespace {

TEST(Json, ParsesObjectsArraysAndBlankText) {
    juce::var value;
    EXPECT_TRUE(parseJson("{\"a\": [1, 'two']}", value));
    EXPECT_TRUE(isJsonObject(value));
    EXPECT_TRUE(parseJson("[]", value));
    EXPECT_TRUE(value.isArray());
    EXPECT_FALSE(isJsonObject(value));
    // Blank text counts as success but leaves a void value, so a true result alone does not mean
    // there is an object to read.
    EXPECT_TRUE(parseJson(" \r\n", value));
    EXPECT_TRUE(value.isVoid());
    // Scalars are refused at the top level. Single quotes pass around a string value, as in 'two'
    // above, but not around a member name.
    for (const char* bad : {"42", "\"text\"", "null", "{\"a\": }", "{'a': 1}", "[1,"})
        EXPECT_FALSE(parseJson(bad, value)) << bad;
}

TEST(Json, RefusesNestingDeeperThanAnyDocumentOfOurs) {
    juce::var value;
    EXPECT_TRUE(parseJson(std::string(64, '[') + std::string(64, ']'), value));
    EXPECT_FALSE(parseJson(std::string(65, '[') + std::string(65, ']'), value));
    // Deep enough to exhaust a thread's stack if the parser ever saw it.
    EXPECT_FALSE(parseJson(std::string(4 * 1024 * 1024, '['), value));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parseJson("{\"a\": \"" + std::string(1000, '[') + "\\\"\"}", value));
}

TEST(Json, LongIntegersStayOutOfRangeInsteadOfWrapping) {
    juce::var value;
    // 18446744073709551617 is 2^64 + 1 and would wrap to 1; the negative one is a step below
    // INT64_MIN and would wrap to INT64_MAX. Both are kept as text instead, and the blank after
    // the minus is dropped.
    ASSERT_TRUE(parseJson(R"({"big": 18446744073709551617, "neg": - 9223372036854775809, "text": "18446744073709551617", "ok": 42})", value));
    EXPECT_EQ(value["big"].toString(), "18446744073709551617");
    EXPECT_EQ(value["neg"].toString(), "-9223372036854775809");
    EXPECT_EQ(value["text"].toString(), "18446744073709551617");
    EXPECT_EQ(static_cast<int>(value["ok"]), 42);
}

TEST(Json, WritesTheMultiLineLayoutWithStandardEscapes) {
    juce::var document = newJsonObject();
    juce::DynamicObject* object = &members(document);
    object->setProperty("status", "ok");
    EXPECT_EQ(toJsonText(document), "{\r\n  \"status\": \"ok\"\r\n}");
    object->setProperty("text", juce::String("a\x07\\a\"/\t"));
    EXPECT_EQ(toJsonText(document), "{\r\n  \"status\": \"ok\",\r\n  \"text\": \"a\\u0007\\\\a\\\"/\\t\"\r\n}");
}

TEST(Json, MemberTextIsTheTrimmedTextForm) {
    juce::var value;
    ASSERT_TRUE(parseJson(R"({"s": "  x  ", "n": 12, "b": true, "z": null, "o": {}, "a": [1, "\u0007"]})", value));
    EXPECT_EQ(jsonMemberText(value, "s"), "x");
    EXPECT_EQ(jsonMemberText(value, "n"), "12");
    EXPECT_EQ(jsonMemberText(value, "b"), "1");
    EXPECT_EQ(jsonMemberText(value, "z"), "");
    EXPECT_EQ(jsonMemberText(value, "missing"), "");
    // Never empty, so an object or array is no absent member.
    EXPECT_EQ(jsonMemberText(value, "o"), "{}");
    // Nested values come out on one line, unlike the layout toJsonText gives a document.
    EXPECT_EQ(jsonMemberText(value, "a"), "[1, \"\\u0007\"]");
}

// The json text is pasted unquoted after "v":, so a case for a string brings its own quotes.
struct Int64Case {
    std::string json;
    std::int64_t expected;
};

class ReadJsonInt64 : public ::testing::TestWithParam<Int64Case> {};

TEST_P(ReadJsonInt64, ConvertsMember) {
    juce::var document;
    ASSERT_TRUE(parseJson("{\"v\": " + GetParam().json + "}", document));
    EXPECT_EQ(readJsonInt64(document["v"]), GetParam().expected) << GetParam().json;
}

// Fractions are cut toward zero, so -2.9 gives -2. Strings are trimmed and read up to the first
// character that is no digit: "42abc" gives 42, "abc42" gives 0. Out of range gives 0, not the
// nearest limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJsonInt64,
    ::testing::Values(Int64Case{"1712345678901", 1712345678901}, Int64Case{"-42", -42}, Int64Case{"7", 7},
                      Int64Case{"2.9", 2}, Int64Case{"-2.9", -2}, Int64Case{"true", 1}, Int64Case{"false", 0},
                      Int64Case{"null", 0}, Int64Case{"\" 123 \"", 123}, Int64Case{"\"+15\"", 15},
                      Int64Case{"\"-15\"", -15}, Int64Case{"\"42abc\"", 42}, Int64Case{"\"abc42\"", 0},
                      Int64Case{"\"\"", 0}, Int64Case{"\"-\"", 0}, Int64Case{"{}", 0}, Int64Case{"[1]", 0},
                      Int64Case{"9223372036854775807", INT64_MAX},
                      Int64Case{"\"9223372036854775807\"", INT64_MAX},
                      Int64Case{"\"-9223372036854775808\"", INT64_MIN},
                      // Beyond 64 bits: never a wrapped value.
                      Int64Case{"9223372036854775808", 0}, Int64Case{"18446744073709551617", 0},
                      Int64Case{"-9223372036854775809", 0}, Int64Case{"123456789012345678901234567890", 0},
                      Int64Case{"\"9223372036854775808\"", 0}, Int64Case{"1e300", 0}, Int64Case{"-1e19", 0}));

}  // namespace
}  // namespace veltrix

namespace veltrix {
namespace {

std::string parsedText(const std::string& json) {
    juce::var value;
    // ASSERT_TRUE needs a void function, so a failed parse is only recorded here and the read
    // below still runs.
    EXPECT_TRUE(parseJson(json, value)) << json;
    return value["v"].toString().toStdString();
}

TEST(JsonText, CharactersBeyondTheBasicPlaneSurviveAWriteAndARead) {
    juce::var document = newJsonObject();
    members(document).setProperty("v", toJuceString("zo\xC3\xAB \xF0\x9F\x98\x80@example.com"));
    EXPECT_EQ(parsedText(toJsonText(document)), "zo\xC3\xAB \xF0\x9F\x98\x80@example.com");
    // The pair d83d, de00 joins into U+1F600, four bytes in UTF-8. The expected literal is split
    // because b is a hex digit and would be taken into \x80.
    EXPECT_EQ(parsedText(R"({"v": "a\ud83d\ude00b"})"), "a\xF0\x9F\x98\x80" "b");
    // A lone half of a pair cannot stand for any character.
    EXPECT_EQ(parsedText(R"({"v": "a\ud83db"})"), "a\xEF\xBF\xBD" "b");
}

TEST(JsonText, IllFormedUtf8BecomesTheReplacementCharacter) {
    // juce's decoder would read 0xB1 as the digit '1'.
    EXPECT_EQ(parsedText("{\"v\": \"1\xB1\"}"), "1\xEF\xBF\xBD");
    EXPECT_EQ(toJuceString("a\xC3").toStdString(), "a\xEF\xBF\xBD");
    // These bytes encode a surrogate, which UTF-8 forbids; each of the three is replaced on its
    // own.
    EXPECT_EQ(toJuceString("\xED\xA0\x80").toStdString(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    juce::var value;
    EXPECT_FALSE(parseJson("{\"n\": 1\xB1" "1}", value));
}

TEST(JsonText, NumbersThatWouldOverflowTheParser) {
    juce::var value;
    // Huge exponents end in infinity or zero, but a whole part beyond 64 bits keeps the number as
    // text.
    ASSERT_TRUE(parseJson(R"({"a": 1e99999, "b": 1e-99999, "c": 123456789012345678901.5e3, "d": 2e0003})", value));
    EXPECT_TRUE(std::isinf(static_cast<double>(value["a"])));
    EXPECT_EQ(static_cast<double>(value["b"]), 0.0);
    EXPECT_EQ(value["c"].toString(), "123456789012345678901.5e3");
    EXPECT_EQ(static_cast<double>(value["d"]), 2000.0);
    // juce would take any character after a minus for a digit.
    EXPECT_FALSE(parseJson("[-x1]", value));
    EXPECT_FALSE(parseJson("[- ]", value));
}

}  // namespace
}  // namespace veltrix
