// The interpreter against streams of a widely used ESC/POS generator
// (tests/fixtures/escpos, made by make-fixtures.mjs), each rendering checked
// by something that is not the interpreter: the bar codes and QR codes by a
// decoder (zbarimg), the words by optical character recognition
// (tesseract), the logo by the pixels the generator was given (logo.pbm),
// code pages by the same text in two tables, the width by the generator's
// own full-width rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "EscPosTestSupport.h"
#include "Programs.h"

namespace tallyra::escpos::test {
namespace {

using tallyra::test::TempDir;
using ::testing::HasSubstr;

bool toolThere(const char* path) { return ::access(path, X_OK) == 0; }

std::set<std::string> decodedCodes(const producer::ReceiptImage& image) {
    TempDir dir("tly-escpos");
    writePng(image, dir.file("codes.png"));
    const auto run = tallyra::test::runProgram(
        "/usr/bin/zbarimg", {"--quiet", "-Supca.enable", "-Supce.enable", dir.file("codes.png")},
        dir);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::set<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

TEST(EscPosFixtures, BarCodesAndQrCodesDecodeToTheirData) {
    if (!toolThere("/usr/bin/zbarimg"))
        return tallyra::test::skipOrFail("zbarimg is missing (zbar-tools)");
    const Rendered codes = render(fixture("codes.bin"));
    ASSERT_TRUE(codes.receipts) << codes.error.reason;
    ASSERT_EQ(codes.receipts->size(), 1u);
    // What make-fixtures.mjs gave the generator, with the check digits the
    // symbologies add (UPC-E 0123456 is 01234565).
    EXPECT_EQ(decodedCodes(codes.image()),
              (std::set<std::string>{"UPC-A:036000291452", "UPC-E:01234565", "EAN-13:5901234123457",
                                     "EAN-8:96385074", "CODE-39:TALLY-39", "I2/5:12345678",
                                     "Codabar:A40156B", "CODE-93:CODE93X", "CODE-128:Tallyra-128",
                                     "QR-Code:https://receipts.example/r/0815",
                                     "QR-Code:TALLYRA QR LEVEL H"}));

    const Rendered receipt = render(fixture("receipt-80mm.bin"));
    ASSERT_TRUE(receipt.receipts) << receipt.error.reason;
    EXPECT_EQ(
        decodedCodes(receipt.image()),
        (std::set<std::string>{"QR-Code:https://receipts.example/r/4711", "EAN-13:5901234123457"}));
}

TEST(EscPosFixtures, LargeWordsAreRecognised) {
    if (!toolThere("/usr/bin/tesseract")) {
        return tallyra::test::skipOrFail("tesseract is missing (tesseract-ocr, tesseract-ocr-eng)");
    }
    const Rendered words = render(fixture("words-large.bin"));
    ASSERT_TRUE(words.receipts) << words.error.reason;
    TempDir dir("tly-escpos");
    writePng(words.image(), dir.file("words.png"));
    const auto run = tallyra::test::runProgram(
        "/usr/bin/env",
        {"OMP_THREAD_LIMIT=1", "/usr/bin/tesseract", dir.file("words.png"), "stdout"}, dir,
        std::chrono::seconds(60));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* word : {"TALLYRA", "COFFEE", "TOTAL", "THANK", "YOU"}) {
        EXPECT_THAT(run.out, HasSubstr(word)) << "recognised: " << run.out;
    }
}

// logo.pbm: P4, its width and height, then rows of bits (1 = black).
struct Pbm {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> bits;
    bool black(std::uint32_t x, std::uint32_t y) const {
        return (bits[y * ((width + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
    }
};

Pbm readPbm(const std::string& text) {
    std::istringstream in(text);
    std::string magic;
    Pbm pbm;
    in >> magic >> pbm.width >> pbm.height;
    in.get();
    EXPECT_EQ(magic, "P4");
    const std::size_t size = std::size_t{(pbm.width + 7) / 8} * pbm.height;
    pbm.bits.resize(size);
    in.read(reinterpret_cast<char*>(pbm.bits.data()), static_cast<std::streamsize>(size));
    EXPECT_TRUE(in) << "logo.pbm is shorter than its size";
    return pbm;
}

class EscPosLogo : public ::testing::TestWithParam<const char*> {};

// The logo stands below a line of text: found as the topmost ink below that
// line, it must be the given pixels exactly, with no ink beside it.
TEST_P(EscPosLogo, AppearsPixelForPixel) {
    const Pbm logo = readPbm(
        tallyra::test::readFile(tallyra::test::sourcePath("tests/fixtures/escpos/logo.pbm")));
    const Rendered r = render(fixture(GetParam()));
    ASSERT_TRUE(r.receipts) << r.error.reason;
    ASSERT_EQ(r.receipts->size(), 1u);
    const producer::ReceiptImage& image = r.image();
    const Box text = inkBox(image, 0, 24);
    ASSERT_FALSE(text.empty());
    const Box below = inkBox(image, text.y1);
    ASSERT_FALSE(below.empty());
    EXPECT_EQ(below.width(), logo.width);
    EXPECT_EQ(below.height(), logo.height);
    std::size_t wrong = 0;
    for (std::uint32_t y = text.y1; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const bool inLogo = x >= below.x0 && x < below.x0 + logo.width && y >= below.y0 &&
                                y < below.y0 + logo.height;
            const bool want = inLogo && logo.black(x - below.x0, y - below.y0);
            if (ink(image, x, y) != want) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u) << "dots that differ from logo.pbm";
}

INSTANTIATE_TEST_SUITE_P(RasterAndColumns, EscPosLogo,
                         ::testing::Values("logo-raster.bin", "logo-column.bin"),
                         [](const auto& info) {
                             return std::string(info.param).find("raster") != std::string::npos
                                        ? std::string("GsV0Raster")
                                        : std::string("EscStarColumns");
                         });

bool samePixels(const producer::ReceiptImage& a, const producer::ReceiptImage& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

TEST(EscPosFixtures, TheSameTextInTwoCodePagesPrintsTheSame) {
    const Rendered r = render(fixture("codepages.bin"));
    ASSERT_TRUE(r.receipts) << r.error.reason;
    ASSERT_EQ(r.receipts->size(), 8u);
    // CP858 and WPC1252 (with the euro sign), CP437 and CP850, CP852 and
    // WPC1250, CP866 and WPC1251.
    for (std::size_t pair = 0; pair < 4; ++pair) {
        EXPECT_TRUE(samePixels(r.image(2 * pair), r.image(2 * pair + 1))) << "pair " << pair;
    }
    // Different texts print differently: the tables are not all one.
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = a + 1; b < 4; ++b) {
            EXPECT_FALSE(samePixels(r.image(2 * a), r.image(2 * b))) << a << " and " << b;
        }
    }
    // "Zürich café" is the start of "Zürich café 9,50 €": the same dots.
    const auto& longer = r.image(0);
    const auto& shorter = r.image(2);
    const Box shortBox = inkBox(shorter);
    std::size_t differ = 0;
    for (std::uint32_t y = 0; y < std::min(longer.height, shorter.height); ++y) {
        for (std::uint32_t x = 0; x < shortBox.x1 + 6; ++x)
            differ += ink(longer, x, y) != ink(shorter, x, y);
    }
    EXPECT_EQ(differ, 0u);
}

// The generator's rule is as many characters as the paper has columns (48
// on 80 mm, 32 on 58 mm): it must run from the first dot to the last.
TEST(EscPosFixtures, TheWidthIsThePapersInDots) {
    struct Paper {
        const char* fixture;
        std::uint32_t width;
    };
    for (const Paper paper : {Paper{"receipt-80mm.bin", 576}, Paper{"receipt-58mm.bin", 384}}) {
        SCOPED_TRACE(paper.fixture);
        const Rendered r = render(fixture(paper.fixture), paper.width);
        ASSERT_TRUE(r.receipts) << r.error.reason;
        const producer::ReceiptImage& image = r.image();
        EXPECT_EQ(image.width, paper.width);
        EXPECT_EQ(image.channels, 1);
        EXPECT_EQ(image.bitDepth, 1);
        std::size_t fullRows = 0;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            bool full = true;
            for (std::uint32_t x = 0; x < image.width && full; ++x) full = ink(image, x, y);
            fullRows += full;
        }
        EXPECT_GE(fullRows, 2u) << "the two rules across the paper";
        EXPECT_EQ(inkBox(image).x1, paper.width) << "the prices end at the right edge";
    }
}

TEST(EscPosFixtures, EachCutEndsAReceiptAndTrailingFeedsAreTrimmed) {
    const Bytes stream = fixture("two-receipts.bin");
    const Rendered r = render(stream);
    ASSERT_TRUE(r.receipts) << r.error.reason;
    ASSERT_EQ(r.receipts->size(), 2u);
    const Receipt& first = r.receipts->at(0);
    const Receipt& second = r.receipts->at(1);
    EXPECT_TRUE(first.cut);
    EXPECT_TRUE(second.cut);
    EXPECT_EQ(first.begin, 0u);
    EXPECT_EQ(second.begin, first.end);
    // Each ends right after its cut command (GS V m: three bytes).
    EXPECT_EQ(stream.at(first.end - 3), 0x1D);
    EXPECT_EQ(stream.at(first.end - 2), 'V');
    // Four line feeds before each cut leave no rows: one line of text.
    EXPECT_LE(first.image.height, 24u);
    EXPECT_LE(second.image.height, 24u);
    EXPECT_FALSE(samePixels(first.image, second.image));
}

}  // namespace
}  // namespace tallyra::escpos::test
