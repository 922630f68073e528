// CodePages: the character code tables that ESC t selects, each the Unicode
// code point of every byte (U+FFFD where the table defines none). Generated
// into CodePageData.cpp by generate-font-data.py from the Unicode mapping
// tables; the interpreter turns each printed byte into a code point here
// and then into a glyph (Fonts.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallyra::escpos {

struct CodePage {
    int number;        // n of ESC t n
    const char* name;  // as command references name it ("PC437", "WPC1252")
    std::uint16_t toUnicode[256];
};

extern const CodePage kCodePages[];
extern const std::size_t kCodePageCount;

// The table ESC t `number` selects; nothing for a number none is known for.
const CodePage* codePageNumbered(int number);

}  // namespace tallyra::escpos
