#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ReceiptImage.h"
#include "ReceiptSpool.h"

// The PNG of a receipt image, apart from the reading of page images: the
// raw capture's programs write PNGs of the paper too, and link this without
// the CUPS raster reading (and so without libcups).
namespace tallyra::producer {

static_assert(kPngZlibStrategy == Z_RLE && kPngRowFilter == PNG_FILTER_UP,
              "the compression the header documents is the one used");

namespace {

// Where libpng writes the PNG: a growing buffer of malloc'ed memory (no
// allocation that could throw through libpng), never past the largest
// receipt image.
struct PngSink {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool tooLarge = false;
    bool outOfMemory = false;
    char message[200] = "";
    PngSink() = default;
    PngSink(const PngSink&) = delete;
    PngSink& operator=(const PngSink&) = delete;
    ~PngSink() { std::free(data); }
};

void writePngBytes(png_structp png, png_bytep bytes, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    if (length > kMaxReceiptImageBytes - sink->size) {
        sink->tooLarge = true;
        png_error(png, "the image is too large");
    }
    if (sink->size + length > sink->capacity) {
        const std::size_t capacity =
            std::min(kMaxReceiptImageBytes,
                     std::max({sink->size + length, sink->capacity * 2, std::size_t{64} << 10}));
        auto* grown = static_cast<unsigned char*>(std::realloc(sink->data, capacity));
        if (!grown) {
            sink->outOfMemory = true;
            png_error(png, "out of memory");
        }
        sink->data = grown;
        sink->capacity = capacity;
    }
    std::memcpy(sink->data + sink->size, bytes, length);
    sink->size += length;
}

void flushPng(png_structp) {}

void pngFailed(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message ? message : "");
    // Back to writePng() from here: were this to return, libpng's own
    // handler would print the message on standard error first, which is
    // the job's log.
    png_longjmp(png, 1);
}

void pngWarned(png_structp, png_const_charp) {}

// The libpng calls alone: a longjmp out of libpng lands in this function,
// whose locals are all trivially destructible, and leaves nothing behind but
// what `sink` owns.
bool writePng(const ReceiptImage& image, PngSink* sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, pngFailed, pngWarned);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, writePngBytes, flushPng);
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth,
                 image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, kPngZlibLevel);
    png_set_compression_strategy(png, kPngZlibStrategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, kPngRowFilter);
    png_write_info(png, info);
    const std::size_t rowBytes = image.rowBytes();
    const std::uint8_t* row = image.pixels.data();
    for (std::uint32_t y = 0; y < image.height; ++y, row += rowBytes) {
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::size_t ReceiptImage::rowBytes() const {
    if (bitDepth == 1) return (std::size_t{width} + 7) / 8;
    return std::size_t{width} * static_cast<std::size_t>(channels < 0 ? 0 : channels);
}

std::optional<std::vector<std::uint8_t>> encodePng(const ReceiptImage& image, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    error->clear();
    const bool kindKnown = (image.channels == 1 && (image.bitDepth == 1 || image.bitDepth == 8)) ||
                           (image.channels == 3 && image.bitDepth == 8);
    if (!kindKnown) {
        *error = "a receipt image of " + std::to_string(image.channels) + " channels of " +
                 std::to_string(image.bitDepth) + " bits cannot be written as PNG";
        return std::nullopt;
    }
    // PNG sizes are 31-bit; the pixel count check also keeps rowBytes() *
    // height from wrapping.
    constexpr std::uint32_t kPngLargest = 0x7FFFFFFF;
    if (image.width == 0 || image.height == 0 || image.width > kPngLargest ||
        image.height > kPngLargest || image.pixels.size() / image.rowBytes() != image.height ||
        image.pixels.size() % image.rowBytes() != 0) {
        *error = "the receipt image of " + std::to_string(image.width) + " by " +
                 std::to_string(image.height) + " pixels does not hold " +
                 std::to_string(image.height) + " rows of " + std::to_string(image.rowBytes()) +
                 " bytes";
        return std::nullopt;
    }
    PngSink sink;
    if (!writePng(image, &sink)) {
        if (sink.tooLarge) {
            *error = "the receipt image is larger than " + std::to_string(kMaxReceiptImageBytes) +
                     " bytes as PNG";
        } else if (sink.outOfMemory) {
            *error = "out of memory while writing the receipt image";
        } else {
            *error = std::string("cannot write the receipt image as PNG: ") + sink.message;
        }
        return std::nullopt;
    }
    try {
        return std::vector<std::uint8_t>(sink.data, sink.data + sink.size);
    } catch (const std::bad_alloc&) {
        *error = "out of memory while writing the receipt image";
    }
    return std::nullopt;
}

}  // namespace tallyra::producer
