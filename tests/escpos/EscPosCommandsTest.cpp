// The interpreter's commands on small streams written here, where what the
// paper must show is plain: where the ink stands and how large it is
// (alignment, margins, positions, sizes, feeds, images dot for dot), what
// must print exactly as a simpler stream does (commands consumed or skipped),
// where receipts end, and the streams that must be refused, each with its
// byte offset and reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "EscPosTestSupport.h"

namespace tallyra::escpos::test {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

// ---- where the ink stands ---------------------------------------------------

struct BoxCase {
    // Becomes the end of the test's name through the generator given to INSTANTIATE_TEST_SUITE_P,
    // so it must be unique within the table and hold letters and digits only.
    const char* name;
    // The literals carry the s suffix because a stream may hold NUL bytes, at which a plain
    // literal would end. They are broken after an escape when the next character is a hexadecimal
    // digit: "\x1b" "a" is two bytes, while "\x1ba" would be read as one escape.
    std::string stream;
    // The box around the ink: x0, x1 as [min, max] ranges, and its height.
    std::uint32_t x0Min, x0Max, x1Min, x1Max;
    // In rows of ink, not of the cell: an H must reach at least 10 of font A's 24 rows. Doubling a
    // size doubles both ends of the range, so 10 to 24 becomes 20 to 48 and, eightfold, 80 to 192.
    std::uint32_t heightMin, heightMax;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

// 'H' of font A stands inside its 12-dot cell; of font B inside 9.
const BoxCase kBoxCases[] = {
    {"LeftAligned", "H\n"s, 0, 2, 9, 12, 10, 24},
    {"Centred",
     "\x1b"
     "a\x01H\n"s,
     282, 284, 291, 294, 10, 24},
    {"CentredByAsciiDigit",
     "\x1b"
     "a1H\n"s,
     282, 284, 291, 294, 10, 24},
    {"RightAligned",
     "\x1b"
     "a\x02H\n"s,
     564, 566, 573, 576, 10, 24},
    {"LeftMargin", "\x1dL\x64\x00H\n"s, 100, 102, 109, 112, 10, 24},
    {"AbsolutePosition", "\x1b$\xc8\x00H\n"s, 200, 202, 209, 212, 10, 24},
    {"RelativePosition", "\x1b\\\x64\x00H\n"s, 100, 102, 109, 112, 10, 24},
    {"HorizontalTab", "\tH\n"s, 96, 98, 105, 108, 10, 24},
    {"TabStopsSet",
     "\x1b"
     "D\x02\x05\x00\t\tH\n"s,
     60, 62, 69, 72, 10, 24},
    {"RightSpacing", "\x1b \x04 H\n"s, 16, 18, 25, 28, 10, 24},
    {"FontB", "\x1bM\x01H\n"s, 0, 2, 6, 9, 8, 17},
    {"FontBByPrintMode", "\x1b!\x01 H\n"s, 9, 11, 15, 18, 8, 17},
    {"DoubleSizeByPrintMode", "\x1b!\x30H\n"s, 0, 4, 18, 24, 20, 48},
    {"QuadrupleSize", "\x1d!\x33H\n"s, 0, 8, 36, 48, 40, 96},
    {"EightfoldSize", "\x1d!\x77H\n"s, 0, 16, 72, 96, 80, 192},
    // A reversed space is its whole cell in black.
    {"ReverseSpace",
     "\x1d"
     "B\x01 \n"s,
     0, 0, 12, 12, 24, 24},
    {"UnderlinedSpace", "\x1b-\x01 \n"s, 0, 0, 12, 12, 1, 1},
    {"UnderlinedSpaceTwoDots", "\x1b-\x02 \n"s, 0, 0, 12, 12, 2, 2},
    // The 49th character of font A does not fit 576 dots: it starts a new
    // line (the blank first line is trimmed).
    {"FullLineWraps", std::string(48, ' ') + "H\n", 0, 2, 9, 12, 10, 24},
    {"PrintAreaWidthWraps", "\x1dW\x18\x00  H\n"s, 0, 2, 9, 12, 10, 24},
    // An NV image stored in the printer: a framed box of 192 by 96 dots,
    // doubled both ways by mode 3.
    {"NvImagePlaceholder", "\x1cp\x01\x00"s, 0, 0, 192, 192, 96, 96},
    {"NvImagePlaceholderQuadruple", "\x1cp\x01\x03"s, 0, 0, 384, 384, 192, 192},
    {"NvGraphicsPlaceholder",
     "\x1d(L\x06\x00\x30\x45"
     "AB\x01\x01"s,
     0, 0, 192, 192, 96, 96},
};

class EscPosInk : public ::testing::TestWithParam<BoxCase> {};

// The ranges come from the cell's place on 576 dots. A centred 12-dot cell starts at (576 - 12) /
// 2 = 282 and a right-aligned one at 576 - 12 = 564; H may then leave up to 2 blank columns at the
// left and 3 at the right of its cell.
TEST_P(EscPosInk, StandsWhereThePrinterPutsIt) {
    const BoxCase& c = GetParam();
    const Rendered r = render(bytes(c.stream));
    // Must stop the test here, since image() reads through the optional, which is empty after a
    // refusal.
    ASSERT_TRUE(r.receipts) << r.error.reason;
    ASSERT_EQ(r.receipts->size(), 1u);
    const Box box = inkBox(r.image());
    // A picture without ink gives a box of zeros, whose x0 would still pass the cases that start
    // at column 0.
    ASSERT_FALSE(box.empty());
    EXPECT_GE(box.x0, c.x0Min);
    EXPECT_LE(box.x0, c.x0Max);
    // x1 is one past the last column with ink, so an H that fills its cell to the right edge gives
    // 12, not 11.
    EXPECT_GE(box.x1, c.x1Min);
    EXPECT_LE(box.x1, c.x1Max);
    EXPECT_GE(box.height(), c.heightMin);
    EXPECT_LE(box.height(), c.heightMax);
}

INSTANTIATE_TEST_SUITE_P(Commands, EscPosInk, ::testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One W at normal size is the measure; each larger one must have its box and its number of black
// dots multiplied without rounding or smoothing.
TEST(EscPosCommands, CharacterSizesScaleTheGlyphExactly) {
    const Rendered one = render(bytes("W\n"));
    ASSERT_TRUE(one.receipts);
    const Box base = inkBox(one.image());
    for (int w = 1; w <= 8; ++w) {
        // The step of 7 visits just the two ends, heights 1 and 8, against each of the eight
        // widths.
        for (int h = 1; h <= 8; h += 7) {
            SCOPED_TRACE("width " + std::to_string(w) + ", height " + std::to_string(h));
            // The width less one goes into the high four bits and the height less one into the low
            // ones: 3 wide and 8 high gives 0x27, and 8 by 8 gives 0x77.
            const char size = static_cast<char>(((w - 1) << 4) | (h - 1));
            // At 1 by 1 the size byte is 0. It stays in the stream because it is appended to a
            // std::string as a character, not as part of a C string.
            const Rendered r = render(bytes("\x1d!"s + size + "W\n"));
            ASSERT_TRUE(r.receipts) << r.error.reason;
            const Box box = inkBox(r.image());
            EXPECT_EQ(box.width(), base.width() * static_cast<std::uint32_t>(w));
            EXPECT_EQ(box.height(), base.height() * static_cast<std::uint32_t>(h));
            // Each dot must become a solid block of w by h dots. The box alone would not show
            // holes or smeared edges inside the glyph.
            EXPECT_EQ(inkCount(r.image()), inkCount(one.image()) * static_cast<std::size_t>(w * h));
        }
    }
}

// Bold is measured on a single upright I, whose box must grow by exactly one column; ESC E and ESC
// G must give the same picture, dot for dot.
TEST(EscPosCommands, EmphasisThickensTheStrokes) {
    const Rendered plain = render(bytes("I\n"));
    const Rendered bold =
        render(bytes("\x1b"
                     "E\x01I\n"));
    const Rendered strike = render(bytes("\x1bG\x01I\n"));
    ASSERT_TRUE(plain.receipts && bold.receipts && strike.receipts);
    EXPECT_EQ(inkBox(bold.image()).width(), inkBox(plain.image()).width() + 1);
    EXPECT_GT(inkCount(bold.image()), inkCount(plain.image()));
    EXPECT_EQ(bold.image().pixels, strike.image().pixels);
}

// Upside down, a line is the same line turned by 180 degrees across the
// print area (both pictures trimmed to their ink).
TEST(EscPosCommands, UpsideDownTurnsTheLine) {
    // The two letters differ, so a turn of the whole line can be told from turning each letter in
    // its own place.
    const Rendered plain = render(bytes("Ab\n"));
    const Rendered turned =
        render(bytes("\x1b{\x01"
                     "Ab\n"));
    ASSERT_TRUE(plain.receipts && turned.receipts);
    const auto& p = plain.image();
    const auto& t = turned.image();
    // Equal counts make the one-way check below enough: if every black dot of the plain line has
    // its partner in the turned one and the numbers agree, the turned line has no ink left over.
    ASSERT_EQ(inkCount(p), inkCount(t));
    ASSERT_EQ(p.height, t.height);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            if (!ink(p, x, y)) continue;
            // 575 is the last column of the 576-dot paper, so column 0 maps to 575 and the top row
            // to the bottom one. The x axis turns about the full width because only rows are
            // trimmed, not columns.
            EXPECT_TRUE(ink(t, 575 - x, p.height - 1 - y)) << x << "," << y;
        }
    }
}

// ---- feeds ----------------------------------------------------------------

struct FeedCase {
    const char* name;
    std::string between;     // what stands between two lines "H"
    // An exact number: the default line feed moves 30 rows, ESC J with 0x64 moves 100. A feed
    // smaller than the printed line still moves by the 24 rows of the character cell, as with a
    // spacing of 10 or a feed of 5.
    std::uint32_t distance;  // rows from the top of one H to the other
};
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

// None of these pieces holds a NUL byte, so plain literals convert to std::string unshortened.
const FeedCase kFeedCases[] = {
    {"LineFeedDefaultSpacing", "\n", 30},
    {"ThreeLineFeeds", "\n\n\n", 90},
    {"CarriageReturnFeedsNothing", "\r\n", 30},
    {"LineSpacingSet",
     "\x1b"
     "3\x32\n",
     50},
    {"LineSpacingBelowTheCharacter",
     "\x1b"
     "3\x0a\n",
     24},
    {"LineSpacingDefaultAgain",
     "\x1b"
     "3\x32\x1b"
     "2\n",
     30},
    {"FeedLines",
     "\x1b"
     "d\x02",
     60},
    {"FeedDots", "\x1bJ\x64", 100},
    {"FeedDotsLessThanTheLine", "\x1bJ\x05", 24},
    {"FormFeedPrintsTheLine", "\x0c", 24},
};

class EscPosFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(EscPosFeed, MovesThePaperOn) {
    const Rendered r = render(bytes("H" + GetParam().between + "H\n"));
    ASSERT_TRUE(r.receipts) << r.error.reason;
    const auto& image = r.image();
    // The second H is never nearer than 24 rows, so the first 24 rows hold ink of the first one
    // alone.
    const Box first = inkBox(image, 0, 24);
    ASSERT_FALSE(first.empty());
    // Searches from below the first H to the end of the picture; only the top of this box is used.
    const Box second = inkBox(image, first.y1 + 1);
    ASSERT_FALSE(second.empty());
    // Taking top from top cancels the blank rows that the font leaves above an H in its cell.
    EXPECT_EQ(second.y0 - first.y0, GetParam().distance);
}

INSTANTIATE_TEST_SUITE_P(Commands, EscPosFeed, ::testing::ValuesIn(kFeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- images dot for dot ------------------------------------------------------

struct DotsCase {
    const char* name;
    std::string stream;
    // Must name each black dot once: the test compares the length of this list with the ink of the
    // whole picture, so a dot given twice would fail it.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dots;  // (x, y), all of the ink
};
void PrintTo(const DotsCase& c, std::ostream* os) { *os << c.name; }

// Builds a GS ( L command around its body. The two length bytes, low one first, count header and
// data together: 10 bytes of header and 4 of data give 0x0E 0x00. The body may therefore be at
// most 65535 bytes.
std::string graphicsStore(const std::string& header, const std::string& data) {
    const std::string body = header + data;
    std::string out = "\x1d(L";
    out += static_cast<char>(body.size() & 0xFF);
    out += static_cast<char>(body.size() >> 8);
    return out + body;
}

// The dots of a filled rectangle of w by h with its top left corner at (x0, y0): block(2, 0, 2, 1)
// is (2, 0) and (3, 0).
std::vector<std::pair<std::uint32_t, std::uint32_t>> block(std::uint32_t x0, std::uint32_t y0,
                                                           std::uint32_t w, std::uint32_t h) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dots;
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
        for (std::uint32_t x = x0; x < x0 + w; ++x) dots.emplace_back(x, y);
    }
    return dots;
}

// Joins two dot lists so that a case can be written as a sum of blocks. The blocks must not
// overlap, as duplicates are kept.
std::vector<std::pair<std::uint32_t, std::uint32_t>> operator+(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> a,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The length 7 is given because the command holds a NUL byte; read as a C string it would end
// after four bytes.
const std::string kPrintGraphics("\x1d(L\x02\x00\x30\x32", 7);

// The expected dots follow from the bits. In RasterImageDoubleWidth, 0x41 sets columns 1 and 7 of
// a row, which doubled cover columns 2 to 3 and 14 to 15. In RasterImageCentred, an image 8 dots
// wide starts at (576 - 8) / 2 = 284.
std::vector<DotsCase> dotsCases() {
    return {
        // GS v 0: the first dot of a row of 2 bytes, the last of the second.
        {"RasterImage", "\x1dv0\x00\x02\x00\x02\x00\x80\x00\x00\x01"s, {{0, 0}, {15, 1}}},
        {"RasterImageQuadruple", "\x1dv0\x03\x01\x00\x01\x00\x80"s, block(0, 0, 2, 2)},
        {"RasterImageDoubleWidth", "\x1dv0\x01\x01\x00\x01\x00\x41"s,
         block(2, 0, 2, 1) + block(14, 0, 2, 1)},
        {"RasterImageCentred",
         "\x1b"
         "a\x01\x1dv0\x00\x01\x00\x01\x00\x80"s,
         {{284, 0}}},
        // ESC * 8-dot single density: each dot 2 wide and 3 tall; the top
        // dot of column 0, the bottom dot of column 1.
        {"BitImage8DotSingle", "\x1b*\x00\x02\x00\x80\x01\n"s,
         block(0, 0, 2, 3) + block(2, 21, 2, 3)},
        {"BitImage8DotDouble", "\x1b*\x01\x01\x00\x80\n"s, block(0, 0, 1, 3)},
        {"BitImage24DotSingle", "\x1b*\x20\x01\x00\x80\x00\x01\n"s,
         block(0, 0, 2, 1) + block(0, 23, 2, 1)},
        {"BitImage24DotDouble", "\x1b*\x21\x02\x00\x80\x00\x00\x00\x00\x01\n"s, {{0, 0}, {1, 23}}},
        // GS ( L function 112 (raster, 16 by 2 dots) and 50 (print).
        {"StoredGraphicsRaster",
         graphicsStore("\x30\x70\x30\x01\x01\x31\x10\x00\x02\x00"s, "\x80\x00\x00\x01"s) +
             kPrintGraphics,
         {{0, 0}, {15, 1}}},
        {"StoredGraphicsDoubled",
         graphicsStore("\x30\x70\x30\x02\x02\x31\x08\x00\x01\x00"s, "\x80") + kPrintGraphics,
         block(0, 0, 2, 2)},
        // Function 113: columns of 8 dots, the top one in bit 7.
        {"StoredGraphicsColumns",
         graphicsStore("\x30\x71\x30\x01\x01\x31\x02\x00\x08\x00"s, "\x80\x01") + kPrintGraphics,
         {{0, 0}, {1, 7}}},
        // GS 8 L: the same with a four-byte length.
        {"StoredGraphicsLongLength",
         "\x1d"
         "8L\x0e\x00\x00\x00\x30\x70\x30\x01\x01\x31\x10\x00\x02\x00"
         "\x80\x00\x00\x01"s +
             "\x1d"
             "8L\x02\x00\x00\x00\x30\x32"s,
         {{0, 0}, {15, 1}}},
    };
}

class EscPosDots : public ::testing::TestWithParam<DotsCase> {};

TEST_P(EscPosDots, ImagesPrintDotForDot) {
    const DotsCase& c = GetParam();
    const Rendered r = render(bytes(c.stream));
    ASSERT_TRUE(r.receipts) << r.error.reason;
    ASSERT_EQ(r.receipts->size(), 1u);
    const auto& image = r.image();
    for (const auto& [x, y] : c.dots) {
        // ink() indexes the pixels without checking bounds, so a picture that is too short must
        // end the test before the read.
        ASSERT_LT(y, image.height);
        EXPECT_TRUE(ink(image, x, y)) << x << "," << y;
    }
    // With each listed dot found black, an equal count proves that nothing else was printed.
    EXPECT_EQ(inkCount(image), c.dots.size());
}

INSTANTIATE_TEST_SUITE_P(Commands, EscPosDots, ::testing::ValuesIn(dotsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- consumed and skipped ----------------------------------------------------

struct SameCase {
    const char* name;
    std::string stream;  // prints what "AB\n" prints
    const char* note;    // a note that must have been given, at the command's offset
};
void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }

// Each command stands right after the A, hence at byte 1. Those with data test that its length is
// worked out correctly: ESC & with 3 bytes per column, one character and 2 columns takes 6 data
// bytes. Counting too few would leave bytes to be read as text or commands, and too many would
// swallow the B.
const SameCase kSameCases[] = {
    {"StatusRequest",
     "A\x10\x04\x01"
     "B\n"s,
     "DLE EOT"},
    {"InkStatusRequest",
     "A\x10\x04\x07\x01"
     "B\n"s,
     "DLE EOT"},
    {"RealTimeRequest",
     "A\x10\x05\x02"
     "B\n"s,
     "DLE ENQ"},
    {"RealTimePulse",
     "A\x10\x14\x01\x00\x05"
     "B\n"s,
     "DLE DC4"},
    {"RealTimeClearBuffers",
     "A\x10\x14\x08\x01\x03\x14\x01\x06\x02\x08"
     "B\n"s,
     "DLE DC4"},
    {"AutomaticStatusBack",
     "A\x1d"
     "a\xff"
     "B\n"s,
     "GS a"},
    {"StatusTransmission",
     "A\x1dr\x01"
     "B\n"s,
     "GS r"},
    {"PrinterId",
     "A\x1dI\x42"
     "B\n"s,
     "GS I"},
    {"CashDrawer",
     "A\x1bp\x00\x19\xfa"
     "B\n"s,
     "ESC p"},
    {"PeripheralDevice",
     "A\x1b=\x01"
     "B\n"s,
     "ESC ="},
    {"PaperEndSensors",
     "A\x1b"
     "c3\x00"
     "B\n"s,
     "paper-end"},
    {"StopSensors",
     "A\x1b"
     "c4\x00"
     "B\n"s,
     "stop printing"},
    {"PanelButtons",
     "A\x1b"
     "c5\x00"
     "B\n"s,
     "panel buttons"},
    {"TwoByteModeOnAndOff",
     "A\x1c&\x1c."
     "B\n"s,
     "FS &"},
    {"ExtendedCommand",
     "A\x1d(E\x03\x00\x01\x02\x03"
     "B\n"s,
     "GS ( E"},
    {"UserDefinedCharacters",
     "A\x1b&\x03\x41\x41\x02\x01\x02\x03\x04\x05\x06"
     "B\n"s,
     "ESC &"},
    {"NvBitImageDefinition", "A\x1cq\x01\x01\x00\x01\x00"s + std::string(8, '\x0f') + "B\n",
     "FS q"},
    {"DownloadedBitImageDefinition", "A\x1d*\x01\x01"s + std::string(8, '\x0f') + "B\n", "GS *"},
    {"UnknownEscCommand", "A\x1b~B\n"s, "unknown command ESC ~"},
    {"UnknownGsCommand", "A\x1d~B\n"s, "unknown command GS ~"},
};

class EscPosSame : public ::testing::TestWithParam<SameCase> {};

TEST_P(EscPosSame, CommandsWithoutOutputLeaveTheTextAsItIs) {
    const SameCase& c = GetParam();
    const Rendered reference = render(bytes("AB\n"));
    const Rendered r = render(bytes(c.stream));
    ASSERT_TRUE(r.receipts) << r.error.reason;
    ASSERT_EQ(r.receipts->size(), 1u);
    EXPECT_EQ(r.image().pixels, reference.image().pixels);
    EXPECT_EQ(r.image().height, reference.image().height);
    // Other notes may be given too; one with both the right offset and the right text is enough.
    bool noted = false;
    for (const auto& [offset, text] : r.notes)
        noted |= offset == 1 && text.find(c.note) != std::string::npos;
    EXPECT_TRUE(noted) << "no note at byte 1 holding \"" << c.note << "\"";
}

INSTANTIATE_TEST_SUITE_P(Commands, EscPosSame, ::testing::ValuesIn(kSameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- receipts ---------------------------------------------------------------

struct CutCase {
    const char* name;
    std::string stream;
    // False for a receipt that ends with the stream instead of a cut command.
    std::vector<bool> cut;  // each receipt's, in order
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// EmptyReceiptsLeftOut cuts three times but expects two receipts: the first cut has nothing before
// it and the third only line feeds, so what remains is A, ended by a cut, and B, ended by the
// stream.
const CutCase kCutCases[] = {
    {"FullAndPartialCuts",
     "A\x1dV\x00"
     "B\x1dV\x01"
     "C"s,
     {true, true, false}},
    {"CutsWithFeed",
     "A\x1dVA\x03"
     "B\x1dV\x42\x00"s,
     {true, true}},
    {"CutsOfOneByte",
     "A\x1bi"
     "B\x1bm"s,
     {true, true}},
    {"EmptyReceiptsLeftOut",
     "\x1dV\x00"
     "A\x1dV\x00\n\n\x1dV\x00"
     "B\n\n\n"s,
     {true, false}},
    {"InitialisingDoesNotCut", "A\n\x1b@B\n"s, {false}},
};

class EscPosCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(EscPosCut, EndsAReceipt) {
    const CutCase& c = GetParam();
    const Rendered r = render(bytes(c.stream));
    ASSERT_TRUE(r.receipts) << r.error.reason;
    // Must stop the test on a mismatch, as the loop indexes the receipts by the expected count.
    ASSERT_EQ(r.receipts->size(), c.cut.size());
    for (std::size_t i = 0; i < c.cut.size(); ++i) {
        EXPECT_EQ(r.receipts->at(i).cut, c.cut[i]) << i;
        // The tallest case has two lines: 30 rows of spacing and a 24-row cell make 54. Untrimmed,
        // the B with three line feeds would come to 90.
        EXPECT_LE(r.image(i).height, 54u) << "trailing feeds are trimmed";
        if (i > 0) {
            // Not necessarily equal: the bytes of a receipt that was left out may lie between two
            // that were kept.
            EXPECT_GE(r.receipts->at(i).begin, r.receipts->at(i - 1).end);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, EscPosCut, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Double size, centring and four characters are all pending when ESC @ arrives. The H must then
// stand in the first cell at normal size; had anything survived, its ink would pass column 12 or
// row 24.
TEST(EscPosCommands, InitialisingDiscardsTheLineBufferAndResetsModes) {
    const Rendered r =
        render(bytes("\x1d!\x11\x1b"
                     "a\x01"
                     "lost\x1b@H\n"));
    ASSERT_TRUE(r.receipts) << r.error.reason;
    const Box box = inkBox(r.image());
    EXPECT_LE(box.x1, 12u);
    EXPECT_LE(box.height(), 24u);
}

// ---- refused ----------------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::string stream;
    // For a command cut short this is where the command begins, not where the bytes run out. A
    // stream that prints nothing is reported at its end: 8, the length of that stream.
    std::size_t offset;
    const char* reason;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusedCase> refusedCases() {
    std::string tallFeeds;
    // 300 feeds of 255 dots make 76500 rows, over the limit of 65536. The refusal is expected only
    // at the line feed that prints the A, one byte after the A itself, hence size() + 1.
    for (int i = 0; i < 300; ++i) tallFeeds += "\x1bJ\xff";
    std::string tallImages;
    // Each image is 256 rows of one byte, so 256 images fill the 65536 rows exactly and the 257th
    // is one too many. With 8 bytes of command and 256 of data each, that one starts at 256 * 264.
    for (int i = 0; i < 257; ++i)
        tallImages += "\x1dv0\x00\x01\x00\x00\x01"s + std::string(256, '\x80');
    return {
        {"Pdf", "%PDF-1.7\n%\xe2\xe3\n1 0 obj"s, 0, "PDF document"},
        {"PostScript", "%!PS-Adobe-3.0\n"s, 0, "PostScript"},
        {"Pjl", "\x1b%-12345X@PJL ENTER LANGUAGE=PCL\n"s, 0, "PJL"},
        {"Pcl",
         "\x1b"
         "E\x1b&l0O\x1b(s0p"s,
         0, "PCL"},
        {"OtherLineMode", "\x1b@\x18\x1b\x1dt\x00Hello\n"s, 3, "another printer language"},
        {"OtherLineModeRaster", "\x1b@Hi\n\x1b*rA"s, 5, "another printer language"},
        {"Empty", ""s, 0, "empty"},
        {"PrintsNothing", "\x1b@\x10\x04\x01\x1dV\x00"s, 8, "prints nothing"},
        {"EndsInsideRasterImage", "Hi\n\x1dv0\x00\x02\x00\x02\x00\xff"s, 3, "ends inside GS v 0"},
        {"EndsInsideBarCode", "Hi\x1dkI\x0a{Bab"s, 2, "ends inside GS k"},
        {"EndsInsideQrStore",
         "\x1d(k\x10\x00\x31\x50\x30"
         "abc"s,
         0, "ends inside GS ( k"},
        {"EndsInsideParameter", "Hi\x1b"s, 2, "ends inside ESC"},
        {"RasterImageTooLarge", "\x1dv0\x00\xff\xff\xff\xff"s, 0, "larger than 16777216 bytes"},
        {"ReceiptTooLong", tallFeeds + "A\n", tallFeeds.size() + 1, "longer than 65536 rows"},
        {"ReceiptTooLongInImages", tallImages, std::size_t{256} * 264, "longer than 65536 rows"},
    };
}

class EscPosRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(EscPosRefused, NamesTheOffsetAndTheReason) {
    const RefusedCase& c = GetParam();
    const Rendered r = render(bytes(c.stream));
    // No assertion here needs to stop the test, because the error can be read whether or not
    // receipts were returned.
    EXPECT_FALSE(r.receipts);
    EXPECT_EQ(r.error.offset, c.offset);
    EXPECT_THAT(r.error.reason, HasSubstr(c.reason));
}

INSTANTIATE_TEST_SUITE_P(Commands, EscPosRefused, ::testing::ValuesIn(refusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EscPosLimits, TheWholeStreamIsBounded) {
    std::string three;
    // Each round is 8 bytes, five of text and three of cut, which the offset expected below relies
    // on. The s suffix keeps the cut's final NUL.
    for (int i = 0; i < 3; ++i) three += "TEXT\n\x1dV\x00"s;
    const Bytes stream(three.begin(), three.end());

    Limits fewReceipts;
    fewReceipts.maxReceipts = 2;
    const Rendered receipts = render(stream, kPaperWidth80mm, fewReceipts);
    EXPECT_FALSE(receipts.receipts);
    EXPECT_THAT(receipts.error.reason, HasSubstr("more than 2 receipts"));

    // The limit covers the receipts together: one line is far below 50 rows, two of at most 24
    // rows still fit, and the third goes over.
    Limits fewPixels;
    fewPixels.maxPixelBytes =
        std::size_t{72} * 50;  // 50 rows of 576 dots: two receipts of one line
    const Rendered pixels = render(stream, kPaperWidth80mm, fewPixels);
    EXPECT_FALSE(pixels.receipts);
    EXPECT_THAT(pixels.error.reason, HasSubstr("larger than 3600 bytes of pixels"));
    // The third receipt starts at byte 16 and its line feed follows the four letters, at 20.
    EXPECT_EQ(pixels.error.offset, 2 * 8 + 4u) << "the line feed of the third receipt";

    // Default limits, the same that render() uses when given none; they show that the stream
    // itself is acceptable and that the refusals above came from the lowered limits.
    Limits unbounded;
    const Rendered all = render(stream, kPaperWidth80mm, unbounded);
    ASSERT_TRUE(all.receipts) << all.error.reason;
    EXPECT_EQ(all.receipts->size(), 3u);
}

TEST(EscPosLimits, PaperWidthsOutsideTheRangeAreRefused) {
    // The text is printable, so the width is the only ground for a refusal; the reason is checked
    // as well, so that another error cannot pass for it.
    for (const std::uint32_t width : {0u, 63u, 2049u}) {
        const Rendered r = render(bytes("A\n"), width);
        EXPECT_FALSE(r.receipts);
        EXPECT_THAT(r.error.reason, HasSubstr("paper width"));
    }
    const Rendered narrow = render(bytes("A\n"), kPaperWidth58mm);
    ASSERT_TRUE(narrow.receipts);
    EXPECT_EQ(narrow.image().width, 384u);
}

}  // namespace
}  // namespace tallyra::escpos::test
