// Small helpers next to the JSON library: whole-file read and write, compact
// text, parsing, and redaction of secrets before a value is logged.
#pragma once

#include <json/json.h>

#include <string>

namespace talvenor {

// Reads a whole file as one JSON value. False when unreadable or not JSON.
bool JsonFromFile(const std::string& path, Json::Value* out);

// Writes one JSON value as a whole file: a temporary file in the same folder,
// flushed (file and folder), then renamed over `path`. `mode` applies to the
// new file. False on any failure; the old file is then untouched.
bool JsonToFile(const Json::Value& value, const std::string& path, int mode = 0600);

// Writes text the same atomic way.
bool WriteFileAtomic(const std::string& path, const std::string& data, int mode = 0600);

// Compact one-line JSON text: byte for byte what the library's own writer
// makes with no indentation and UTF-8 passed through (files and peers rely
// on it), written straight into the string.
std::string JsonToString(const Json::Value& value);

// Deepest nesting of arrays and objects that JsonParse accepts.
constexpr int kJsonMaxDepth = 128;

// True when `text` nests arrays/objects (outside strings) deeper than
// `max_depth`. A linear scan that allocates nothing.
bool JsonTooDeep(const char* begin, const char* end, int max_depth = kJsonMaxDepth);

// Parses text; false on a syntax error or nesting deeper than kJsonMaxDepth.
// Never throws: a library exception is caught and read as a syntax error.
bool JsonParse(const std::string& text, Json::Value* out);
bool JsonParse(const char* begin, const char* end, Json::Value* out);
// The same with another nesting bound (messages that wrap a request or an
// answer in a few levels of their own).
bool JsonParse(const char* begin, const char* end, Json::Value* out, int max_depth);

// True for member names whose values are secrets: passwords, one-time codes,
// session ids, tokens, keys, cookies.
bool IsSecretKey(const std::string& key);

// A copy of `value` in which every secret member (at any depth) is replaced
// by "******". Every log line and error value that shows a request uses it.
Json::Value Redact(const Json::Value& value);

// JsonToString(Redact(value)), written without building the redacted copy.
std::string RedactedText(const Json::Value& value);

}  // namespace talvenor
