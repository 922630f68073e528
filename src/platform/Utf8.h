// UTF-8 and ASCII checks on outside text.
#pragma once

#include <cstddef>
#include <string_view>

namespace tallyra {

bool isValidUtf8(std::string_view text);
bool isAscii(std::string_view text);

// The length in bytes (1 to 4) of the UTF-8 character that starts at
// `text[at]`; 0 when no valid one starts there (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a value past U+10FFFF)
// or `at` is past the end.
std::size_t utf8CharacterLength(std::string_view text, std::size_t at);

}  // namespace tallyra
