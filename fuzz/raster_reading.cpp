// Feeds bytes as a print job's page images through readReceiptRaster, from a
// memfd as the print filter's receipt child reads them, once as a job of one
// copy and once as a job of two. What must hold: a failure says why in one
// line; an image is within the limits, holds exactly its rows, and starts
// and ends with a row that is not white; the two-copy reading keeps a
// receipt wherever the one-copy reading made one, as wide, of the same kind
// and at most as long (one copy of a job is a part of it, holding every
// distinct page); and a small image comes back from its PNG pixel for pixel.
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ReceiptImage.h"
#include "UniqueFd.h"

namespace {

using tallyra::producer::ReceiptImage;

void checkError(const std::string& error) {
    if (error.empty()) __builtin_trap();
    for (const char c : error) {
        if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();  // one status line
    }
}

bool whiteRow(const ReceiptImage& image, std::uint32_t y) {
    const std::uint8_t* row = image.pixels.data() + y * image.rowBytes();
    for (std::size_t i = 0; i < image.rowBytes(); ++i) {
        if (row[i] != 0xFF) return false;
    }
    return true;
}

void checkImage(const ReceiptImage& image) {
    const bool kind = (image.channels == 1 && (image.bitDepth == 1 || image.bitDepth == 8)) ||
                      (image.channels == 3 && image.bitDepth == 8);
    if (!kind) __builtin_trap();
    if (image.width == 0 || image.width > tallyra::producer::kMaxReceiptWidth) __builtin_trap();
    if (image.height == 0 || image.height > tallyra::producer::kMaxReceiptHeight) __builtin_trap();
    if (image.pixels.size() != image.rowBytes() * image.height) __builtin_trap();
    if (image.pixels.size() > tallyra::producer::kMaxReceiptPixelBytes) __builtin_trap();
    if (whiteRow(image, 0) || whiteRow(image, image.height - 1)) __builtin_trap();
}

// The PNG read back with libpng's simplified reader equals the image.
void checkPng(const ReceiptImage& image) {
    std::string error;
    const auto png = tallyra::producer::encodePng(image, &error);
    if (!png) {
        checkError(error);
        return;  // too large as PNG, which noise may well be
    }
    png_image read;
    std::memset(&read, 0, sizeof read);
    read.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&read, png->data(), png->size())) __builtin_trap();
    read.format = image.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    if (read.width != image.width || read.height != image.height) __builtin_trap();
    std::vector<std::uint8_t> samples(PNG_IMAGE_SIZE(read));
    if (!png_image_finish_read(&read, nullptr, samples.data(), 0, nullptr)) __builtin_trap();
    const std::size_t perRow = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + y * image.rowBytes();
        for (std::size_t i = 0; i < perRow; ++i) {
            const std::uint8_t want =
                image.bitDepth == 1 ? ((row[i / 8] & (0x80u >> (i % 8))) ? 0xFF : 0x00) : row[i];
            if (samples[y * perRow + i] != want) __builtin_trap();
        }
    }
}

std::optional<ReceiptImage> read(int fd, int copies) {
    if (::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
    std::string error = "stale";
    auto image = tallyra::producer::readReceiptRaster(fd, copies, &error);
    if (image) {
        if (!error.empty()) __builtin_trap();
        checkImage(*image);
    } else {
        checkError(error);
    }
    return image;
}

}  // namespace

// libcups allocates a compressed stream's row buffer from the bytes per line
// of each page header as it reads it, before the reader can look at the
// header and refuse it: up to 4 GiB, which AddressSanitizer would fill with
// zeros (seconds an input). Here, as in a process with a bounded address
// space, such an allocation fails, which libcups takes as a header it cannot
// read. The reader's own allocations stay far below this limit (two pages'
// worth of the 64 MiB a receipt image may take); one that went past it would
// still end the run as out of memory.
// NOLINTNEXTLINE(bugprone-reserved-identifier): AddressSanitizer's own hook
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tallyra::UniqueFd fd(::memfd_create("raster", MFD_CLOEXEC));
    if (!fd.valid()) return 0;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd.get(), data + written, size - written);
        if (n <= 0) return 0;
        written += static_cast<std::size_t>(n);
    }
    const auto one = read(fd.get(), 1);
    const auto two = read(fd.get(), 2);
    if (one) {
        if (!two) __builtin_trap();
        if (two->width != one->width || two->channels != one->channels ||
            two->bitDepth != one->bitDepth || two->height > one->height) {
            __builtin_trap();
        }
        if (one->pixels.size() <= std::size_t{1} << 20) checkPng(*one);
    }
    return 0;
}
