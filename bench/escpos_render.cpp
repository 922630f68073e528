// A raw receipt's picture: rendering an ESC/POS stream with the interpreter
// (renderEscPos) and writing its PNG (encodePng), against a bare libpng loop
// that writes the same picture with the same settings, in the same run
// (goal: at most 2 of it). The stream is an 80 mm receipt as a till sends
// it: a logo (GS v 0), a heading in double size, 60 lines of items in font
// A, a bold total, a QR code and a cut. Beside it, without a goal, the
// rendering alone against the same bare loop.
//
// Fifteen rounds, each timing both sides one after the other (the order
// alternating); a figure is the median of the rounds' own ratios.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "EscPosInterpreter.h"
#include "ReceiptImage.h"

namespace {

using namespace std::string_literals;
using tallyra::producer::ReceiptImage;

constexpr int kRounds = 15;

std::vector<std::uint8_t> receiptStream() {
    std::string s =
        "\x1b@\x1b"
        "a\x01";
    // The logo: 256 by 96 dots of rings and stripes.
    const int logoBytes = 32;
    const int logoRows = 96;
    s += "\x1dv0";
    s += '\0';
    s += static_cast<char>(logoBytes);
    s += '\0';
    s += static_cast<char>(logoRows);
    s += '\0';
    for (int y = 0; y < logoRows; ++y) {
        for (int b = 0; b < logoBytes; ++b) {
            std::uint8_t v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int x = b * 8 + bit;
                const int dx = x - 48, dy = y - 48;
                const int r2 = dx * dx + dy * dy;
                if ((r2 > 30 * 30 && r2 < 40 * 40) || (x > 110 && (x + y) % 12 < 4))
                    v |= 0x80 >> bit;
            }
            s += static_cast<char>(v);
        }
    }
    s += "\n\x1d!\x11TALLYRA COFFEE\n\x1d!\x00"
         "1 Market Street, Springfield\n\x1b"
         "a\x00"s;
    s += std::string(48, '-') + "\n";
    for (int i = 1; i <= 60; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%-3d Item number %-20d %8d.%02d\n", i, i * 7919 % 10000,
                      i % 40, i * 13 % 100);
        s += line;
    }
    s += std::string(48, '-') +
         "\n\x1b"
         "E\x01TOTAL" +
         std::string(36, ' ') +
         "1234.56\n\x1b"
         "E\x00"s;
    const std::string url = "https://receipts.example/r/0123456789abcdef";
    s += "\x1b"
         "a\x01\x1d(k\x03";
    s += '\0';
    s += "\x31\x43\x06\x1d(k";
    s += static_cast<char>(url.size() + 3);
    s += '\0';
    s += "\x31\x50\x30" + url + "\x1d(k\x03";
    s += '\0';
    s += "\x31\x51\x30\n\nThank you!\n\x1b"
         "d\x04\x1dV\x01";
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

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
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, tallyra::producer::kPngZlibLevel);
    png_set_compression_strategy(png, tallyra::producer::kPngZlibStrategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, tallyra::producer::kPngRowFilter);
    png_write_info(png, info);
    const std::size_t rowBytes = (std::size_t{image.width} + 7) / 8;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        png_write_row(png, image.pixels.data() + y * rowBytes);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

ReceiptImage renderOurs(const std::vector<std::uint8_t>& stream) {
    tallyra::escpos::RenderError error;
    auto receipts = tallyra::escpos::renderEscPos(stream, {}, &error);
    if (!receipts || receipts->size() != 1) bench::fail("renderEscPos: " + error.reason);
    return std::move(receipts->front().image);
}

std::vector<std::uint8_t> renderAndEncode(const std::vector<std::uint8_t>& stream) {
    std::string error;
    auto png = tallyra::producer::encodePng(renderOurs(stream), &error);
    if (!png) bench::fail("encodePng: " + error);
    return std::move(*png);
}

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
    double ours = 0;
    double bare = 0;
    double ratio = 0;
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
        const std::vector<std::uint8_t> stream = receiptStream();
        const ReceiptImage image = renderOurs(stream);
        std::vector<std::uint8_t> bare;
        barePng(image, &bare);
        if (renderAndEncode(stream) != bare) bench::fail("the two PNGs differ");
        std::printf(
            "ESC/POS receipt of 80 mm, 60 lines, a logo and a QR code (%zu bytes, %u x %u)\n",
            stream.size(), image.width, image.height);
        const Figure whole =
            compare([&] { renderAndEncode(stream); }, [&] { barePng(image, &bare); });
        std::printf("  render and PNG %6.3f ms  bare libpng %6.3f ms  ratio %5.2f   (goal <= 2)\n",
                    whole.ours * 1e3, whole.bare * 1e3, whole.ratio);
        const Figure render = compare([&] { renderOurs(stream); }, [&] { barePng(image, &bare); });
        std::printf("  render alone   %6.3f ms  bare libpng %6.3f ms  ratio %5.2f\n",
                    render.ours * 1e3, render.bare * 1e3, render.ratio);
        return 0;
    });
}
