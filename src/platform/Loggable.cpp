/*
 * Walks the text one UTF-8 character at a time and copies, doubles or hex-escapes each, until the
 * text or the limit ends.
 */
#include "Loggable.h"

#include "Utf8.h"

namespace tallyra {

namespace {

void appendEscaped(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
        const auto u = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0x0F];
    }
}

}  // namespace

std::string loggable(std::string_view text) {
    std::string out;
    out.reserve(text.size() < kLoggableLimit ? text.size() : kLoggableLimit);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8CharacterLength(text, i);
        // An invalid byte is taken alone, so the loop still advances.
        const std::size_t taken = length == 0 ? 1 : length;
        // Counts bytes read, not written: 1024 control bytes give 4096 of output.
        if (i + taken > kLoggableLimit) break;
        const std::string_view character = text.substr(i, taken);
        const auto first = static_cast<unsigned char>(character[0]);
        // C1 controls are C2 80 to C2 9F in UTF-8, so C2 85 becomes \xC2\x85.
        const bool control =
            first < 0x20 || first == 0x7F ||
            (length == 2 && first == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0);
        if (length == 0 || control) {
            appendEscaped(out, character);
        } else if (first == '\\') {
            out += "\\\\";
        } else {
            out += character;
        }
        i += taken;
    }
    if (const std::size_t left = text.size() - i; left > 0) {
        out += "... (" + std::to_string(left) + (left == 1 ? " more byte)" : " more bytes)");
    }
    return out;
}

}  // namespace tallyra
