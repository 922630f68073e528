// The receipt image's PNG: encodePng against a bare libpng loop that writes
// the same rows with the same settings (goal: at most 1.2 of it), on an
// 80 mm receipt at 203 dpi (576 by 2,400 pixels, 30 cm of text) in each kind
// the producer writes: 1-bit gray, 8-bit gray, RGB. Both must make the same
// bytes, which is checked before anything is timed. Beside it, without a
// goal, reading the receipt's page images (one uncompressed version 3 page,
// as the rasteriser writes it) with readReceiptRaster against a bare libcups
// loop that reads the same page into one buffer; and the time of the whole,
// reading and writing, for one receipt.
//
// Fifteen rounds, each timing both sides one after the other (the order
// alternating); a figure is the median of the rounds' own ratios, so that a
// change of load between rounds does not move it.
#include <cups/raster.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ReceiptImage.h"
#include "UniqueFd.h"

namespace {

using tallyra::producer::ReceiptImage;

constexpr int kRounds = 15;
constexpr std::uint32_t kWidth = 576;
constexpr std::uint32_t kHeight = 2400;

// Text: lines of glyphs 12 pixels apart, each glyph a few strokes two pixels
// thick, lines of varying length; in gray the strokes' edges are gray, in
// RGB a coloured logo sits above the text.
ReceiptImage receipt(int channels, int bitDepth) {
    std::vector<std::uint8_t> ink(std::size_t{kWidth} * kHeight, 0);
    std::uint32_t state = 12345;
    auto random = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7FFF;
    };
    const std::uint32_t textTop = channels == 3 ? 160 : 20;
    for (std::uint32_t top = textTop; top + 26 < kHeight; top += 28) {
        const std::uint32_t glyphs = 10 + random() % 38;
        for (std::uint32_t g = 0; g < glyphs; ++g) {
            for (int stroke = 0; stroke < 6; ++stroke) {
                const std::uint32_t x0 = 8 + g * 12 + random() % 10;
                const std::uint32_t y0 = top + random() % 20;
                const std::uint32_t length = 2 + random() % 10;
                const bool down = random() % 2;
                for (std::uint32_t t = 0; t < length; ++t) {
                    const std::uint32_t x = x0 + (down ? 0 : t);
                    const std::uint32_t y = y0 + (down ? t : 0);
                    if (x + 1 < kWidth && y < kHeight) {
                        ink[y * kWidth + x] = 2;
                        if (ink[y * kWidth + x + 1] == 0) ink[y * kWidth + x + 1] = 1;
                    }
                }
            }
        }
    }
    // Dashed rules at the top and the bottom, so that reading the image
    // back trims nothing.
    for (std::uint32_t x = 0; x < kWidth; ++x) {
        if (x % 8 < 4) ink[x] = ink[(kHeight - 1) * kWidth + x] = 2;
    }
    ReceiptImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.channels = channels;
    image.bitDepth = bitDepth;
    image.pixels.assign(image.rowBytes() * kHeight, 0xFF);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        std::uint8_t* row = image.pixels.data() + y * image.rowBytes();
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const std::uint8_t level = ink[y * kWidth + x];
            const std::uint8_t value = level == 2 ? 0 : level == 1 ? 96 : 255;
            if (bitDepth == 1) {
                if (level != 0) row[x / 8] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
            } else if (channels == 1) {
                row[x] = value;
            } else {
                const bool logo = y >= 20 && y < 140 && x >= 188 && x < 388;
                std::uint8_t* pixel = row + std::size_t{3} * x;
                pixel[0] = logo ? static_cast<std::uint8_t>(x - 188) : value;
                pixel[1] = logo ? static_cast<std::uint8_t>(2 * (y - 20)) : value;
                pixel[2] = logo ? 200 : value;
            }
        }
    }
    return image;
}

// --- The bare libpng loop -------------------------------------------------

void appendBytes(png_structp png, png_bytep bytes, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), bytes, bytes + length);
}
void flushNothing(png_structp) {}

void barePng(const ReceiptImage& image, std::vector<std::uint8_t>* out) {
    out->clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) bench::fail("libpng failed in the bare loop");
    png_set_write_fn(png, out, appendBytes, flushNothing);
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth,
                 image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, tallyra::producer::kPngZlibLevel);
    png_set_compression_strategy(png, tallyra::producer::kPngZlibStrategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, tallyra::producer::kPngRowFilter);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        png_write_row(png, image.pixels.data() + y * image.rowBytes());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

// --- The page images ------------------------------------------------------

// The image as one uncompressed page in a memfd (W: 0 is black, as in PNG).
tallyra::UniqueFd rasterOf(const ReceiptImage& image) {
    tallyra::UniqueFd fd(::memfd_create("bench-raster", MFD_CLOEXEC));
    cups_raster_t* raster = cupsRasterOpen(fd.get(), CUPS_RASTER_WRITE);
    if (!raster) bench::fail("cannot write a raster stream");
    cups_page_header2_t header;
    std::memset(&header, 0, sizeof header);
    header.cupsWidth = image.width;
    header.cupsHeight = image.height;
    header.cupsColorSpace = image.channels == 3 ? CUPS_CSPACE_SRGB : CUPS_CSPACE_SW;
    header.cupsBitsPerColor = static_cast<unsigned>(image.bitDepth);
    header.cupsBitsPerPixel = static_cast<unsigned>(image.bitDepth * image.channels);
    header.cupsBytesPerLine = static_cast<unsigned>(image.rowBytes());
    header.cupsNumColors = static_cast<unsigned>(image.channels);
    header.HWResolution[0] = header.HWResolution[1] = 203;
    header.NumCopies = 1;
    std::vector<std::uint8_t> pixels = image.pixels;
    const bool written =
        cupsRasterWriteHeader2(raster, &header) &&
        cupsRasterWritePixels(raster, pixels.data(), static_cast<unsigned>(pixels.size())) ==
            pixels.size();
    cupsRasterClose(raster);
    if (!written) bench::fail("cannot write a raster stream");
    return fd;
}

void rewind(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) bench::fail("cannot rewind the raster stream");
}

// A new buffer each time, as the reader of one job has.
void bareRead(int fd) {
    rewind(fd);
    std::vector<std::uint8_t> page;
    std::vector<std::uint8_t>* pixels = &page;
    cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
    cups_page_header2_t header;
    while (raster && cupsRasterReadHeader2(raster, &header)) {
        pixels->resize(std::size_t{header.cupsBytesPerLine} * header.cupsHeight);
        if (cupsRasterReadPixels(raster, pixels->data(), static_cast<unsigned>(pixels->size())) !=
            pixels->size()) {
            bench::fail("the bare loop could not read the page");
        }
    }
    cupsRasterClose(raster);
}

ReceiptImage readOurs(int fd) {
    rewind(fd);
    std::string error;
    auto image = tallyra::producer::readReceiptRaster(fd, 1, &error);
    if (!image) bench::fail("readReceiptRaster: " + error);
    return std::move(*image);
}

std::vector<std::uint8_t> encodeOurs(const ReceiptImage& image) {
    std::string error;
    auto png = tallyra::producer::encodePng(image, &error);
    if (!png) bench::fail("encodePng: " + error);
    return std::move(*png);
}

// --- Timing -----------------------------------------------------------------

// Seconds per call of `work`, over enough calls to take about 30 ms.
double perCall(const std::function<void()>& work, int calls) {
    const auto start = bench::Clock::now();
    for (int i = 0; i < calls; ++i) work();
    return bench::secondsSince(start) / calls;
}

int callsFor(const std::function<void()>& work) {
    const double once = perCall(work, 1);
    return std::clamp(static_cast<int>(0.03 / std::max(once, 1e-6)), 1, 1000);
}

struct Figure {
    double ours = 0;  // median seconds a call
    double bare = 0;
    double ratio = 0;  // median of the rounds' ratios
};

Figure compare(const std::function<void()>& ours, const std::function<void()>& bare) {
    const int calls = std::max(callsFor(ours), callsFor(bare));
    std::vector<double> oursTimes, bareTimes, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double o, b;
        if (round % 2 == 0) {
            o = perCall(ours, calls);
            b = perCall(bare, calls);
        } else {
            b = perCall(bare, calls);
            o = perCall(ours, calls);
        }
        oursTimes.push_back(o);
        bareTimes.push_back(b);
        ratios.push_back(o / b);
    }
    return {bench::median(oursTimes), bench::median(bareTimes), bench::median(ratios)};
}

}  // namespace

int main() {
    return bench::runBenchmark([] {
        struct Kind {
            const char* name;
            int channels;
            int bitDepth;
        };
        const Kind kinds[] = {{"1-bit gray", 1, 1}, {"8-bit gray", 1, 8}, {"RGB", 3, 8}};
        std::printf(
            "PNG of an 80 mm receipt (%u x %u), encodePng against bare libpng with the "
            "same settings\n",
            kWidth, kHeight);
        for (const Kind& kind : kinds) {
            const ReceiptImage image = receipt(kind.channels, kind.bitDepth);
            std::vector<std::uint8_t> bare;
            barePng(image, &bare);
            const std::vector<std::uint8_t> ours = encodeOurs(image);
            if (ours != bare) bench::fail(std::string(kind.name) + ": the two PNGs differ");
            const Figure f = compare([&] { encodeOurs(image); }, [&] { barePng(image, &bare); });
            std::printf(
                "  %-10s  PNG %7zu bytes  encodePng %6.2f ms  bare %6.2f ms  ratio %5.2f   "
                "(goal <= 1.2)\n",
                kind.name, ours.size(), f.ours * 1e3, f.bare * 1e3, f.ratio);
        }

        std::printf(
            "Reading its page images (one uncompressed page), readReceiptRaster against "
            "a bare libcups loop\n");
        for (const Kind& kind : kinds) {
            const ReceiptImage image = receipt(kind.channels, kind.bitDepth);
            const tallyra::UniqueFd raster = rasterOf(image);
            if (readOurs(raster.get()).pixels != image.pixels) {
                bench::fail(std::string(kind.name) + ": the image read is not the one written");
            }
            const Figure f =
                compare([&] { readOurs(raster.get()); }, [&] { bareRead(raster.get()); });
            const double whole = perCall([&] { encodeOurs(readOurs(raster.get())); },
                                         callsFor([&] { encodeOurs(readOurs(raster.get())); }));
            std::printf(
                "  %-10s  readReceiptRaster %6.2f ms  bare %6.2f ms  ratio %5.2f   "
                "read and PNG %6.2f ms\n",
                kind.name, f.ours * 1e3, f.bare * 1e3, f.ratio, whole * 1e3);
        }
        return 0;
    });
}
