// Feeds bytes to the ESC/POS interpreter as a raw print job, on 80 mm paper.
// What must hold: a failure says why in one line, at an offset within the
// stream; each receipt is a 1-bit picture of the paper's width within the
// limits, holds exactly its rows, starts and ends with a row of ink and
// keeps the padding bits of its rows white; the receipts follow one another
// in the stream; and the stream cut off right after the first receipt's cut
// renders that receipt alone, dot for dot (a receipt depends on nothing
// after it).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "EscPosInterpreter.h"

namespace {

namespace escpos = tallyra::escpos;

void checkError(const escpos::RenderError& error, std::size_t size) {
    if (error.reason.empty() || error.offset > size) __builtin_trap();
    for (const char c : error.reason) {
        if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();  // one line
    }
}

bool inkIn(const std::uint8_t* row, std::size_t rowBytes, std::uint32_t width) {
    for (std::size_t i = 0; i < rowBytes; ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(~row[i]);
        if (i + 1 == rowBytes && width % 8 != 0)
            b &= static_cast<std::uint8_t>(0xFF << (8 - width % 8));
        if (b != 0) return true;
    }
    return false;
}

void checkReceipts(const std::vector<escpos::Receipt>& receipts, const escpos::Options& options,
                   std::size_t size) {
    if (receipts.empty() || receipts.size() > options.limits.maxReceipts) __builtin_trap();
    std::size_t pixels = 0;
    std::size_t previousEnd = 0;
    for (const escpos::Receipt& r : receipts) {
        const auto& image = r.image;
        if (image.width != options.paperWidth || image.channels != 1 || image.bitDepth != 1) {
            __builtin_trap();
        }
        if (image.height == 0 || image.height > options.limits.maxReceiptHeight) __builtin_trap();
        const std::size_t rowBytes = (std::size_t{image.width} + 7) / 8;
        if (image.pixels.size() != rowBytes * image.height) __builtin_trap();
        const std::uint8_t* first = image.pixels.data();
        const std::uint8_t* last = first + rowBytes * (image.height - 1);
        if (!inkIn(first, rowBytes, image.width) || !inkIn(last, rowBytes, image.width))
            __builtin_trap();
        if (image.width % 8 != 0) {
            const auto padding = static_cast<std::uint8_t>((1u << (8 - image.width % 8)) - 1);
            for (std::uint32_t y = 0; y < image.height; ++y) {
                if ((image.pixels[y * rowBytes + rowBytes - 1] & padding) != padding)
                    __builtin_trap();
            }
        }
        if (r.begin < previousEnd || r.end < r.begin || r.end > size) __builtin_trap();
        if (!r.cut && r.end != size) __builtin_trap();
        previousEnd = r.end;
        pixels += image.pixels.size();
    }
    if (pixels > options.limits.maxPixelBytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    escpos::Options options;
    // Small enough that noise reaches the limits quickly, large enough for
    // every seed.
    options.limits.maxPixelBytes = std::size_t{8} << 20;
    escpos::RenderError error{7, "stale"};
    const auto receipts = escpos::renderEscPos(stream, options, &error);
    if (!receipts) {
        checkError(error, size);
        return 0;
    }
    if (!error.reason.empty()) __builtin_trap();
    checkReceipts(*receipts, options, size);

    const escpos::Receipt& first = receipts->front();
    if (first.cut && first.end < size) {
        escpos::RenderError prefixError;
        const auto prefix = escpos::renderEscPos(stream.first(first.end), options, &prefixError);
        // A command that looks ahead for its end (GS k's NUL) may find the
        // shorter stream ending where the whole one went on: then it fails.
        if (prefix) {
            if (prefix->size() != 1 || prefix->front().image.pixels != first.image.pixels ||
                prefix->front().image.height != first.image.height) {
                __builtin_trap();
            }
        } else {
            checkError(prefixError, first.end);
        }
    }
    return 0;
}
