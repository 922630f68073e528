/*
 * Turns text into percent-encoded form and back, one byte at a time with no knowledge of character
 * sets. Escaping asks a fixed table which bytes pass and writes the others as three characters,
 * while decoding turns hex pairs back into bytes and copies whatever is not a complete escape.
 * Neither direction reports an error.
 */
#include "PercentEncoding.h"

namespace tallyra {

namespace {

// The characters that pass unescaped: letters, digits, the unreserved marks
// and the reserved characters that cannot change how a server splits the
// query.
bool passesUnescaped(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '!':
        case '~':
        case '*':
        case '\'':
        case '(':
        case ')':
        case ';':
        case '/':
        case '?':
        case ':':
        case '@':
        case '$':
        case ',':
            return true;
        default:
            return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The unsigned value keeps the table index in range: byte 0xE9 gives 14 and 9, so "%E9",
        // where a signed char would shift to a negative index.
        const auto c = static_cast<unsigned char>(ch);
        if (passesUnescaped(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // The loop's own increment passes the "%". Decoded output is never scanned again,
                // so "%2541" yields "%41", not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace tallyra
