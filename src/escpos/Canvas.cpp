/*
 * Sets, inverts and copies dots in a packed bitmap of one bit a dot. Runs and rectangles end in
 * setRun, which masks the first and last byte; orBits copies packed source rows by shifting bytes,
 * and goes through setRun at the edges or when widening. The drawing code shares one rule: it
 * leaves the padding bits beyond width_ in a row's last byte at 0, and rowHasInk, draw and
 * rotate180 rely on that.
 */
#include "Canvas.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tallyra::escpos {

namespace {

// Mirrors the bits of a byte, 0x16 becoming 0x68, for rotate180; the table is built once, on the
// first call.
const std::array<std::uint8_t, 256>& reversedBytes() {
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int b = 0; b < 256; ++b) {
            int r = 0;
            for (int i = 0; i < 8; ++i) {
                if (b & (1 << i)) r |= 0x80 >> i;
            }
            t[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(r);
        }
        return t;
    }();
    return table;
}

}  // namespace

void Canvas::reset(std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
    // Rounded up to whole bytes: 570 dots take 72 bytes, the last of them with 6 padding bits.
    rowBytes_ = (std::size_t{width} + 7) / 8;
    // assign rather than resize, so that dots of the earlier picture are cleared too.
    bits_.assign(rowBytes_ * height, 0);
}

void Canvas::grow(std::uint32_t rows) {
    height_ += rows;
    bits_.resize(rowBytes_ * height_, 0);
}

void Canvas::truncate(std::uint32_t height) {
    if (height >= height_) return;
    height_ = height;
    bits_.resize(rowBytes_ * height_);
}

void Canvas::setRun(std::int64_t y, std::int64_t x0, std::int64_t x1) {
    if (y < 0 || y >= height_) return;
    x0 = std::max<std::int64_t>(x0, 0);
    x1 = std::min<std::int64_t>(x1, width_);
    if (x0 >= x1) return;
    std::uint8_t* r = row(static_cast<std::uint32_t>(y));
    const std::size_t first = static_cast<std::size_t>(x0 / 8);
    const std::size_t last = static_cast<std::size_t>((x1 - 1) / 8);
    // For x0 = 3 and x1 = 13 the head mask is 0x1F in byte 0 and the tail mask 0xF8 in byte 1.
    // When both ends fall in one byte, the overlap of the masks is the run.
    const auto headMask = static_cast<std::uint8_t>(0xFFu >> (x0 % 8));
    const auto tailMask = static_cast<std::uint8_t>(0xFFu << (7 - (x1 - 1) % 8));
    if (first == last) {
        r[first] |= headMask & tailMask;
        return;
    }
    r[first] |= headMask;
    if (last > first + 1) std::memset(r + first + 1, 0xFF, last - first - 1);
    r[last] |= tailMask;
}

void Canvas::fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    y0 = std::max<std::int64_t>(y0, 0);
    y1 = std::min<std::int64_t>(y1, height_);
    for (std::int64_t y = y0; y < y1; ++y) setRun(y, x0, x1);
}

void Canvas::invert(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    x0 = std::max<std::int64_t>(x0, 0);
    x1 = std::min<std::int64_t>(x1, width_);
    y0 = std::max<std::int64_t>(y0, 0);
    y1 = std::min<std::int64_t>(y1, height_);
    for (std::int64_t y = y0; y < y1; ++y) {
        std::uint8_t* r = row(static_cast<std::uint32_t>(y));
        for (std::int64_t x = x0; x < x1; ++x) {
            r[x / 8] ^= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
}

void Canvas::orBits(std::int64_t y, std::int64_t x, const std::uint8_t* source, std::uint32_t count,
                    int scale) {
    if (y < 0 || y >= height_ || count == 0 || scale < 1) return;
    const std::int64_t span = std::int64_t{count} * scale;
    if (x >= width_ || x + span <= 0) return;
    std::uint8_t* r = row(static_cast<std::uint32_t>(y));
    const std::size_t bytes = (std::size_t{count} + 7) / 8;
    for (std::size_t k = 0; k < bytes; ++k) {
        std::uint8_t b = source[k];
        // Bits after the last source dot are cut off, so whatever the source holds there is not
        // inked.
        if (k + 1 == bytes && count % 8 != 0) {
            b &= static_cast<std::uint8_t>(0xFFu << (8 - count % 8));
        }
        if (b == 0) continue;
        const std::int64_t p = x + static_cast<std::int64_t>(k) * 8 * scale;
        if (p >= width_) break;
        // All eight dots lie inside the row, so two shifts place them. At p = 13 the top 3 bits go
        // to byte 1 and the other 5 to byte 2, which exists because dot p + 7 is in it.
        if (scale == 1 && p >= 0 && p + 8 <= width_) {
            const auto shift = static_cast<unsigned>(p % 8);
            r[p / 8] |= static_cast<std::uint8_t>(b >> shift);
            if (shift != 0) r[p / 8 + 1] |= static_cast<std::uint8_t>(b << (8 - shift));
            continue;
        }
        // At an edge, or widened: runs of set bits.
        for (int i = 0; i < 8;) {
            if (!(b & (0x80u >> i))) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && (b & (0x80u >> j))) ++j;
            setRun(y, p + std::int64_t{i} * scale, p + std::int64_t{j} * scale);
            i = j;
        }
    }
}

void Canvas::draw(const Canvas& other, std::int64_t x, std::int64_t y) {
    // With x on a byte boundary, rows can be ORed without shifting; the padding of `other` is 0
    // and adds no ink to its right.
    if (x >= 0 && x % 8 == 0 && x + other.width() <= width_ && y >= 0 &&
        y + other.height() <= height_) {
        // On whole bytes, as a line of print at the margin is.
        for (std::uint32_t r = 0; r < other.height(); ++r) {
            std::uint8_t* to = row(static_cast<std::uint32_t>(y) + r) + x / 8;
            const std::uint8_t* from = other.row(r);
            for (std::size_t i = 0; i < other.rowBytes(); ++i) to[i] |= from[i];
        }
        return;
    }
    for (std::uint32_t r = 0; r < other.height(); ++r) {
        orBits(y + r, x, other.row(r), other.width());
    }
}

void Canvas::rotate180() {
    if (width_ == 0 || height_ == 0) return;
    const auto& reversed = reversedBytes();
    std::vector<std::uint8_t> turned(bits_.size(), 0);
    // Reversing the byte order and the bits of each byte turns a row round but brings its padding
    // to the front. At width 12 that is 4 bits, so each byte moves left by 4 and takes the top 4
    // bits of the next.
    const unsigned padding = static_cast<unsigned>(rowBytes_ * 8 - width_);
    for (std::uint32_t y = 0; y < height_; ++y) {
        const std::uint8_t* from = row(y);
        std::uint8_t* to = turned.data() + std::size_t{height_ - 1 - y} * rowBytes_;
        for (std::size_t j = 0; j < rowBytes_; ++j) to[j] = reversed[from[rowBytes_ - 1 - j]];
        if (padding != 0) {
            // The padding bits came first: move the row left over them.
            for (std::size_t j = 0; j < rowBytes_; ++j) {
                const unsigned next = j + 1 < rowBytes_ ? to[j + 1] : 0;
                to[j] = static_cast<std::uint8_t>((to[j] << padding) | (next >> (8 - padding)));
            }
        }
    }
    bits_.swap(turned);
}

bool Canvas::rowHasInk(std::uint32_t y) const {
    const std::uint8_t* r = row(y);
    return std::any_of(r, r + rowBytes_, [](std::uint8_t b) { return b != 0; });
}

}  // namespace tallyra::escpos
