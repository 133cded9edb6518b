// Compact JSON text for the wire that keeps byte strings exact. Stateless;
// any thread may call these functions.
#pragma once

#include <cstddef>
#include <json/json.h>
#include <string>

// The text Json::FastWriter writes for value (compact, members in name order,
// one line feed at the end), except inside strings and member names: a byte
// sequence that is not valid UTF-8 is written as its raw bytes, where the
// writer would misread it as some other character. Json::Reader passes raw
// bytes through, so it reads back exactly the original strings.
std::string WriteCompactJson(const Json::Value& value);

// The same text, but always well-formed UTF-8, for strict readers (the local
// status document): a byte that is not part of well-formed UTF-8 is written
// as the escape "\u00XX" of its value, that is as the Latin-1 character of
// that byte ("caf\xE9" becomes "caf\u00e9", read back with U+00E9). Every such
// byte keeps its value, but a reader cannot tell it from the same character
// sent as UTF-8.
std::string WriteCompactUtf8Json(const Json::Value& value);

// Length in bytes of the text WriteCompactJson gives for value, without its
// line feed.
size_t CompactJsonLength(const Json::Value& value);

// Whether text[0, len) is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(const char* text, size_t len);
