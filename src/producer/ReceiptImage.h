// ReceiptImage: the picture of one printed receipt, made from the page
// images (CUPS raster) that the print filter passed on to the printer's
// driver, and that picture as the PNG the receipt spool file carries.
//
// The print filter's receipt child calls readReceiptRaster() on its copy of
// the job and encodePng() on the result. The job comes from whatever the
// spooler's rasteriser made of a document that anyone allowed to print sent,
// so the reading takes nothing on trust: every size in a page header is
// checked against the others and against fixed limits before anything is
// allocated for it, and every failure is a sentence for the job's status
// line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyra::producer {

// A receipt's picture, rows top to bottom.
struct ReceiptImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 1;  // 1: gray, 3: RGB
    int bitDepth = 8;  // 8, or 1 for bilevel gray (packed, most significant bit first,
                       // each row padded to whole bytes, 0 = black as in PNG)
    std::vector<std::uint8_t> pixels;  // height rows of rowBytes()
    std::size_t rowBytes() const;
};

// What a receipt image may be at most. A receipt roll is at most 112 mm wide
// (about 1,800 dots at 406 dpi): 8,192 pixels leave room for any printer.
// 65,536 rows are 8 m of paper at 203 dpi. 64 MiB of pixels hold an 80 mm
// receipt 4.8 m long in colour; the PNG of more would hardly fit the 12 MB
// that a receipt spool file takes.
constexpr std::uint32_t kMaxReceiptWidth = 8192;
constexpr std::uint32_t kMaxReceiptHeight = 65536;
constexpr std::size_t kMaxReceiptPixelBytes = std::size_t{64} << 20;

// Reads a whole CUPS raster stream from `fd` (any sync word libcups reads:
// v1, v2 compressed, v3, PWG, Apple) until its end and makes one image of it:
//  - gray pages of 1 or 8 bits (colour spaces W and SW with 0 = black, K with
//    0 = white) and RGB pages of 8 bits (RGB, sRGB, Adobe RGB), in chunked,
//    banded or planar colour order;
//  - the pages stacked top to bottom; a page narrower than the widest is
//    padded white on the right, and the image takes the deepest kind of any
//    of its pages (1-bit gray, 8-bit gray, RGB), the others widened to it;
//  - with `copies` > 1 and a page count that is a multiple of it, the pages
//    are looked at to see whether the job holds the copies collated
//    (1..P, 1..P) or not (1, 1, 2, 2), and one copy is kept; when they are
//    neither, or the count is no multiple, every page is kept;
//  - white rows trimmed at the top and the bottom of the whole image.
// On failure returns nothing and `error` says what is wrong ("the job holds
// no page images", "page 2 uses colour space 6 (CMYK), which a receipt image
// does not take", "the page images are blank", "the raster data ends inside
// page 1", "page 1 is 1000000 pixels wide; a receipt image is at most 8192",
// "page 2 has no pixels (0 by 959)").
// `fd` is read from where it stands and is not closed.
std::optional<ReceiptImage> readReceiptRaster(int fd, int copies, std::string* error);

// How encodePng() compresses, fixed for speed on receipt-sized images:
// zlib's run-length strategy (Z_RLE) at level 1 with the Up filter on every
// row. A receipt is long runs of white between short strokes, which runs of
// one byte and the row above describe well. On an 80 mm receipt this was
// four to eight times as fast as libpng's defaults (adaptive filters, level
// 6) for a PNG about as large: smaller in 1-bit, a tenth larger in gray, up
// to half again as large in RGB (bench/png_encode.cpp).
constexpr int kPngZlibLevel = 1;
constexpr int kPngZlibStrategy = 3;  // Z_RLE (zlib.h stays out of this header)
constexpr int kPngRowFilter = 0x20;  // PNG_FILTER_UP (png.h likewise)

// The image as one PNG: gray 1-bit, gray 8-bit or RGB 8-bit as the image is,
// not interlaced, compressed as described above. Nothing, with `error`
// saying why, for an image that does not hold together (a size of zero, an
// unknown kind, pixels that are not height rows of rowBytes()) or whose PNG
// would be larger than kMaxReceiptImageBytes (ReceiptSpool.h).
std::optional<std::vector<std::uint8_t>> encodePng(const ReceiptImage& image, std::string* error);

}  // namespace tallyra::producer
