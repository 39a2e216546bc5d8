// JSON reading and writing on top of juce::JSON, shared by every part that
// speaks JSON: the state file, the API answers and the website exchange.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace veltrix {

// Parses an object or array document. False for malformed text, for a top-level
// value that is neither, and for nesting deeper than any document of ours.
// Blank text parses as true with a void result.
bool parseJson(const std::string& text, juce::var& result);

// The multi-line form with at most 15 decimal places, as UTF-8 text.
std::string toJsonText(const juce::var& value);

// The same on one line, for a line-oriented channel such as an event stream.
std::string toOneLineJsonText(const juce::var& value);

// True for an object, false for an array or any other value.
bool isJsonObject(const juce::var& value);

// A member's text form, trimmed: a string as it is, a number as its decimal text,
// a boolean as 1 or 0, an object or array as its one-line JSON text (so it is
// never mistaken for an absent member); absent or null as the empty text.
std::string jsonMemberText(const juce::var& object, const char* name);

// A value as a signed 64-bit integer: a number or boolean directly (fractions
// truncated toward zero), text by its leading base-10 integer after trimming;
// anything else, or a value outside the 64-bit range, gives 0.
std::int64_t readJsonInt64(const juce::var& value);

// A JSON object to fill member by member; the var keeps it alive.
juce::var newJsonObject();
juce::DynamicObject& members(juce::var& object);

// Text from outside as a juce::String: ill-formed UTF-8 becomes U+FFFD, and the
// text ends at a NUL, as juce strings do. Every std::string enters juce this way.
juce::String toJuceString(const std::string& utf8);

}  // namespace veltrix
