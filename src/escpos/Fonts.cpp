#include "Fonts.h"

#include <algorithm>

namespace tallyra::escpos {

namespace {

std::size_t questionMark() {
    static const std::size_t index = [] {
        const char32_t* end = fontdata::kCodePoints + fontdata::kGlyphCount;
        return static_cast<std::size_t>(std::lower_bound(fontdata::kCodePoints, end, U'?') -
                                        fontdata::kCodePoints);
    }();
    return index;
}

}  // namespace

FontCell cellOf(Font font) { return font == Font::kA ? FontCell{12, 24} : FontCell{9, 17}; }

std::size_t glyphIndexOf(char32_t codePoint) {
    const char32_t* end = fontdata::kCodePoints + fontdata::kGlyphCount;
    const char32_t* at = std::lower_bound(fontdata::kCodePoints, end, codePoint);
    if (at == end || *at != codePoint) return questionMark();
    return static_cast<std::size_t>(at - fontdata::kCodePoints);
}

}  // namespace tallyra::escpos
