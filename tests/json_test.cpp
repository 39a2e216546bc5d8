#include "json.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

TEST(Json, ParsesObjectsArraysAndBlankText) {
    juce::var value;
    EXPECT_TRUE(parseJson("{\"a\": [1, 'two']}", value));
    EXPECT_TRUE(isJsonObject(value));
    EXPECT_TRUE(parseJson("[]", value));
    EXPECT_TRUE(value.isArray());
    EXPECT_FALSE(isJsonObject(value));
    EXPECT_TRUE(parseJson(" \r\n", value));
    EXPECT_TRUE(value.isVoid());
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
    ASSERT_TRUE(parseJson(R"({"big": 18446744073709551617, "neg": - 9223372036854775809, "text": "18446744073709551617", "ok": 42})", value));
    EXPECT_EQ(value["big"].toString(), "18446744073709551617");
    EXPECT_EQ(value["neg"].toString(), "-9223372036854775809");
    EXPECT_EQ(value["text"].toString(), "18446744073709551617");
    EXPECT_EQ(static_cast<int>(value["ok"]), 42);
}

TEST(Json, WritesTheMultiLineLayoutWithStandardEscapes) {
    auto* object = new juce::DynamicObject();
    juce::var document(object);
    object->setProperty("status", "ok");
    EXPECT_EQ(toJsonText(document), "{\r\n  \"status\": \"ok\"\r\n}");
    object->setProperty("text", juce::String("a\x07\\a\"/\t"));
    EXPECT_EQ(toJsonText(document), "{\r\n  \"status\": \"ok\",\r\n  \"text\": \"a\\u0007\\\\a\\\"/\\t\"\r\n}");
}

TEST(Json, MemberTextIsTrimmedScalarText) {
    juce::var value;
    ASSERT_TRUE(parseJson(R"({"s": "  x  ", "n": 12, "z": null, "o": {}, "a": [1]})", value));
    EXPECT_EQ(jsonMemberText(value, "s"), "x");
    EXPECT_EQ(jsonMemberText(value, "n"), "12");
    EXPECT_EQ(jsonMemberText(value, "z"), "");
    EXPECT_EQ(jsonMemberText(value, "o"), "");
    EXPECT_EQ(jsonMemberText(value, "a"), "");
    EXPECT_EQ(jsonMemberText(value, "missing"), "");
}

}  // namespace
}  // namespace veltrix
