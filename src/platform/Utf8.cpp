/*
 * Checks text by decoding one character at a time: isValidUtf8 steps through it by the lengths
 * utf8CharacterLength returns and gives up at the first 0.
 */
#include "Utf8.h"

#include <cstdint>

namespace tallyra {

std::size_t utf8CharacterLength(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data()) + at;
    const std::size_t n = text.size() - at;
    const std::uint8_t c = s[0];
    if (c < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8CharacterLength(text, i);
        // A length of 0 has to end the loop, since adding it to i would repeat the same position
        // forever. Empty text never gets here and counts as valid.
        if (len == 0) return false;
        i += len;
    }
    return true;
}

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

}  // namespace tallyra
