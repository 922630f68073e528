// What the ESC/POS interpreter's tests share: streams written as text,
// fixtures, rendering with the notes collected, and looking at the pictures
// with code of the tests' own (the ink of a dot, the box around the ink, a
// PNG with a white border for the decoders).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "EscPosInterpreter.h"
#include "ReceiptImage.h"
#include "TestSupport.h"

namespace tallyra::escpos::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes fixture(const std::string& name) {
    return bytes(
        tallyra::test::readFile(tallyra::test::sourcePath("tests/fixtures/escpos/" + name)));
}

struct Rendered {
    std::optional<std::vector<Receipt>> receipts;
    RenderError error;
    std::vector<std::pair<std::size_t, std::string>> notes;
    const producer::ReceiptImage& image(std::size_t i = 0) const { return receipts->at(i).image; }
};

inline Rendered render(const Bytes& stream, std::uint32_t width = kPaperWidth80mm,
                       Limits limits = {}) {
    Rendered out;
    Options options;
    options.paperWidth = width;
    options.limits = limits;
    options.note = [&out](std::size_t offset, std::string_view note) {
        out.notes.emplace_back(offset, std::string(note));
    };
    out.receipts = renderEscPos(stream, options, &out.error);
    return out;
}

// Whether the dot (x, y) is black: 1-bit gray, 0 for black, most
// significant bit first.
inline bool ink(const producer::ReceiptImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t rowBytes = (std::size_t{image.width} + 7) / 8;
    return !((image.pixels[y * rowBytes + x / 8] >> (7 - x % 8)) & 1);
}

// The smallest box around the ink, [x0, x1) by [y0, y1); empty when none.
struct Box {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 == 0; }
    std::uint32_t width() const { return x1 - x0; }
    std::uint32_t height() const { return y1 - y0; }
};

inline Box inkBox(const producer::ReceiptImage& image, std::uint32_t fromRow = 0,
                  std::uint32_t toRow = UINT32_MAX) {
    Box box{UINT32_MAX, UINT32_MAX, 0, 0};
    for (std::uint32_t y = fromRow; y < image.height && y < toRow; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (!ink(image, x, y)) continue;
            box.x0 = std::min(box.x0, x);
            box.y0 = std::min(box.y0, y);
            box.x1 = std::max(box.x1, x + 1);
            box.y1 = std::max(box.y1, y + 1);
        }
    }
    return box.x1 == 0 ? Box{} : box;
}

inline std::size_t inkCount(const producer::ReceiptImage& image) {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) n += ink(image, x, y);
    }
    return n;
}

// The image as a PNG file with `border` white dots around it, as a decoder
// wants a quiet zone that a receipt printer leaves to the paper's edge.
inline void writePng(const producer::ReceiptImage& image, const std::string& path,
                     std::uint32_t border = 32) {
    producer::ReceiptImage framed;
    framed.width = image.width + 2 * border;
    framed.height = image.height + 2 * border;
    framed.channels = 1;
    framed.bitDepth = 8;
    framed.pixels.assign(std::size_t{framed.width} * framed.height, 255);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (ink(image, x, y)) framed.pixels[(y + border) * framed.width + x + border] = 0;
        }
    }
    std::string error;
    const auto png = producer::encodePng(framed, &error);
    ASSERT_TRUE(png) << error;
    tallyra::test::writeFile(path, std::string(png->begin(), png->end()));
}

}  // namespace tallyra::escpos::test
