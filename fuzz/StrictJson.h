// A second reading of JSON text for the fuzz targets' checks, by another
// route than the code's parser: a strict recogniser of the standard grammar
// (RFC 8259) written here, over UTF-8 text (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF) whose \u escapes must pair their
// surrogates. It decides whether the bytes are one JSON text and what the
// code may make of it: the top level's kind, the names of its members
// (escapes decoded), the deepest nesting, and whether every number fits a
// double. Like the code's parser it lets a UTF-8 byte order mark stand
// before the text. Iterative, so no input can exhaust the stack. For a text
// it found readable and not too deep, readStrictValue gives the whole value
// as this reading makes it, for a check to compare with the code's.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyra::fuzz {

struct StrictJson {
    bool valid = false;              // exactly one JSON text, white space around it
    bool numbersFit = true;          // no number beyond the range of a double
    bool object = false;             // the top level is an object
    std::size_t depth = 0;           // deepest nesting of objects and arrays
    std::vector<std::string> names;  // the top-level object's member names, decoded

    // What a parser that keeps numbers as doubles reads.
    bool readable() const { return valid && numbersFit; }
    bool hasName(std::string_view name) const {
        for (const std::string& n : names) {
            if (n == name) return true;
        }
        return false;
    }
};

namespace strict_detail {

class Reader {
  public:
    explicit Reader(std::string_view text) : t_(text) {}

    bool atEnd() const { return i_ >= t_.size(); }
    std::size_t at() const { return i_; }
    std::string_view text() const { return t_; }
    char peek() const { return atEnd() ? '\0' : t_[i_]; }
    bool take(char c) {
        if (atEnd() || t_[i_] != c) return false;
        ++i_;
        return true;
    }
    void skipBom() {
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    }
    void whiteSpace() {
        while (!atEnd() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
            ++i_;
        }
    }
    bool literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // A number by the grammar; `fits` is cleared when it is beyond a double.
    bool number(bool& fits) {
        const std::size_t start = i_;
        take('-');
        if (take('0')) {
        } else if (digit()) {
            while (digit()) {
            }
        } else {
            return false;
        }
        if (take('.')) {
            if (!digit()) return false;
            while (digit()) {
            }
        }
        if (take('e') || take('E')) {
            if (!take('+')) take('-');
            if (!digit()) return false;
            while (digit()) {
            }
        }
        const std::string token(t_.substr(start, i_ - start));
        if (std::isinf(std::strtod(token.c_str(), nullptr))) fits = false;
        return true;
    }

    // A string, its value decoded into `decoded` (UTF-8).
    bool string(std::string& decoded) {
        decoded.clear();
        if (!take('"')) return false;
        for (;;) {
            if (atEnd()) return false;
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++i_;
                if (!escape(decoded)) return false;
            } else if (c < 0x80) {
                decoded += static_cast<char>(c);
                ++i_;
            } else if (!utf8Sequence(decoded)) {
                return false;
            }
        }
    }

  private:
    bool digit() {
        if (atEnd() || t_[i_] < '0' || t_[i_] > '9') return false;
        ++i_;
        return true;
    }

    bool hex4(std::uint32_t& value) {
        if (t_.size() - i_ < 4) return false;
        value = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = t_[i_++];
            value <<= 4;
            if (h >= '0' && h <= '9') {
                value |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                value |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                value |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // After a backslash.
    bool escape(std::string& decoded) {
        if (atEnd()) return false;
        const char e = t_[i_++];
        switch (e) {
            case '"':
                decoded += '"';
                return true;
            case '\\':
                decoded += '\\';
                return true;
            case '/':
                decoded += '/';
                return true;
            case 'b':
                decoded += '\b';
                return true;
            case 'f':
                decoded += '\f';
                return true;
            case 'n':
                decoded += '\n';
                return true;
            case 'r':
                decoded += '\r';
                return true;
            case 't':
                decoded += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(decoded, cp);
        return true;
    }

    // One multi-byte UTF-8 character (RFC 3629, table 3).
    bool utf8Sequence(std::string& decoded) {
        const auto b0 = static_cast<unsigned char>(t_[i_]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (t_.size() - i_ < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(t_[i_ + k]);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) return false;
        }
        decoded.append(t_.substr(i_, length));
        i_ += length;
        return true;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace strict_detail

// A JSON value as the strict reading makes it: strings decoded, numbers as
// doubles, and in an object a name given twice keeps its first place and
// takes its last value (the members in the order of the text).
struct StrictValue {
    enum Kind { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject } kind = kNull;
    double number = 0;
    std::string string;
    // An array's items, or an object's member values; an object's member
    // names, one for each value.
    std::vector<StrictValue> items;
    std::vector<std::string> names;
};

// The deepest nesting readStrictValue makes a value of (it recurses).
inline constexpr std::size_t kMaxStrictValueDepth = 64;

namespace strict_detail {

inline bool readValue(Reader& r, StrictValue& out) {
    r.whiteSpace();
    const char c = r.peek();
    if (c == '{' || c == '[') {
        r.take(c);
        out.kind = c == '{' ? StrictValue::kObject : StrictValue::kArray;
        const char close = c == '{' ? '}' : ']';
        r.whiteSpace();
        if (r.take(close)) return true;
        for (;;) {
            StrictValue item;
            if (c == '{') {
                r.whiteSpace();
                std::string name;
                if (!r.string(name)) return false;
                r.whiteSpace();
                if (!r.take(':') || !readValue(r, item)) return false;
                bool known = false;
                for (std::size_t k = 0; k < out.names.size() && !known; ++k) {
                    if (out.names[k] == name) {
                        out.items[k] = std::move(item);
                        known = true;
                    }
                }
                if (!known) {
                    out.names.push_back(std::move(name));
                    out.items.push_back(std::move(item));
                }
            } else {
                if (!readValue(r, item)) return false;
                out.items.push_back(std::move(item));
            }
            r.whiteSpace();
            if (r.take(close)) return true;
            if (!r.take(',')) return false;
        }
    }
    if (c == '"') {
        out.kind = StrictValue::kString;
        return r.string(out.string);
    }
    if (c == 't' || c == 'f' || c == 'n') {
        out.kind = c == 't'   ? StrictValue::kTrue
                   : c == 'f' ? StrictValue::kFalse
                              : StrictValue::kNull;
        return r.literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
    }
    const std::size_t start = r.at();
    bool fits = true;
    if (!r.number(fits) || !fits) return false;
    out.kind = StrictValue::kNumber;
    out.number = std::strtod(std::string(r.text().substr(start, r.at() - start)).c_str(), nullptr);
    return true;
}

}  // namespace strict_detail

inline StrictJson readStrictJson(std::string_view text) {
    StrictJson out;
    strict_detail::Reader r(text);
    r.skipBom();
    std::vector<char> open;  // the containers around the current place
    std::string name;
    enum State { kValue, kAfterValue, kMemberName } state = kValue;
    bool first = true;
    for (;;) {
        r.whiteSpace();
        if (state == kValue) {
            const char c = r.peek();
            if (first) out.object = c == '{';
            first = false;
            if (c == '{' || c == '[') {
                r.take(c);
                open.push_back(c);
                if (open.size() > out.depth) out.depth = open.size();
                r.whiteSpace();
                if (r.take(c == '{' ? '}' : ']')) {
                    open.pop_back();
                    state = kAfterValue;
                } else {
                    state = c == '{' ? kMemberName : kValue;
                }
                continue;
            }
            bool read = false;
            if (c == '"') {
                read = r.string(name);
            } else if (c == 't') {
                read = r.literal("true");
            } else if (c == 'f') {
                read = r.literal("false");
            } else if (c == 'n') {
                read = r.literal("null");
            } else {
                read = r.number(out.numbersFit);
            }
            if (!read) return out;
            state = kAfterValue;
        } else if (state == kMemberName) {
            if (!r.string(name)) return out;
            if (open.size() == 1) out.names.push_back(name);
            r.whiteSpace();
            if (!r.take(':')) return out;
            state = kValue;
        } else {
            if (open.empty()) {
                out.valid = r.atEnd();
                return out;
            }
            if (r.take(',')) {
                state = open.back() == '{' ? kMemberName : kValue;
            } else if (r.take(open.back() == '{' ? '}' : ']')) {
                open.pop_back();
            } else {
                return out;
            }
        }
    }
}

// The value of `text` when the strict reading finds it readable (one JSON
// text, every number within a double) and at most kMaxStrictValueDepth
// deep; nothing otherwise.
inline std::optional<StrictValue> readStrictValue(std::string_view text) {
    const StrictJson strict = readStrictJson(text);
    if (!strict.readable() || strict.depth > kMaxStrictValueDepth) return std::nullopt;
    strict_detail::Reader r(text);
    r.skipBom();
    StrictValue value;
    if (!strict_detail::readValue(r, value)) return std::nullopt;
    return value;
}

}  // namespace tallyra::fuzz
