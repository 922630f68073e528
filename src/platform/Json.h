// Json: the one place where JSON text is parsed and written. Values keep
// member order (ordered_json). Parsing accepts any top-level value.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// A parsed value that remembers the text each of its numbers was written
// with. A Value holds a number as a 64-bit integer or a double, so writing it
// again can change it: 1.5e3 comes out as 1500.0, -0 as 0, an integer beyond
// 64 bits loses digits, and 1E+400 cannot be read at all. Whoever passes a
// value on unchanged (ferryd's upload of a receipt, the stand-in naming a
// receipt by its number) writes it through appendCompact, which puts every
// number out exactly as it stood in the text. Made by parseDocument; may be
// moved (its nodes stay where they are), not copied.
class Document {
  public:
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const Value& value() const { return *root_; }

    // The text that `node`, a number of value(), was written with; nothing
    // for any other node. A number beyond the range of a double is held in
    // value() as an infinity (which the plain writer turns into null).
    std::optional<std::string_view> numberText(const Value& node) const;

    // Appends the compact text of `node` (value() or a node in it): what
    // json::compact writes, but each number as it was written. False, with
    // the reason in `error` and `out` in no particular state, when a string
    // is not valid UTF-8.
    bool appendCompact(std::string& out, const Value& node, std::string* error = nullptr) const;

  private:
    friend std::optional<Document> parseDocument(std::string_view, std::string*, long*);
    Document() : root_(std::make_unique<Value>()) {}

    // The root on the heap, so that a move leaves every node (the keys of
    // numbers_) where it is.
    std::unique_ptr<Value> root_;
    std::unordered_map<const Value*, std::string> numbers_;
};

// Parses text as parse() does, and takes the same texts, and also those with
// a number beyond the range of a double (parse() refuses them).
std::optional<Document> parseDocument(std::string_view text, std::string* error = nullptr,
                                      long* code = nullptr);

}  // namespace tallyra::json
