#include "Json.h"

#include <string>

namespace tallyra::json {

std::optional<Value> parse(std::string_view text, std::string* error, long* code) {
    // The parser takes a NUL byte for the end of the input and ignores what
    // follows it. A raw NUL is never part of JSON text (inside a string it
    // must be written \u0000), so text holding one is not JSON.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        if (error) {
            *error =
                "syntax error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON text";
        }
        if (code) *code = 101;
        return std::nullopt;
    }
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        if (code) *code = e.id;
        return std::nullopt;
    }
}

static std::optional<std::string> dumpChecked(const Value& value, int indent, std::string* error) {
    try {
        return value.dump(indent);
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

std::optional<std::string> compact(const Value& value, std::string* error) {
    return dumpChecked(value, -1, error);
}

std::optional<std::string> pretty(const Value& value, std::string* error) {
    return dumpChecked(value, 2, error);
}

std::string describe(const Value& value, std::size_t limit) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > limit) {
        text.resize(limit);
        text += "...";
    }
    return text;
}

}  // namespace tallyra::json
