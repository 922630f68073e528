// Canvas: a picture of one bit a dot, 1 for ink, rows packed most significant
// bit first as a printer's raster data is, on which the ESC/POS interpreter
// composes a line of print, a bar code or an image before it goes onto the
// paper. Every drawing call clips to the canvas, so a caller never checks
// bounds itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tallyra::escpos {

class Canvas {
  public:
    Canvas() = default;
    Canvas(std::uint32_t width, std::uint32_t height) { reset(width, height); }

    // Makes the canvas `width` by `height` dots of white, keeping its buffer.
    void reset(std::uint32_t width, std::uint32_t height);
    // Adds `rows` rows of white at the bottom.
    void grow(std::uint32_t rows);
    // Drops the rows from `height` on.
    void truncate(std::uint32_t height);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t rowBytes() const { return rowBytes_; }
    std::uint8_t* row(std::uint32_t y) { return bits_.data() + std::size_t{y} * rowBytes_; }
    const std::uint8_t* row(std::uint32_t y) const {
        return bits_.data() + std::size_t{y} * rowBytes_;
    }
    bool ink(std::uint32_t x, std::uint32_t y) const { return (row(y)[x / 8] >> (7 - x % 8)) & 1; }
    const std::vector<std::uint8_t>& bits() const { return bits_; }

    // Inks the dots [x0, x1) of row y.
    void setRun(std::int64_t y, std::int64_t x0, std::int64_t x1);
    // Inks the rectangle [x0, x1) by [y0, y1).
    void fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
    // Turns ink to white and white to ink in the rectangle.
    void invert(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
    // ORs `count` dots of `source` (most significant bit first, from its
    // first bit) into row y from dot x on, each source dot `scale` dots wide.
    void orBits(std::int64_t y, std::int64_t x, const std::uint8_t* source, std::uint32_t count,
                int scale = 1);
    // ORs the 16 dots of `dots` (bit 15 the leftmost) into row y from dot x
    // on: a row of a character, the commonest drawing there is.
    void orDots16(std::int64_t y, std::int64_t x, std::uint16_t dots) {
        if (y < 0 || y >= height_ || x < 0 || x + 24 > static_cast<std::int64_t>(rowBytes_ * 8) ||
            x + 16 > width_) {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(dots >> 8),
                                           static_cast<std::uint8_t>(dots)};
            orBits(y, x, bytes, 16);
            return;
        }
        std::uint8_t* r = row(static_cast<std::uint32_t>(y)) + x / 8;
        const std::uint32_t v = std::uint32_t{dots} << (8 - x % 8);
        r[0] |= static_cast<std::uint8_t>(v >> 16);
        r[1] |= static_cast<std::uint8_t>(v >> 8);
        r[2] |= static_cast<std::uint8_t>(v);
    }
    // ORs all of `other` in with its top left corner at (x, y).
    void draw(const Canvas& other, std::int64_t x, std::int64_t y);
    // Turns the canvas by 180 degrees, as upside-down printing does.
    void rotate180();
    // Whether row y holds any ink.
    bool rowHasInk(std::uint32_t y) const;

  private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::size_t rowBytes_ = 0;
    std::vector<std::uint8_t> bits_;
};

}  // namespace tallyra::escpos
