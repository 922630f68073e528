// Json: the one place where JSON text is parsed and written. Values keep
// member order (ordered_json). Parsing accepts any top-level value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tallyra::json {

using Value = nlohmann::ordered_json;

// Parses text with fragments allowed. The whole text must be one value:
// anything after it but white space (a NUL byte included) makes the text
// "not JSON". On failure returns nothing and, when
// given, stores the parser's description in `error` and its error id in
// `code` (nlohmann's exception id: 101 parse error, 316 invalid UTF-8, ...).
std::optional<Value> parse(std::string_view text, std::string* error = nullptr,
                           long* code = nullptr);

// Compact text (no whitespace). Returns nothing when the value holds a string
// that is not valid UTF-8; the reason goes to `error`.
std::optional<std::string> compact(const Value& value, std::string* error = nullptr);

// Pretty text, two-space indentation.
std::optional<std::string> pretty(const Value& value, std::string* error = nullptr);

// A short, faithful rendering for log lines: the compact text with invalid
// UTF-8 replaced, cut to `limit` bytes with "..." appended when longer.
std::string describe(const Value& value, std::size_t limit = 2048);

}  // namespace tallyra::json
