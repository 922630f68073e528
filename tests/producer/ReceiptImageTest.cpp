// The receipt image from page images: raster streams written here with
// libcups' own writer (uncompressed, compressed, PWG) from pictures that the
// test describes, read with readReceiptRaster, written with encodePng and
// decoded again with libpng's simplified reader, then compared pixel for
// pixel with the picture the test expects, worked out from the description
// alone. Then the streams that must be refused, each with its reason.
#include <cups/raster.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ReceiptImage.h"
#include "ReceiptSpool.h"
#include "TestSupport.h"
#include "UniqueFd.h"

namespace tallyra::producer {
namespace {

using ::testing::HasSubstr;

// One page as the test describes it: its size and encoding, and which
// picture it shows between white bands at its top and bottom.
struct PageSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    cups_cspace_t space = CUPS_CSPACE_W;
    unsigned bits = 8;
    cups_order_t order = CUPS_ORDER_CHUNKED;
    int picture = 1;  // 0: all white
    std::uint32_t whiteTop = 0;
    std::uint32_t whiteBottom = 0;
    // Makes the header disagree with itself (the pixels are then zeros).
    void (*spoil)(cups_page_header2_t&) = nullptr;
};

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};
constexpr Rgb kWhite{255, 255, 255};

unsigned coloursOf(cups_cspace_t space) {
    switch (space) {
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            return 3;
        case CUPS_CSPACE_CMYK:
            return 4;
        default:
            return 1;
    }
}

// What the page shows at (x, y). Gray pictures never reach 255, so no row
// of a picture is white; bilevel ones have ink in every row (width >= 7).
Rgb pixelOf(const PageSpec& page, std::uint32_t x, std::uint32_t y) {
    if (page.picture == 0 || y < page.whiteTop || y >= page.height - page.whiteBottom) {
        return kWhite;
    }
    const unsigned s = static_cast<unsigned>(page.picture);
    if (coloursOf(page.space) == 3) {
        return Rgb{static_cast<std::uint8_t>((x * 5 + s * 17) % 251),
                   static_cast<std::uint8_t>((y * 7 + s * 3) % 251),
                   static_cast<std::uint8_t>((x + y + s * 40) % 251)};
    }
    if (page.bits == 1) {
        const bool ink = (x * 3 + y * 5 + s * 11) % 7 == 0;
        return ink ? Rgb{0, 0, 0} : kWhite;
    }
    const auto v = static_cast<std::uint8_t>((x * 5 + y * 3 + s * 17) % 251);
    return Rgb{v, v, v};
}

// The page's header as CUPS defines the sizes for each colour order.
cups_page_header2_t headerOf(const PageSpec& page) {
    cups_page_header2_t h;
    std::memset(&h, 0, sizeof h);
    const unsigned colours = coloursOf(page.space);
    h.cupsWidth = page.width;
    h.cupsHeight = page.height;
    h.cupsColorSpace = page.space;
    h.cupsBitsPerColor = page.bits;
    h.cupsColorOrder = page.order;
    h.cupsNumColors = colours;
    h.cupsBitsPerPixel = page.order == CUPS_ORDER_CHUNKED ? page.bits * colours : page.bits;
    h.cupsBytesPerLine = (page.width * h.cupsBitsPerPixel + 7) / 8;
    if (page.order == CUPS_ORDER_BANDED) h.cupsBytesPerLine *= colours;
    if (page.spoil) page.spoil(h);
    h.HWResolution[0] = h.HWResolution[1] = 203;
    h.PageSize[0] = page.width * 72 / 203;
    h.PageSize[1] = page.height * 72 / 203;
    h.NumCopies = 1;
    return h;
}

// The page's pixels in stream order: chunked rows, banded rows (each
// colour's run in turn) or planes (each colour's rows in turn); K inverted;
// the padding bits of a bilevel row set to black, which the reader must not
// take for ink.
std::vector<std::uint8_t> streamPixelsOf(const PageSpec& page, const cups_page_header2_t& h) {
    const unsigned colours = coloursOf(page.space);
    const std::size_t lines = page.order == CUPS_ORDER_PLANAR ? page.height * colours : page.height;
    std::vector<std::uint8_t> out(lines * h.cupsBytesPerLine, 0);
    if (page.spoil || page.bits > 8 || colours == 4) return out;
    const bool k = page.space == CUPS_CSPACE_K;
    if (page.bits == 1) {
        const std::size_t rowBytes = (page.width + 7) / 8;
        for (std::uint32_t y = 0; y < page.height; ++y) {
            std::uint8_t* row = out.data() + y * rowBytes;
            // W: 1 is white and 0 black; K the other way round.
            std::fill(row, row + rowBytes, k ? 0xFF : 0x00);
            for (std::uint32_t x = 0; x < page.width; ++x) {
                const bool white = pixelOf(page, x, y) == kWhite;
                const std::uint8_t bit = 0x80 >> (x % 8);
                if (white != k) {
                    row[x / 8] |= bit;
                } else {
                    row[x / 8] &= static_cast<std::uint8_t>(~bit);
                }
            }
        }
        return out;
    }
    for (std::uint32_t y = 0; y < page.height; ++y) {
        for (std::uint32_t x = 0; x < page.width; ++x) {
            const Rgb p = pixelOf(page, x, y);
            if (colours == 1) {
                out[y * page.width + x] = k ? 255 - p.r : p.r;
                continue;
            }
            const std::uint8_t c[3] = {p.r, p.g, p.b};
            for (unsigned i = 0; i < 3; ++i) {
                std::size_t at;
                if (page.order == CUPS_ORDER_CHUNKED) {
                    at = (std::size_t{y} * page.width + x) * 3 + i;
                } else if (page.order == CUPS_ORDER_BANDED) {
                    at = std::size_t{y} * page.width * 3 + std::size_t{i} * page.width + x;
                } else {
                    at = (std::size_t{i} * page.height + y) * page.width + x;
                }
                out[at] = c[i];
            }
        }
    }
    return out;
}

UniqueFd memfdWith(const std::string& bytes) {
    UniqueFd fd(::memfd_create("raster", MFD_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// The kinds of stream: libcups' writer makes each but version 1, which
// libcups no longer writes: its sync word, then for each page the fields of
// the header up to cupsRowStep and the pixels uncompressed.
enum Stream { kPlain, kVersion1, kCompressed, kPwg, kApple };

// The pixels of page `index` of a stream, in stream order.
using PixelsOf = std::function<std::vector<std::uint8_t>(std::size_t index, const PageSpec& page,
                                                         const cups_page_header2_t& header)>;
std::vector<std::uint8_t> describedPixels(std::size_t, const PageSpec& page,
                                          const cups_page_header2_t& header) {
    return streamPixelsOf(page, header);
}

// The stream of the pages in a memfd, at its start.
UniqueFd rasterFd(Stream kind, const std::vector<PageSpec>& pages,
                  const PixelsOf& pixelsOf = describedPixels) {
    if (kind == kVersion1) {
        const std::uint32_t sync = CUPS_RASTER_SYNCv1;
        std::string bytes(reinterpret_cast<const char*>(&sync), sizeof sync);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const cups_page_header2_t h = headerOf(pages[i]);
            bytes.append(reinterpret_cast<const char*>(&h),
                         offsetof(cups_page_header2_t, cupsNumColors));
            const auto pixels = pixelsOf(i, pages[i], h);
            bytes.append(pixels.begin(), pixels.end());
        }
        return memfdWith(bytes);
    }
    UniqueFd fd(::memfd_create("raster", MFD_CLOEXEC));
    const cups_mode_t mode = kind == kCompressed ? CUPS_RASTER_WRITE_COMPRESSED
                             : kind == kPwg      ? CUPS_RASTER_WRITE_PWG
                             : kind == kApple    ? CUPS_RASTER_WRITE_APPLE
                                                 : CUPS_RASTER_WRITE;
    cups_raster_t* raster = cupsRasterOpen(fd.get(), mode);
    EXPECT_NE(raster, nullptr);
    if (!raster) return fd;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        cups_page_header2_t h = headerOf(pages[i]);
        EXPECT_EQ(cupsRasterWriteHeader2(raster, &h), 1u);
        std::vector<std::uint8_t> pixels = pixelsOf(i, pages[i], h);
        for (std::size_t at = 0; at < pixels.size(); at += h.cupsBytesPerLine) {
            EXPECT_EQ(cupsRasterWritePixels(raster, pixels.data() + at, h.cupsBytesPerLine),
                      h.cupsBytesPerLine);
        }
    }
    cupsRasterClose(raster);
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// The stream of the pages.
std::string rasterStream(Stream kind, const std::vector<PageSpec>& pages) {
    const UniqueFd fd = rasterFd(kind, pages);
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), 0), size);
    return bytes;
}

// The picture of the `kept` pages stacked, padded white on the right and
// without white rows at the top and the bottom: RGB samples of the widest
// width, rows top to bottom.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Rgb> pixels;
};

Picture expectedPicture(const std::vector<PageSpec>& pages, const std::vector<int>& kept) {
    Picture picture;
    for (const int i : kept) picture.width = std::max(picture.width, pages[i].width);
    std::vector<std::vector<Rgb>> rows;
    for (const int i : kept) {
        for (std::uint32_t y = 0; y < pages[i].height; ++y) {
            std::vector<Rgb> row(picture.width, kWhite);
            for (std::uint32_t x = 0; x < pages[i].width; ++x) row[x] = pixelOf(pages[i], x, y);
            rows.push_back(std::move(row));
        }
    }
    auto white = [](const std::vector<Rgb>& row) {
        return std::all_of(row.begin(), row.end(), [](Rgb p) { return p == kWhite; });
    };
    while (!rows.empty() && white(rows.front())) rows.erase(rows.begin());
    while (!rows.empty() && white(rows.back())) rows.pop_back();
    picture.height = static_cast<std::uint32_t>(rows.size());
    for (const auto& row : rows)
        picture.pixels.insert(picture.pixels.end(), row.begin(), row.end());
    return picture;
}

// The PNG decoded with libpng's simplified reader into `channels` 8-bit
// samples a pixel, and the bit depth and colour type its header declares.
struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bitDepth = 0;
    int colourType = -1;
    int interlace = -1;
    std::vector<std::uint8_t> samples;
};

std::optional<DecodedPng> decode(const std::vector<std::uint8_t>& png, int channels) {
    // The signature, then IHDR: length, type, width, height, bit depth,
    // colour type, compression, filter, interlace.
    if (png.size() < 33) return std::nullopt;
    DecodedPng out;
    out.bitDepth = png[24];
    out.colourType = png[25];
    out.interlace = png[28];
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    out.width = image.width;
    out.height = image.height;
    out.samples.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.samples.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// --- Streams that make a receipt --------------------------------------------

// The image a case must make: its kind and size.
struct Expected {
    int channels;
    int bitDepth;
    std::uint32_t width;
    std::uint32_t height;
};

struct ImageCase {
    const char* name;
    Stream stream;
    int copies;
    Expected image;
    std::vector<int> kept;  // the pages of the receipt
    std::vector<PageSpec> pages;
};

constexpr auto W = CUPS_CSPACE_W;
constexpr auto K = CUPS_CSPACE_K;
constexpr auto Chunked = CUPS_ORDER_CHUNKED;
constexpr auto Banded = CUPS_ORDER_BANDED;
constexpr auto Planar = CUPS_ORDER_PLANAR;

PageSpec gray(std::uint32_t width, std::uint32_t height, int picture,
              cups_cspace_t space = CUPS_CSPACE_SW) {
    return PageSpec{width, height, space, 8, CUPS_ORDER_CHUNKED, picture};
}
PageSpec bilevel(std::uint32_t width, std::uint32_t height, int picture,
                 cups_cspace_t space = CUPS_CSPACE_W) {
    return PageSpec{width, height, space, 1, CUPS_ORDER_CHUNKED, picture};
}
PageSpec rgb(std::uint32_t width, std::uint32_t height, int picture,
             cups_order_t order = CUPS_ORDER_CHUNKED, cups_cspace_t space = CUPS_CSPACE_SRGB) {
    return PageSpec{width, height, space, 8, order, picture};
}
PageSpec framed(PageSpec page, std::uint32_t top, std::uint32_t bottom) {
    page.whiteTop = top;
    page.whiteBottom = bottom;
    return page;
}

ImageCase imageCase(const char* name, Stream stream, int copies, Expected image,
                    std::vector<int> kept, std::vector<PageSpec> pages) {
    return ImageCase{name, stream, copies, image, std::move(kept), std::move(pages)};
}

const ImageCase kImageCases[] = {
    // One page of each kind and encoding. 203 and 77 pixels leave bilevel
    // rows with padding bits.
    imageCase("BilevelW", kPlain, 1, {1, 1, 203, 40}, {0}, {bilevel(203, 40, 1)}),
    imageCase("BilevelKCompressed", kCompressed, 1, {1, 1, 77, 30}, {0}, {bilevel(77, 30, 2, K)}),
    imageCase("BilevelKPwg", kPwg, 1, {1, 1, 64, 20}, {0}, {bilevel(64, 20, 3, K)}),
    imageCase("GrayW", kPlain, 1, {1, 8, 100, 25}, {0}, {gray(100, 25, 1, W)}),
    imageCase("GrayVersion1", kVersion1, 1, {1, 8, 100, 30}, {0, 1},
              {gray(100, 25, 4, W), bilevel(100, 5, 5)}),
    imageCase("GraySwPwg", kPwg, 1, {1, 8, 100, 25}, {0}, {gray(100, 25, 2)}),
    imageCase("GrayKCompressed", kCompressed, 1, {1, 8, 90, 33}, {0}, {gray(90, 33, 3, K)}),
    imageCase("RgbChunked", kPlain, 1, {3, 8, 60, 20}, {0},
              {rgb(60, 20, 1, Chunked, CUPS_CSPACE_RGB)}),
    imageCase("RgbChunkedPwg", kPwg, 1, {3, 8, 60, 20}, {0}, {rgb(60, 20, 2)}),
    imageCase("GrayAndRgbApple", kApple, 1, {3, 8, 60, 40}, {0, 1},
              {gray(60, 20, 3), rgb(60, 20, 4)}),
    imageCase("RgbBanded", kPlain, 1, {3, 8, 61, 21}, {0}, {rgb(61, 21, 3, Banded)}),
    imageCase("RgbBandedCompressed", kCompressed, 1, {3, 8, 61, 21}, {0}, {rgb(61, 21, 4, Banded)}),
    imageCase("AdobeRgbPlanar", kPlain, 1, {3, 8, 59, 22}, {0},
              {rgb(59, 22, 5, Planar, CUPS_CSPACE_ADOBERGB)}),
    imageCase("RgbPlanarCompressed", kCompressed, 1, {3, 8, 59, 22}, {0}, {rgb(59, 22, 6, Planar)}),

    // Several pages: stacked, the narrower padded white, the shallower
    // widened to the deepest kind.
    imageCase("PagesOfDifferentWidths", kCompressed, 1, {1, 8, 120, 31}, {0, 1, 2},
              {gray(120, 10, 1), gray(80, 12, 2), gray(100, 9, 3)}),
    imageCase("BilevelPagesOfDifferentWidths", kPlain, 1, {1, 1, 203, 16}, {0, 1},
              {bilevel(45, 8, 1), bilevel(203, 8, 2)}),
    imageCase("BilevelWidenedToGray", kCompressed, 1, {1, 8, 203, 20}, {0, 1},
              {bilevel(203, 10, 1), gray(150, 10, 2)}),
    imageCase("BilevelAndGrayWidenedToRgb", kPlain, 1, {3, 8, 83, 18}, {0, 1, 2},
              {gray(50, 6, 1), bilevel(83, 7, 2, K), rgb(40, 5, 3, Planar)}),

    // Copies: one copy of a job of collated or uncollated copies; every page
    // of a job whose count is no multiple of the copies or whose pages are
    // not copies.
    imageCase("CopiesCollated", kCompressed, 2, {1, 8, 70, 24}, {0, 1, 2},
              {gray(70, 9, 1), gray(70, 8, 2), gray(70, 7, 3), gray(70, 9, 1), gray(70, 8, 2),
               gray(70, 7, 3)}),
    imageCase("CopiesUncollated", kPlain, 3, {1, 1, 70, 17}, {0, 3},
              {bilevel(70, 9, 1), bilevel(70, 9, 1), bilevel(70, 9, 1), bilevel(70, 8, 2),
               bilevel(70, 8, 2), bilevel(70, 8, 2)}),
    imageCase("CopiesOfOnePage", kCompressed, 3, {3, 8, 30, 5}, {0},
              {rgb(30, 5, 1), rgb(30, 5, 1), rgb(30, 5, 1)}),
    imageCase("CopiesNotAMultiple", kCompressed, 2, {1, 8, 70, 26}, {0, 1, 2},
              {gray(70, 9, 1), gray(70, 8, 2), gray(70, 9, 1)}),
    imageCase("PagesThatAreNotCopies", kCompressed, 2, {1, 8, 70, 34}, {0, 1, 2, 3},
              {gray(70, 9, 1), gray(70, 8, 2), gray(70, 9, 3), gray(70, 8, 4)}),
    imageCase("RepeatedPageOfOneCopy", kPlain, 1, {1, 8, 70, 18}, {0, 1},
              {gray(70, 9, 1), gray(70, 9, 1)}),

    // White rows go at the top and bottom of the whole image only, white
    // pages with them; a white page between two pictures stays. The pages
    // are stacked before the rows go, so the wide white page at the end
    // still sets the width.
    imageCase("WhiteRowsTrimmed", kCompressed, 1, {1, 8, 203, 24 + 5 + 11}, {0, 1, 2, 3, 4},
              {gray(80, 10, 0), framed(gray(80, 30, 1), 6, 4), gray(60, 5, 0),
               framed(gray(80, 20, 2), 3, 9), bilevel(203, 12, 0)}),
    imageCase("WhiteRowsTrimmedInOneCopy", kPlain, 2, {1, 1, 40, 10}, {0},
              {framed(bilevel(40, 20, 1), 5, 5), framed(bilevel(40, 20, 1), 5, 5)}),
};

class ReceiptImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ReceiptImages, PngShowsOneCopyOfThePagesStackedAndTrimmed) {
    const ImageCase& c = GetParam();
    const UniqueFd fd = memfdWith(rasterStream(c.stream, c.pages));
    std::string error;
    const auto image = readReceiptRaster(fd.get(), c.copies, &error);
    ASSERT_TRUE(image) << error;
    const Expected& e = c.image;
    EXPECT_EQ(image->channels, e.channels);
    EXPECT_EQ(image->bitDepth, e.bitDepth);
    EXPECT_EQ(image->width, e.width);
    EXPECT_EQ(image->height, e.height);
    EXPECT_EQ(image->pixels.size(), image->rowBytes() * image->height);

    const auto png = encodePng(*image, &error);
    ASSERT_TRUE(png) << error;
    const auto decoded = decode(*png, e.channels);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bitDepth, e.bitDepth);
    EXPECT_EQ(decoded->colourType, e.channels == 3 ? 2 : 0);  // RGB, gray
    EXPECT_EQ(decoded->interlace, 0);

    const Picture expected = expectedPicture(c.pages, c.kept);
    ASSERT_EQ(expected.width, e.width) << "the case's sizes do not match its pages";
    ASSERT_EQ(expected.height, e.height) << "the case's sizes do not match its pages";
    ASSERT_EQ(decoded->width, e.width);
    ASSERT_EQ(decoded->height, e.height);
    ASSERT_EQ(decoded->samples.size(), std::size_t{e.width} * e.height * e.channels);
    std::size_t wrong = 0;
    std::string first;
    for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
        const Rgb want = expected.pixels[i];
        const std::uint8_t* got = decoded->samples.data() + i * e.channels;
        const bool same = e.channels == 3 ? got[0] == want.r && got[1] == want.g && got[2] == want.b
                                          : got[0] == want.r;
        if (!same && wrong++ == 0) {
            first = "pixel " + std::to_string(i % e.width) + "," + std::to_string(i / e.width) +
                    " is " + std::to_string(got[0]) + ", not " + std::to_string(want.r);
        }
    }
    EXPECT_EQ(wrong, 0u) << first;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiptImages, ::testing::ValuesIn(kImageCases), test::CaseName{});

// --- Jobs at the limits -------------------------------------------------------

// Jobs of as many pages as the reader takes, each page one row of gray whose
// content a number gives: its first two bytes are the number's low 16 bits,
// its last byte says whether bit 16 is set. Two pages are alike when their
// numbers are, and a number with bit 16 set makes a page that differs from
// its partner in its last byte only.
constexpr std::uint32_t kLimitWidth = 24;
constexpr std::uint32_t kNearly = 0x10000;
constexpr std::uint32_t kMostPages = kMaxReceiptHeight;  // 65,536 rows, one a page

std::vector<std::uint8_t> limitRowOf(std::uint32_t number) {
    std::vector<std::uint8_t> row(kLimitWidth);
    for (std::uint32_t x = 0; x < kLimitWidth; ++x) row[x] = static_cast<std::uint8_t>(x * 5 % 251);
    row[0] = static_cast<std::uint8_t>(number >> 8);
    row[1] = static_cast<std::uint8_t>(number);
    row[kLimitWidth - 1] = (number & kNearly) ? 0x10 : 0x20;
    return row;
}

std::vector<std::uint32_t> counting(std::uint32_t count) {
    std::vector<std::uint32_t> numbers(count);
    for (std::uint32_t i = 0; i < count; ++i) numbers[i] = i;
    return numbers;
}

std::vector<std::uint32_t> collatedTwice(std::uint32_t count) {
    const std::vector<std::uint32_t> copy = counting(count);
    std::vector<std::uint32_t> pages = copy;
    pages.insert(pages.end(), copy.begin(), copy.end());
    return pages;
}

// The second copy's middle page differs from the first's in one byte at its
// end: the job holds no copies, and every page stays.
std::vector<std::uint32_t> nearCopies() {
    std::vector<std::uint32_t> pages = collatedTwice(kMostPages / 2);
    pages[kMostPages / 2 + kMostPages / 4] |= kNearly;
    return pages;
}

struct LimitCase {
    const char* name;
    Stream stream;
    int copies;
    std::vector<std::uint32_t> (*pages)();  // the numbers of the job's pages
    std::vector<std::uint32_t> (*kept)();   // those of the receipt's rows
};

const LimitCase kLimitCases[] = {
    {"DistinctPages", kVersion1, 1, [] { return counting(kMostPages); },
     [] { return counting(kMostPages); }},
    {"CollatedCopies", kPwg, 2, [] { return collatedTwice(kMostPages / 2); },
     [] { return counting(kMostPages / 2); }},
    {"UncollatedCopies", kPlain, 2,
     [] {
         std::vector<std::uint32_t> pages;
         for (const std::uint32_t n : counting(kMostPages / 2)) pages.insert(pages.end(), {n, n});
         return pages;
     },
     [] { return counting(kMostPages / 2); }},
    {"NearCopies", kCompressed, 2, nearCopies, nearCopies},
};

class ReceiptRasterLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReceiptRasterLimits, EveryPageKeptOnceAndCopiesFound) {
    const LimitCase& c = GetParam();
    const std::vector<std::uint32_t> numbers = c.pages();
    ASSERT_EQ(numbers.size(), std::size_t{kMostPages});
    const std::vector<PageSpec> pages(numbers.size(), gray(kLimitWidth, 1, 1));
    const UniqueFd fd =
        rasterFd(c.stream, pages, [&](std::size_t i, const PageSpec&, const cups_page_header2_t&) {
            return limitRowOf(numbers[i]);
        });
    std::string error;
    const auto image = readReceiptRaster(fd.get(), c.copies, &error);
    ASSERT_TRUE(image) << error;
    const std::vector<std::uint32_t> kept = c.kept();
    ASSERT_EQ(image->height, kept.size());
    ASSERT_EQ(image->width, kLimitWidth);
    ASSERT_EQ(image->channels, 1);
    ASSERT_EQ(image->bitDepth, 8);
    ASSERT_EQ(image->pixels.size(), kept.size() * kLimitWidth);
    std::size_t wrong = 0;
    std::string first;
    for (std::size_t y = 0; y < kept.size(); ++y) {
        const auto want = limitRowOf(kept[y]);
        if (std::memcmp(image->pixels.data() + y * kLimitWidth, want.data(), kLimitWidth) != 0 &&
            wrong++ == 0) {
            first = "row " + std::to_string(y) + " is not page number " + std::to_string(kept[y]);
        }
    }
    EXPECT_EQ(wrong, 0u) << first;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiptRasterLimits, ::testing::ValuesIn(kLimitCases),
                         test::CaseName{});

// The receipt child reads a memfd, but nothing in the reading may need a
// descriptor it can seek: a pipe with a stream of several times its buffer,
// written in pieces smaller than a page header (so that reads come back
// short, inside headers too), gives the same image as the same bytes in a
// file, uncompressed and compressed.
TEST(ReceiptRasterInput, PipeGivesTheSameImageAsAFile) {
    std::vector<PageSpec> pages;
    for (int i = 1; i <= 6; ++i) pages.push_back(rgb(400, 90, i, CUPS_ORDER_BANDED));
    for (const Stream kind : {kPlain, kCompressed}) {
        SCOPED_TRACE(kind == kPlain ? "uncompressed" : "compressed");
        const std::string stream = rasterStream(kind, pages);
        ASSERT_GT(stream.size(), std::size_t{4} << 16);

        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        UniqueFd readEnd(ends[0]);
        UniqueFd writeEnd(ends[1]);
        std::thread writer([&] {
            std::size_t at = 0;
            while (at < stream.size()) {
                const std::size_t piece = std::min<std::size_t>(1499, stream.size() - at);
                const ssize_t n = ::write(writeEnd.get(), stream.data() + at, piece);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            writeEnd.reset();
        });
        std::string error;
        const auto fromPipe = readReceiptRaster(readEnd.get(), 1, &error);
        writer.join();
        ASSERT_TRUE(fromPipe) << error;

        const UniqueFd file = memfdWith(stream);
        const auto fromFile = readReceiptRaster(file.get(), 1, &error);
        ASSERT_TRUE(fromFile) << error;
        EXPECT_EQ(fromPipe->height, 6u * 90);
        EXPECT_TRUE(fromPipe->pixels == fromFile->pixels);
    }
}

TEST(ReceiptRasterInput, ReadErrorIsNamed) {
    const UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory.valid());
    std::string error;
    EXPECT_FALSE(readReceiptRaster(directory.get(), 1, &error));
    EXPECT_EQ(error, "cannot read the page images: Is a directory");
}

// --- Streams that make no receipt -------------------------------------------

struct RefusedCase {
    const char* name;
    std::string (*stream)();
    const char* error;  // the whole reason, or a part of it
};

std::string twoGrayPages(Stream kind) {
    return rasterStream(kind, {gray(100, 20, 1), gray(100, 20, 2)});
}
// The length of the first page of `twoGrayPages(kind)`, sync word included.
std::size_t firstPageLength(Stream kind) { return rasterStream(kind, {gray(100, 20, 1)}).size(); }

const RefusedCase kRefusedCases[] = {
    {"Empty", [] { return std::string(); }, "the job holds no page images"},
    {"SyncWordAlone", [] { return rasterStream(kCompressed, {}).substr(0, 4); },
     "the job holds no page images"},
    {"NotRaster", [] { return std::string("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n"); },
     "the job holds no CUPS raster data (it starts with the bytes 25 50 44 46)"},
    {"EndsInsidePixels",
     [] {
         const std::string s = rasterStream(kPlain, {gray(100, 20, 1)});
         return s.substr(0, s.size() - 150);
     },
     "the raster data ends inside page 1"},
    {"EndsInsideCompressedPixels",
     [] {
         const std::string s = twoGrayPages(kCompressed);
         return s.substr(0, s.size() - 40);
     },
     "the raster data ends inside page 2"},
    {"EndsInsideSecondHeader",
     [] { return twoGrayPages(kPlain).substr(0, firstPageLength(kPlain) + 600); },
     "the raster data ends inside the header of page 2"},
    {"EndsInsideSecondCompressedHeader",
     [] { return twoGrayPages(kCompressed).substr(0, firstPageLength(kCompressed) + 1); },
     "the raster data ends inside the header of page 2"},
    {"GarbageInsteadOfSecondHeader",
     [] {
         return twoGrayPages(kPlain).substr(0, firstPageLength(kPlain)) + std::string(4000, '\xff');
     },
     "the header of page 2 is not a raster page header"},
    {"Cmyk",
     [] {
         return rasterStream(kPlain, {gray(50, 5, 1), PageSpec{50, 5, CUPS_CSPACE_CMYK, 8}});
     },
     "page 2 uses colour space 6 (CMYK), which a receipt image does not take"},
    {"SixteenBitGray",
     [] {
         return rasterStream(kPlain, {PageSpec{50, 5, CUPS_CSPACE_SW, 16}});
     },
     "page 1 has 16 bits per colour"},
    {"SizesDisagree",
     [] {
         PageSpec page = gray(50, 5, 1);
         page.spoil = [](cups_page_header2_t& h) { h.cupsBytesPerLine += 1; };
         return rasterStream(kPlain, {page});
     },
     "page 1 has a header whose sizes disagree"},
    // libcups reads a planar page as one plane per colour the header gives.
    {"ColoursDisagree",
     [] {
         PageSpec page = gray(50, 5, 1);
         page.order = CUPS_ORDER_PLANAR;
         page.spoil = [](cups_page_header2_t& h) { h.cupsNumColors = 3; };
         return rasterStream(kPlain, {page});
     },
     "page 1 gives 3 colours for colour space SW"},
    // A page of no pixels is said to be one, whichever stream it is in and
    // wherever in the stream: libcups itself refuses such a header without
    // saying why.
    {"NoPixelsAcross", [] { return rasterStream(kPlain, {gray(0, 959, 1)}); },
     "page 1 has no pixels (0 by 959)"},
    {"NoPixelsDownCompressed",
     [] {
         return rasterStream(kCompressed, {gray(100, 20, 1), gray(384, 0, 2)});
     },
     "page 2 has no pixels (384 by 0)"},
    // Page 3 follows a page of many compressed rows, whose reading leaves
    // libcups holding the start of the next header.
    {"NoPixelsAfterALongPagePwg",
     [] {
         return rasterStream(kPwg, {gray(80, 3, 1), rgb(200, 700, 2), bilevel(0, 40, 3)});
     },
     "page 3 has no pixels (0 by 40)"},
    {"NoPixelsApple",
     [] {
         return rasterStream(kApple, {gray(60, 20, 1), gray(60, 0, 2)});
     },
     "page 2 has no pixels (60 by 0)"},
    {"NoPixelsVersion1",
     [] {
         return rasterStream(kVersion1, {gray(50, 5, 1), bilevel(0, 0, 2)});
     },
     "page 2 has no pixels (0 by 0)"},
    // A header that libcups refuses for another reason keeps the general
    // words, and no bytes beside it are taken for its sizes: the page before
    // it is black (zeros) and the header mostly zeros, so sizes read a few
    // bytes off would be nought.
    {"RefusedHeaderAfterALongCompressedPage",
     [] {
         PageSpec spoiled = gray(50, 5, 1);
         spoiled.spoil = [](cups_page_header2_t& h) {
             h.cupsBitsPerColor = h.cupsBitsPerPixel = 0;
         };
         PageSpec black = gray(300, 400, 1);
         black.spoil = [](cups_page_header2_t&) {};
         return rasterStream(kCompressed, {black, spoiled});
     },
     "the header of page 2 is not a raster page header"},
    {"MillionPixelsWide", [] { return rasterStream(kCompressed, {gray(1000000, 1, 1)}); },
     "page 1 is 1000000 pixels wide; a receipt image is at most 8192"},
    {"PageTooLong", [] { return rasterStream(kCompressed, {bilevel(8, 70000, 1)}); },
     "page 1 is 70000 rows long; a receipt image is at most 65536"},
    {"PagesTooLongTogether",
     [] {
         return rasterStream(kCompressed, {bilevel(8, 40000, 1), bilevel(8, 40000, 2)});
     },
     "the page images are more than 65536 rows long"},
    {"RepeatedPageTooLong",
     [] {
         return rasterStream(kCompressed, {bilevel(8, 40000, 1), bilevel(8, 40000, 1)});
     },
     "the receipt image would be 80000 rows long"},
    {"TooManyPixelBytes",
     [] {
         std::vector<PageSpec> pages;
         // Each page fits, the three distinct ones together do not.
         for (int i = 1; i <= 3; ++i) pages.push_back(rgb(8192, 911, i));
         return rasterStream(kCompressed, pages);
     },
     "the page images take more than 64 MiB of pixels"},
    {"AllWhite",
     [] {
         return rasterStream(kCompressed, {bilevel(203, 10, 0), gray(100, 10, 0),
                                           bilevel(77, 5, 0, CUPS_CSPACE_K), rgb(10, 3, 0)});
     },
     "the page images are blank"},
};

class RefusedRasters : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRasters, SayWhyInOneLine) {
    const RefusedCase& c = GetParam();
    const UniqueFd fd = memfdWith(c.stream());
    std::string error = "left over from before";
    const auto image = readReceiptRaster(fd.get(), 1, &error);
    ASSERT_FALSE(image) << "made an image of " << (image ? image->height : 0) << " rows";
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRasters, ::testing::ValuesIn(kRefusedCases),
                         test::CaseName{});

// --- Images that make no PNG -------------------------------------------------

TEST(ReceiptPng, RefusesAnImageThatDoesNotHoldTogether) {
    ReceiptImage image;
    image.width = 10;
    image.height = 4;
    image.pixels.assign(39, 0);
    std::string error;
    EXPECT_FALSE(encodePng(image, &error));
    EXPECT_THAT(error, HasSubstr("does not hold 4 rows of 10 bytes"));

    image.pixels.assign(40, 0);
    image.channels = 2;
    EXPECT_FALSE(encodePng(image, &error));
    EXPECT_THAT(error, HasSubstr("2 channels"));

    image.channels = 3;
    image.bitDepth = 1;
    EXPECT_FALSE(encodePng(image, &error));
    EXPECT_THAT(error, HasSubstr("3 channels of 1 bits"));
}

// Noise does not compress: an RGB image of more bytes than a receipt spool
// file takes for its picture must be refused, never cut short.
TEST(ReceiptPng, RefusesAPngLargerThanAReceiptTakes) {
    ReceiptImage image;
    image.width = 2100;
    image.height = 2000;
    image.channels = 3;
    image.pixels.resize(image.rowBytes() * image.height);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& byte : image.pixels) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<std::uint8_t>(state >> 56);
    }
    ASSERT_GT(image.pixels.size(), kMaxReceiptImageBytes);
    std::string error;
    EXPECT_FALSE(encodePng(image, &error));
    EXPECT_EQ(error, "the receipt image is larger than " + std::to_string(kMaxReceiptImageBytes) +
                         " bytes as PNG");

    // The same noise in a quarter of the rows fits, and comes back whole.
    image.height = 500;
    image.pixels.resize(image.rowBytes() * image.height);
    const auto png = encodePng(image, &error);
    ASSERT_TRUE(png) << error;
    EXPECT_LE(png->size(), kMaxReceiptImageBytes);
    const auto decoded = decode(*png, 3);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->samples == image.pixels);
}

}  // namespace
}  // namespace tallyra::producer
