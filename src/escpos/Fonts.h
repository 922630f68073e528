// Fonts: the two bitmap fonts the ESC/POS interpreter prints text in, font A
// (12 by 24 dots) and font B (9 by 17), and the lookup from a Unicode code
// point to a glyph. The glyphs are Terminus Font's (SIL Open Font License
// 1.1, FONT-LICENSE.txt), compiled in from FontData.cpp, which
// generate-font-data.py writes; the interpreter reaches them through the code
// page tables (CodePages.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallyra::escpos {

enum class Font { kA, kB };

// A font's cell in dots: what one character takes on the paper at size 1,
// right-side spacing not included.
struct FontCell {
    int width;
    int height;
};
FontCell cellOf(Font font);

// The glyph that prints `codePoint`: an index for glyphRow(). A code point
// that the fonts do not hold prints as '?'.
std::size_t glyphIndexOf(char32_t codePoint);

namespace fontdata {
extern const std::size_t kGlyphCount;
extern const char32_t kCodePoints[];  // ascending
extern const std::uint16_t kFontA[];  // 24 rows a glyph
extern const std::uint8_t kFontB[];   // 16 rows a glyph
}  // namespace fontdata

// Row `y` (0 at the top, below cellOf(font).height) of glyph `index` (from
// glyphIndexOf), the leftmost dot in bit cellOf(font).width - 1. Inline: it
// is asked for every row of every character printed.
inline std::uint32_t glyphRow(Font font, std::size_t index, int y) {
    if (font == Font::kA) {
        return y >= 0 && y < 24 ? fontdata::kFontA[index * 24 + static_cast<std::size_t>(y)] : 0;
    }
    // Eight dots of the source glyph, the ninth column of the cell blank; its
    // seventeenth row is blank too.
    return y >= 0 && y < 16
               ? std::uint32_t{fontdata::kFontB[index * 16 + static_cast<std::size_t>(y)]} << 1
               : 0;
}

}  // namespace tallyra::escpos
