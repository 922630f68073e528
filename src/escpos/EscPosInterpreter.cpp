/*
 * Turns an ESC/POS byte stream into one-bit pictures, one for each receipt that holds ink.
 * renderEscPos runs an Interpreter, whose loop puts printable bytes into a line buffer and hands
 * control bytes to a method for their command family. Text waits in line_ until printLine composes
 * it; images and codes get a canvas of their own and go through printBlock, which prints the
 * waiting line first. Both reach the paper through place, which checks the size limits, and
 * endReceipt trims the paper into a Receipt. A method that returns false has recorded the error,
 * and the run stops.
 */
#include "EscPosInterpreter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "Canvas.h"
#include "CodePages.h"
#include "Fonts.h"
#include "Symbols.h"

namespace tallyra::escpos {

namespace {

constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kHt = 0x09;
constexpr std::uint8_t kFf = 0x0C;
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kFs = 0x1C;
constexpr std::uint8_t kGs = 0x1D;

// Defaults after ESC @, in dots (the motion unit of a 203 dpi printer).
constexpr int kDefaultLineSpacing = 30;
constexpr int kDefaultBarHeight = 162;
constexpr int kDefaultModuleWidth = 3;
constexpr int kDefaultQrModule = 3;
constexpr int kTabEvery = 8 * 12;  // eight characters of font A
// reset fills exactly this many stops, the last at 32 * 96 = 3072 dots, and ESC D stops reading at
// the same number.
constexpr std::size_t kMaxTabs = 32;
// A line buffer holds at most this many characters and bit images; a stream
// that moves the print position back again and again gets a new line instead
// of an ever longer one.
constexpr std::size_t kMaxLineElements = 2048;
// The box printed where an image stored in the printer would be.
constexpr int kPlaceholderWidth = 192;
constexpr int kPlaceholderHeight = 96;

enum class Align { kLeft, kCenter, kRight };

// The print modes a character is drawn with.
struct Style {
    Font font = Font::kA;
    bool bold = false;
    int underline = 0;  // dots
    int widthScale = 1;
    int heightScale = 1;
    bool reverse = false;
    // In dots before scaling: a spacing of 2 leaves 4 dots behind a double-width character.
    int rightSpacing = 0;
};

// A character or a bit image waiting in the line buffer.
struct Element {
    enum class Kind { kGlyph, kColumns } kind = Kind::kGlyph;
    // Counted from the start of the line before alignment; printLine adds the shift once the width
    // of the whole line is known.
    int x = 0;
    // How far the element moves the print position on. For a character this is the cell and its
    // right spacing, both scaled.
    int width = 0;
    int height = 0;
    std::size_t glyph = 0;
    // A copy taken when the character arrives, so a mode change in mid-line leaves the characters
    // before it as they were.
    Style style;
    // ESC * bit image: columns of `columnBytes` bytes, the top dot in bit 7.
    const std::uint8_t* data = nullptr;
    int columns = 0;
    int columnBytes = 0;
    int dotWidth = 1;
    int dotHeight = 1;
};

// Graphics stored by GS ( L / GS 8 L for the next "print" function.
struct StoredGraphics {
    // Points into the stream, so nothing is copied; null marks a colour with nothing stored.
    const std::uint8_t* data = nullptr;
    int width = 0;   // dots
    int height = 0;  // dots
    int scaleX = 1;
    int scaleY = 1;
    bool columns = false;  // column format (function 113), else raster (112)
};

// Everything ESC @ resets.
struct Modes {
    // Its `bold` is not set by any command: currentStyle works it out from the two flags that
    // follow.
    Style style;
    bool emphasized = false;
    bool doubleStrike = false;
    bool upsideDown = false;
    Align align = Align::kLeft;
    int lineSpacing = kDefaultLineSpacing;
    int codePage = 0;
    int leftMargin = 0;
    int areaWidth = 0;      // set from the paper
    std::vector<int> tabs;  // dots from the start of the print area, ascending
    int barHeight = kDefaultBarHeight;
    int moduleWidth = kDefaultModuleWidth;
    int hriPosition = 0;  // 0 none, 1 above, 2 below, 3 both
    Font hriFont = Font::kA;
    int qrModule = kDefaultQrModule;
    QrLevel qrLevel = QrLevel::kL;
    // A view into the stream, replaced by each store function of GS ( k and emptied by ESC @.
    std::span<const std::uint8_t> qrData;
    std::array<StoredGraphics, 4> graphics{};  // by colour
    bool pageMode = false;
};

// The name of a command byte in a note: 'A' or 0x1B.
std::string byteName(std::uint8_t b) {
    // Room for a form such as 0x1B and its terminator. A space counts as unprintable and becomes
    // 0x20, since it could not be seen in a note.
    char text[8];
    if (b > 0x20 && b < 0x7F) {
        std::snprintf(text, sizeof text, "%c", b);
    } else {
        std::snprintf(text, sizeof text, "0x%02X", b);
    }
    return text;
}

// What a stream that is plainly not ESC/POS is, from its first bytes.
std::optional<std::string> foreignFormat(std::span<const std::uint8_t> s) {
    // The length is compared first, so a stream shorter than the prefix is simply no match.
    const auto startsWith = [&](std::string_view prefix) {
        return s.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), s.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    // These tests run before any byte is interpreted: %PDF and the like are printable characters,
    // and the whole document would come out as lines of text.
    if (startsWith("%PDF"))
        return "the stream is a PDF document (it begins with %PDF), not ESC/POS";
    if (startsWith("%!"))
        return "the stream is a PostScript document (it begins with %!), not ESC/POS";
    if (startsWith("\x1b%-12345X")) {
        return "the stream is a PJL or PCL job (it begins with ESC %-12345X), not ESC/POS";
    }
    // PCL's reset, then another PCL command (ESC & l, ESC * r, ESC ( s, ESC %
    // ...); ESC/POS's ESC E takes one parameter byte, which is never ESC in a
    // stream made for it.
    if (s.size() >= 4 && s[0] == kEsc && s[1] == 'E' && s[2] == kEsc &&
        (s[3] == '&' || s[3] == '*' || s[3] == '(' || s[3] == ')' || s[3] == '%' || s[3] == 'E')) {
        return "the stream is a PCL job (it begins with ESC E ESC " + byteName(s[3]) +
               "), not ESC/POS";
    }
    return std::nullopt;
}

class Interpreter {
  public:
    // reset has to run before the first byte is read, because it chooses code page 0 and so sets
    // glyphs_. The paper starts with no rows and grows as blocks are placed.
    Interpreter(std::span<const std::uint8_t> stream, const Options& options)
        : s_(stream), options_(options), width_(static_cast<int>(options.paperWidth)) {
        reset();
        paper_.reset(options.paperWidth, 0);
    }

    bool run();
    std::vector<Receipt> takeReceipts() { return std::move(receipts_); }
    const RenderError& error() const { return error_; }

  private:
    // --- reading ---------------------------------------------------------
    bool fail(std::size_t offset, std::string reason) {
        error_ = {offset, std::move(reason)};
        return false;
    }
    // Whether `count` more bytes from pos_ are there; a failure naming the
    // command that began at `start` when not.
    bool need(std::size_t count, std::size_t start, const char* command) {
        // pos_ stays within the stream, so the subtraction cannot wrap, and no sum with a large
        // `count` has to be formed.
        if (s_.size() - pos_ >= count) return true;
        return fail(start, std::string("the stream ends inside ") + command +
                               ", which begins at byte " + std::to_string(start));
    }
    // Unchecked and relative to pos_: need must have covered index i first, and the same index
    // means another byte once pos_ has moved.
    std::uint8_t at(std::size_t i) const { return s_[pos_ + i]; }
    // Low byte first: 0x40 0x02 gives 64 + 512 = 576.
    int word(std::size_t i) const { return at(i) | (at(i + 1) << 8); }
    // Lets a caller skip putting a note's text together when nobody receives it.
    bool noting() const { return static_cast<bool>(options_.note); }
    void note(std::size_t offset, const std::string& text) const {
        if (options_.note) options_.note(offset, text);
    }

    // --- state -----------------------------------------------------------
    void reset();
    void selectCodePage(int number);
    // Margin and width are stored as the stream gives them and limited here on reading, so GS L
    // and GS W may come in either order. On 576 dots of paper a margin of 100 and a width of 576
    // leave 476 dots; a margin of 600 still leaves 1, so the area is never empty.
    int areaLeft() const { return std::min(modes_.leftMargin, width_ - 1); }
    int areaWidth() const { return std::max(1, std::min(modes_.areaWidth, width_ - areaLeft())); }
    // Emphasis (ESC E, ESC !) and double strike (ESC G) are kept apart and joined here: switching
    // one off leaves the text bold while the other is on.
    Style currentStyle() const {
        Style style = modes_.style;
        style.bold = modes_.emphasized || modes_.doubleStrike;
        return style;
    }

    // --- the paper -------------------------------------------------------
    bool printLine(std::uint64_t feed, std::size_t offset);
    bool printBlock(Canvas& block, std::size_t offset);
    bool place(Canvas& block, int x, std::size_t offset);
    void feed(std::uint64_t rows) {
        // Held at one row past the limit, so that repeated feeds cannot run the count up without
        // end. Feeding that far is no error by itself; place fails once something is to be printed
        // there.
        cursor_ = std::min<std::uint64_t>(cursor_ + rows,
                                          std::uint64_t{options_.limits.maxReceiptHeight} + 1);
    }
    bool endReceipt(std::size_t end, bool cut);
    int alignedX(int contentWidth, Align align) const;

    // --- text ------------------------------------------------------------
    bool addCharacter(std::uint8_t byte, std::size_t offset);
    bool addElement(Element element, std::size_t offset);
    void drawGlyph(Canvas& canvas, const Element& e, int x, int y) const;
    void drawColumns(Canvas& canvas, const Element& e, int x, int y) const;
    void drawText(Canvas& canvas, int x, int y, std::string_view text, Font font) const;
    void tab();

    // --- commands --------------------------------------------------------
    bool escape(std::size_t start);
    bool groupSeparator(std::size_t start);
    bool fileSeparator(std::size_t start);
    bool realTime(std::size_t start);
    bool bitImage(std::size_t start);
    bool rasterImage(std::size_t start);
    bool graphics(std::size_t start, std::size_t length);
    bool printGraphics(std::size_t start);
    bool barCode(std::size_t start);
    bool symbol2d(std::size_t start, std::size_t length);
    bool printQr(std::size_t start);
    bool placeholder(std::size_t start, const std::string& what, int scaleX, int scaleY);
    bool userCharacters(std::size_t start);
    bool nvBitImages(std::size_t start);
    bool tabPositions();
    // Skips `count` bytes of a command whose effect is not rendered, noting
    // `what` ("GS a (automatic status back)").
    bool consume(std::size_t start, std::size_t count, const char* command, const char* what);

    // Bit images, stored graphics and QR data point into these bytes, which must therefore stay in
    // place while the interpreter runs.
    std::span<const std::uint8_t> s_;
    // Held by reference, so the options must outlive the interpreter.
    const Options& options_;
    const int width_;
    std::size_t pos_ = 0;
    RenderError error_;
    Modes modes_;
    // Glyphs of each byte, for each code page met so far.
    std::vector<std::pair<int, std::array<std::size_t, 256>>> glyphCache_;
    // Points at an entry of glyphCache_. The entries can move when the vector grows, so
    // selectCodePage sets this again after adding one.
    const std::array<std::size_t, 256>* glyphs_ = nullptr;

    std::vector<Element> line_;
    // The print position, in dots from the start of the print area and before alignment. It can be
    // above 0 with an empty buffer, after a tab or a position command.
    int lineX_ = 0;
    // The alignment in force when the line began. A change in the middle of a line counts for text
    // from the next line on.
    Align lineAlign_ = Align::kLeft;
    // A member rather than a local, so that its buffer is used again from line to line.
    Canvas lineCanvas_;

    // Only as tall as the lowest block placed so far: feeds move cursor_ and add no rows, so blank
    // paper costs no memory until something is printed below it.
    Canvas paper_;
    std::uint64_t cursor_ = 0;  // the top of the next line, in rows of this receipt
    std::size_t receiptBegin_ = 0;
    std::size_t pixelBytes_ = 0;  // of the receipts finished
    std::vector<Receipt> receipts_;
    bool pageModeNoted_ = false;
    // The QR code printed last.
    struct {
        // Needed because a fresh cache looks the same as fresh modes (no data, level L). Without
        // it a print with nothing stored would count as done and give an empty reason.
        bool made = false;
        std::span<const std::uint8_t> data;
        QrLevel level = QrLevel::kL;
        std::optional<MatrixSymbol> symbol;
        std::string why;
    } qr_;
};

// Restores the modes and drops the waiting line without printing it. Paper, cursor, finished
// receipts and the glyph cache stay, so ESC @ in the middle of a receipt does not begin a new one.
void Interpreter::reset() {
    modes_ = Modes{};
    modes_.areaWidth = width_;
    // Stops at 96, 192, 288 and so on, in the ascending order that tab needs.
    for (int x = kTabEvery; modes_.tabs.size() < kMaxTabs; x += kTabEvery) modes_.tabs.push_back(x);
    selectCodePage(0);
    line_.clear();
    lineX_ = 0;
}

// Maps all 256 bytes to glyphs the first time a page is chosen and finds the ready table later, so
// that a printed character costs one array read. An unknown number changes nothing. Page 0 has to
// be known, because the first reset relies on it to set glyphs_.
void Interpreter::selectCodePage(int number) {
    for (auto& [n, glyphs] : glyphCache_) {
        if (n == number) {
            glyphs_ = &glyphs;
            modes_.codePage = number;
            return;
        }
    }
    const CodePage* page = codePageNumbered(number);
    if (!page) return;
    std::array<std::size_t, 256> glyphs{};
    const std::size_t space = glyphIndexOf(U' ');
    for (int b = 0; b < 256; ++b) {
        const char32_t cp = page->toUnicode[b];
        // Control characters print as blank cells, not as '?'.
        glyphs[static_cast<std::size_t>(b)] =
            (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) ? space : glyphIndexOf(cp);
    }
    glyphCache_.emplace_back(number, glyphs);
    glyphs_ = &glyphCache_.back().second;
    modes_.codePage = number;
}

// --- the paper -----------------------------------------------------------

int Interpreter::alignedX(int contentWidth, Align align) const {
    // For 200 dots of content in an area of 576, 376 are free: centred text starts at 188,
    // right-aligned text at 376. Content wider than the area starts at 0 and is cut off at the
    // right.
    const int free = std::max(0, areaWidth() - contentWidth);
    switch (align) {
        case Align::kLeft:
            return 0;
        case Align::kCenter:
            return free / 2;
        case Align::kRight:
            return free;
    }
    return 0;
}

// Puts `block` onto the paper at the cursor, `x` dots from the paper's left
// edge, growing the receipt as far as the block reaches.
bool Interpreter::place(Canvas& block, int x, std::size_t offset) {
    // Both limits are checked before the paper grows, so a stream that asks for too much fails
    // without the memory being taken.
    const std::uint64_t bottom = cursor_ + block.height();
    if (bottom > options_.limits.maxReceiptHeight) {
        return fail(offset, "the receipt is longer than " +
                                std::to_string(options_.limits.maxReceiptHeight) + " rows");
    }
    if (bottom > paper_.height()) {
        // The finished receipts and this one up to the new bottom: at 72 bytes a row, a bottom at
        // row 1000 adds 72,000 bytes.
        const std::size_t bytes =
            pixelBytes_ + static_cast<std::size_t>(bottom) * paper_.rowBytes();
        if (bytes > options_.limits.maxPixelBytes) {
            return fail(offset, "the receipts of the stream are larger than " +
                                    std::to_string(options_.limits.maxPixelBytes) +
                                    " bytes of pixels together");
        }
        paper_.grow(static_cast<std::uint32_t>(bottom - paper_.height()));
    }
    // The mode counts when the block is printed, not when its characters arrived. The caller's
    // canvas is turned in place. A text line is as wide as the print area, so its text also
    // changes sides; an image is only as wide as itself and keeps its position.
    if (modes_.upsideDown) block.rotate180();
    paper_.draw(block, x, static_cast<std::int64_t>(cursor_));
    return true;
}

// Prints the line buffer, then moves the paper on by `feed` rows, or by the
// line's own height when that is more. An empty buffer only feeds.
bool Interpreter::printLine(std::uint64_t feed, std::size_t offset) {
    // The print position goes back to 0 here as well, or a tab before a bare line feed would
    // indent the next line.
    if (line_.empty()) {
        this->feed(feed);
        lineX_ = 0;
        return true;
    }
    int height = 0;
    int contentWidth = lineX_;
    for (const Element& e : line_) {
        height = std::max(height, e.height);
        contentWidth = std::max(contentWidth, e.x + e.width);
    }
    const int area = areaWidth();
    // Taken from the alignment the line began with, and computed once so that all elements move
    // together.
    const int shift = alignedX(contentWidth, lineAlign_);
    lineCanvas_.reset(static_cast<std::uint32_t>(area), static_cast<std::uint32_t>(height));
    // Characters of different heights stand on one baseline: the bottom.
    for (const Element& e : line_) {
        if (e.kind == Element::Kind::kGlyph) {
            drawGlyph(lineCanvas_, e, shift + e.x, height - e.height);
        } else {
            drawColumns(lineCanvas_, e, shift + e.x, height - e.height);
        }
    }
    line_.clear();
    lineX_ = 0;
    if (!place(lineCanvas_, areaLeft(), offset)) return false;
    this->feed(std::max<std::uint64_t>(feed, static_cast<std::uint64_t>(height)));
    return true;
}

// Prints a picture of its own (an image, a bar code) at the start of a line,
// aligned as text is, after whatever text waits in the line buffer.
bool Interpreter::printBlock(Canvas& block, std::size_t offset) {
    // The waiting text stands earlier in the stream, so it must reach the paper and move the
    // cursor before the block does.
    if (!printLine(0, offset)) return false;
    if (block.height() == 0) return true;
    // A block takes the alignment in force now, whereas a line takes the one it began with.
    const int x = areaLeft() + alignedX(static_cast<int>(block.width()), modes_.align);
    if (!place(block, x, offset)) return false;
    feed(block.height());
    return true;
}

// Closes the receipt at stream offset `end`: prints the waiting line, trims the blank rows,
// inverts the dots into the image and starts an empty paper. A receipt without ink is dropped, yet
// the paper and the start offset still begin anew.
bool Interpreter::endReceipt(std::size_t end, bool cut) {
    if (!printLine(0, end)) return false;
    // Blank paper at either end (feeds before a cut, a feed after the last
    // cut) is no part of the receipt's picture.
    std::uint32_t height = paper_.height();
    while (height > 0 && !paper_.rowHasInk(height - 1)) --height;
    // Stops at `height`, which is 0 for a blank paper, so the loop reads no row that does not
    // exist.
    std::uint32_t top = 0;
    while (top < height && !paper_.rowHasInk(top)) ++top;
    height -= top;
    if (height == 0) {
        if (cut && noting()) note(end, "a cut with nothing printed before it makes no receipt");
    } else {
        if (receipts_.size() >= options_.limits.maxReceipts) {
            return fail(end, "the stream holds more than " +
                                 std::to_string(options_.limits.maxReceipts) + " receipts");
        }
        Receipt receipt;
        receipt.begin = receiptBegin_;
        receipt.end = end;
        receipt.cut = cut;
        producer::ReceiptImage& image = receipt.image;
        image.width = options_.paperWidth;
        image.height = height;
        image.channels = 1;
        image.bitDepth = 1;
        const std::size_t rowBytes = paper_.rowBytes();
        image.pixels.resize(rowBytes * height);
        // Ink is 1 here and 0 in a PNG's gray; the padding bits stay white.
        const unsigned padding = static_cast<unsigned>(rowBytes * 8 - options_.paperWidth);
        // At a width of 570 a row has 72 bytes and 6 padding bits, so the mask is 0x3F. With no
        // padding it is 0 and changes nothing.
        const auto padMask = static_cast<std::uint8_t>((1u << padding) - 1);
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* from = paper_.row(top + y);
            std::uint8_t* to = image.pixels.data() + std::size_t{y} * rowBytes;
            for (std::size_t i = 0; i < rowBytes; ++i) to[i] = static_cast<std::uint8_t>(~from[i]);
            to[rowBytes - 1] |= padMask;
        }
        // Counts the trimmed picture, since that is what is kept. place adds the rows of the
        // receipt in progress to it.
        pixelBytes_ += image.pixels.size();
        receipts_.push_back(std::move(receipt));
    }
    // The print modes are left alone: font, alignment and the rest carry over a cut until the
    // stream changes them or sends ESC @.
    paper_.reset(options_.paperWidth, 0);
    cursor_ = 0;
    // `end` lies behind the cut command, so its bytes belong to the receipt it closes and the next
    // one begins right after.
    receiptBegin_ = end;
    return true;
}

// --- text ------------------------------------------------------------------

bool Interpreter::addElement(Element element, std::size_t offset) {
    // The first element of a line fixes the alignment of the whole line.
    if (line_.empty()) lineAlign_ = modes_.align;
    // An element that meets an empty buffer is never wrapped, even when it is wider than the area.
    // Wrapping it would print nothing and leave it just as wide; instead the canvas clips it.
    if (!line_.empty() &&
        (lineX_ + element.width > areaWidth() || line_.size() >= kMaxLineElements)) {
        // The line is full: it is printed and the element starts the next.
        if (!printLine(static_cast<std::uint64_t>(modes_.lineSpacing), offset)) return false;
        lineAlign_ = modes_.align;
    }
    element.x = lineX_;
    lineX_ += element.width;
    line_.push_back(element);
    return true;
}

bool Interpreter::addCharacter(std::uint8_t byte, std::size_t offset) {
    Element e;
    e.kind = Element::Kind::kGlyph;
    e.style = currentStyle();
    // The byte becomes a glyph now, so a later ESC t does not change characters that are already
    // waiting.
    e.glyph = (*glyphs_)[byte];
    const FontCell cell = cellOf(e.style.font);
    // A cell of 12 dots with a spacing of 2 takes 28 dots at double width.
    e.width = (cell.width + e.style.rightSpacing) * e.style.widthScale;
    e.height = cell.height * e.style.heightScale;
    return addElement(e, offset);
}

void Interpreter::drawGlyph(Canvas& canvas, const Element& e, int x, int y) const {
    const Style& st = e.style;
    const FontCell cell = cellOf(st.font);
    // One bit for each dot of the cell, 0xFFF for a cell of 12. Reverse printing needs it, because
    // ~ also sets the bits above the cell.
    const std::uint32_t mask = (1u << cell.width) - 1;
    const int scale = st.widthScale;
    const auto dots = static_cast<std::uint32_t>(cell.width * scale);
    // One row of the glyph as dots, most significant bit first: a font row
    // is at most 12 dots, at most 96 widened.
    std::array<std::uint8_t, 12> pattern{};
    for (int r = 0; r < cell.height; ++r) {
        std::uint32_t bits = glyphRow(st.font, e.glyph, r);
        // Bold thickens strokes by one dot to the right, and a dot pushed out of the cell is lost.
        // It comes before the reversal, so white strokes on black get thicker as well.
        if (st.bold) bits |= bits >> 1;
        if (st.reverse) bits = ~bits & mask;
        const int top = y + r * st.heightScale;
        // The spacing behind a reversed character is inked too, so that a word is one solid bar.
        // This comes before the test for empty rows, since a row with no dots of its own still
        // needs it.
        if (st.reverse && st.rightSpacing > 0) {
            for (int k = 0; k < st.heightScale; ++k) {
                canvas.setRun(top + k, x + cell.width * scale, x + e.width);
            }
        }
        if (bits == 0) continue;
        if (scale == 1) {
            // orDots16 takes the leftmost dot in bit 15, so a 12-dot row moves up by 4; the low
            // bits stay 0 and ink nothing.
            const auto aligned = static_cast<std::uint16_t>(bits << (16 - cell.width));
            for (int k = 0; k < st.heightScale; ++k) canvas.orDots16(top + k, x, aligned);
            continue;
        }
        {
            pattern.fill(0);
            for (int i = 0; i < cell.width; ++i) {
                if (!(bits & (1u << (cell.width - 1 - i)))) continue;
                // Glyph dot i covers the dots from i * scale up to (i + 1) * scale. At scale 3,
                // dot 2 sets dots 6, 7 and 8: the last two bits of byte 0 and the first of byte 1.
                for (int d = i * scale; d < (i + 1) * scale; ++d) {
                    pattern[static_cast<std::size_t>(d / 8)] |=
                        static_cast<std::uint8_t>(0x80u >> (d % 8));
                }
            }
        }
        for (int k = 0; k < st.heightScale; ++k) canvas.orBits(top + k, x, pattern.data(), dots);
    }
    if (st.underline > 0) {
        // Drawn in the bottom rows of the element, with its thickness not scaled, and over the
        // right spacing too. Elements share a bottom edge, so underlined characters of different
        // heights get one continuous line.
        canvas.fill(x, y + e.height - st.underline, x + e.width, y + e.height);
    }
}

void Interpreter::drawColumns(Canvas& canvas, const Element& e, int x, int y) const {
    for (int c = 0; c < e.columns; ++c) {
        const std::uint8_t* column = e.data + static_cast<std::size_t>(c) * e.columnBytes;
        const int left = x + c * e.dotWidth;
        for (int k = 0; k < e.columnBytes; ++k) {
            const std::uint8_t b = column[k];
            if (b == 0) continue;
            for (int bit = 0; bit < 8; ++bit) {
                if (b & (0x80 >> bit)) {
                    // With dots 1 row high, bit 2 of byte 1 is row 10. With dots 3 rows high, bit
                    // 2 of byte 0 covers rows 6 to 8.
                    const int top = y + (k * 8 + bit) * e.dotHeight;
                    canvas.fill(left, top, left + e.dotWidth, top + e.dotHeight);
                }
            }
        }
    }
}

// Text of the printer's own (a bar code's human readable line) in the
// current code page, at size 1.
void Interpreter::drawText(Canvas& canvas, int x, int y, std::string_view text, Font font) const {
    // A fresh style rather than the current one, so bold, reverse or enlarged text modes do not
    // reach the line at a bar code, whose size barCode works out from the plain cell.
    Element e;
    e.style.font = font;
    const FontCell cell = cellOf(font);
    e.width = cell.width;
    e.height = cell.height;
    for (const char c : text) {
        e.glyph = (*glyphs_)[static_cast<std::uint8_t>(c)];
        drawGlyph(canvas, e, x, y);
        x += cell.width;
    }
}

// HT: on to the next tab stop; nothing when there is none before the end of
// the print area.
void Interpreter::tab() {
    for (const int stop : modes_.tabs) {
        // The stops ascend, so the first one beyond the position is the nearest: from 100 the
        // default stops lead to 192. A position exactly on a stop moves on to the next.
        if (stop > lineX_) {
            // Later stops are further right still, so there is no use in looking on.
            if (stop >= areaWidth()) return;
            // The line begins with this move, so its alignment is fixed here just as a first
            // character would fix it.
            if (line_.empty()) lineAlign_ = modes_.align;
            lineX_ = stop;
            return;
        }
    }
}

// --- the stream ------------------------------------------------------------

bool Interpreter::run() {
    if (s_.empty()) return fail(0, "the stream is empty");
    if (const auto foreign = foreignFormat(s_)) return fail(0, *foreign);
    while (pos_ < s_.size()) {
        // Kept as the offset of the command's first byte: errors and notes name it, while pos_
        // moves on through the parameters.
        const std::size_t start = pos_;
        const std::uint8_t b = s_[pos_];
        // Bytes from 0x80 up are printed too; the code page gives them their glyphs.
        if (b >= 0x20) {
            ++pos_;
            if (!addCharacter(b, start)) return false;
            continue;
        }
        // Handlers are called with pos_ just behind the control byte and leave it behind what they
        // used. A byte left unread is interpreted as ordinary stream data.
        ++pos_;
        bool ok = true;
        switch (b) {
            case kLf:
                ok = printLine(static_cast<std::uint64_t>(modes_.lineSpacing), start);
                break;
            case kFf:
                // The end of a page or label: what waits is printed.
                ok = printLine(0, start);
                break;
            case kHt:
                tab();
                break;
            case kEsc:
                ok = escape(start);
                break;
            case kGs:
                ok = groupSeparator(start);
                break;
            case kFs:
                ok = fileSeparator(start);
                break;
            case kDle:
                ok = realTime(start);
                break;
            default:
                // CR (carriage return without a feed, which a receipt printer
                // ignores), NUL, CAN and the other control codes print nothing.
                break;
        }
        if (!ok) return false;
    }
    // What follows the last cut, or the whole stream when there is none, becomes a receipt marked
    // as not cut.
    if (!endReceipt(s_.size(), false)) return false;
    // Reached by a stream of nothing but commands or spaces: a receipt needs at least one inked
    // dot.
    if (receipts_.empty()) return fail(s_.size(), "the stream prints nothing");
    return true;
}

bool Interpreter::consume(std::size_t start, std::size_t count, const char* command,
                          const char* what) {
    // Covers a `count` of 0 as well, for commands without parameters, which only leave a note.
    if (!need(count, start, command)) return false;
    if (noting()) {
        std::string text = command;
        // The parameter bytes go into the note in decimal, as in "ESC p 0 25 250 (cash drawer
        // pulse) consumed".
        for (std::size_t i = 0; i < count; ++i) text += " " + std::to_string(at(i));
        text += std::string(" (") + what + ") consumed";
        note(start, text);
    }
    pos_ += count;
    return true;
}

bool Interpreter::realTime(std::size_t start) {
    if (pos_ >= s_.size()) return true;  // a lone DLE
    const std::uint8_t c = at(0);
    if (c == 0x04) {  // DLE EOT n [a]
        if (!need(2, start, "DLE EOT")) return false;
        // The count includes the EOT byte and n; requests 7 and 8 carry one more. The EOT byte is
        // stepped over first, which is why consume gets one less.
        const std::size_t count = (at(1) == 7 || at(1) == 8) ? 3 : 2;
        ++pos_;
        return consume(start, count - 1, "DLE EOT", "real-time status request");
    }
    if (c == 0x05) {  // DLE ENQ n
        ++pos_;
        return consume(start, 1, "DLE ENQ", "real-time request");
    }
    if (c == 0x14) {  // DLE DC4 fn ...
        if (!need(2, start, "DLE DC4")) return false;
        const std::uint8_t fn = at(1);
        // Parameter bytes behind fn. Function 1 has 2 of them, so consume takes 3 with fn itself;
        // an fn not listed here takes just its own byte.
        const std::size_t more = fn == 1 || fn == 2 ? 2 : fn == 7 ? 1 : fn == 8 ? 7 : 0;
        ++pos_;
        return consume(start, 1 + more, "DLE DC4", "real-time command");
    }
    return true;  // DLE alone is a control code that prints nothing
}

bool Interpreter::escape(std::size_t start) {
    if (!need(1, start, "ESC")) return false;
    const std::uint8_t c = at(0);
    ++pos_;
    // Reads one parameter and steps over it. When it is missing, need has already recorded the
    // failure, so the cases only return false.
    const auto param = [&](const char* command) -> std::optional<std::uint8_t> {
        if (!need(1, start, command)) return std::nullopt;
        return s_[pos_++];
    };
    switch (c) {
        case '@':
            reset();
            return true;
        case '!': {
            const auto n = param("ESC !");
            if (!n) return false;
            // One byte sets five modes at once, and a clear bit switches its mode off: 0x38 means
            // font A, emphasized, double height, double width and no underline. Reverse, double
            // strike and right spacing are not touched.
            modes_.style.font = (*n & 0x01) ? Font::kB : Font::kA;
            modes_.emphasized = *n & 0x08;
            modes_.style.heightScale = (*n & 0x10) ? 2 : 1;
            modes_.style.widthScale = (*n & 0x20) ? 2 : 1;
            modes_.style.underline = (*n & 0x80) ? 1 : 0;
            return true;
        }
        case ' ': {
            const auto n = param("ESC SP");
            if (!n) return false;
            modes_.style.rightSpacing = *n;
            return true;
        }
        case '-': {
            const auto n = param("ESC -");
            if (!n) return false;
            // The number and its ASCII digit mean the same: 2 and '2' (50) both give 2. Bytes from
            // 3 to 47, or above '2', fall outside the range and leave the underline as it is.
            const int v = *n >= '0' ? *n - '0' : *n;
            if (v >= 0 && v <= 2) modes_.style.underline = v;
            return true;
        }
        case 'E': {
            const auto n = param("ESC E");
            if (!n) return false;
            modes_.emphasized = *n & 1;
            return true;
        }
        case 'G': {
            const auto n = param("ESC G");
            if (!n) return false;
            modes_.doubleStrike = *n & 1;
            return true;
        }
        case 'M': {
            const auto n = param("ESC M");
            if (!n) return false;
            if (*n == 0 || *n == '0') modes_.style.font = Font::kA;
            // Font C, where a printer has one, is the smaller font too.
            if (*n == 1 || *n == '1' || *n == 2 || *n == '2') modes_.style.font = Font::kB;
            return true;
        }
        case 'a': {
            const auto n = param("ESC a");
            if (!n) return false;
            const int v = *n >= '0' ? *n - '0' : *n;
            if (v == 0) modes_.align = Align::kLeft;
            if (v == 1) modes_.align = Align::kCenter;
            if (v == 2) modes_.align = Align::kRight;
            return true;
        }
        case '{': {
            const auto n = param("ESC {");
            if (!n) return false;
            modes_.upsideDown = *n & 1;
            return true;
        }
        case 't': {
            const auto n = param("ESC t");
            if (!n) return false;
            // Looked up here first because selectCodePage passes over an unknown number without a
            // word, and the note has to come from somewhere.
            if (codePageNumbered(*n)) {
                selectCodePage(*n);
            } else if (noting()) {
                note(start, "ESC t " + std::to_string(*n) +
                                ": no code page of that number is known; the current one stays");
            }
            return true;
        }
        case '2':
            modes_.lineSpacing = kDefaultLineSpacing;
            return true;
        case '3': {
            const auto n = param("ESC 3");
            if (!n) return false;
            // 0 is allowed: a line then moves the paper on by just its own height.
            modes_.lineSpacing = *n;
            return true;
        }
        case 'd': {
            const auto n = param("ESC d");
            if (!n) return false;
            return printLine(std::uint64_t{*n} * static_cast<std::uint64_t>(modes_.lineSpacing),
                             start);
        }
        case 'J': {
            const auto n = param("ESC J");
            if (!n) return false;
            // The same as ESC d, but n is already in dots.
            return printLine(*n, start);
        }
        case '$': {
            if (!need(2, start, "ESC $")) return false;
            const int x = word(0);
            pos_ += 2;
            // A position outside the area is ignored and the old one stays. Moving back is
            // allowed, and what is printed there is ORed over the dots already present.
            if (x < areaWidth()) {
                if (line_.empty()) lineAlign_ = modes_.align;
                lineX_ = x;
            }
            return true;
        }
        case '\\': {
            if (!need(2, start, "ESC \\")) return false;
            // The two bytes are a signed number: 0xF6 0xFF is 65526, which becomes -10 and moves
            // the position 10 dots left.
            const int x = lineX_ + static_cast<std::int16_t>(word(0));
            pos_ += 2;
            if (x >= 0 && x < areaWidth()) {
                if (line_.empty()) lineAlign_ = modes_.align;
                lineX_ = x;
            }
            return true;
        }
        case 'D':
            return tabPositions();
        case '*':
            return bitImage(start);
        case '&':
            return userCharacters(start);
        case 'i':
        case 'm':
            // pos_ is already behind the command, so the cut counts as the last bytes of its
            // receipt.
            return endReceipt(pos_, true);
        case 'L':
            if (!pageModeNoted_ && noting()) {
                note(start, "ESC L (page mode): its data is printed as in standard mode");
            }
            pageModeNoted_ = true;
            modes_.pageMode = true;
            return true;
        case 'S':
            modes_.pageMode = false;
            return true;
        case 0x0C:  // ESC FF: print the page (page mode)
            return printLine(0, start);
        case 'p':
            return consume(start, 3, "ESC p", "cash drawer pulse");
        case '=':
            return consume(start, 1, "ESC =", "select peripheral device");
        case 'c': {
            if (!need(2, start, "ESC c")) return false;
            const std::uint8_t sub = at(0);
            if (sub == '3')
                return consume(start, 2, "ESC c", "paper sensors for paper-end signals");
            if (sub == '4') return consume(start, 2, "ESC c", "paper sensors to stop printing");
            if (sub == '5') return consume(start, 2, "ESC c", "panel buttons");
            // The other subcommands have the same length, so they are stepped over together,
            // without a note.
            pos_ += 2;  // ESC c 0 / 1: paper type and the like
            return true;
        }
        case 'u':
            return consume(start, 1, "ESC u", "peripheral status request");
        case 'v':
            return consume(start, 0, "ESC v", "paper sensor status request");
        case 'R':
            return consume(start, 1, "ESC R", "international character set, not applied");
        case 'V':
            return consume(start, 1, "ESC V", "90-degree rotation, not applied");
        case '%':
            return consume(start, 1, "ESC %", "user-defined characters, not applied");
        case '?':
        case 'U':
        case 'T':
        case 'r':
        case 'K':
        case 'e':
            // One parameter and nothing a receipt's picture shows (cancel a
            // user-defined character, unidirectional printing, page direction,
            // colour, reverse feeds).
            if (!need(1, start, "ESC")) return false;
            ++pos_;
            return true;
        case 'f':
            if (!need(2, start, "ESC f")) return false;
            pos_ += 2;
            return true;
        case 'W':  // the print area in page mode
            if (!need(8, start, "ESC W")) return false;
            pos_ += 8;
            return true;
        case '<':
            return true;
        case '(': {
            // ESC ( function pL pH ...: length-prefixed (beeper and the like).
            if (!need(3, start, "ESC (")) return false;
            // Byte 0 is the function and the length follows in bytes 1 and 2. consume then checks
            // that the data itself is there.
            const std::size_t length = static_cast<std::size_t>(word(1));
            pos_ += 3;
            return consume(start, length, "ESC (", "extended command");
        }
        case 0x1D:
        case 0x1E:
            // Stops the run: this command's parameters would otherwise be taken for text and
            // commands.
            return fail(start, "ESC " + byteName(c) +
                                   " is a command of another printer language's line mode, not "
                                   "of ESC/POS");
        default:
            // The length of an unknown command is not known either, so just its two bytes are
            // skipped and whatever follows is read as ordinary data.
            if (noting()) {
                note(start, "unknown command ESC " + byteName(c) + " skipped");
            }
            return true;
    }
}

bool Interpreter::groupSeparator(std::size_t start) {
    if (!need(1, start, "GS")) return false;
    const std::uint8_t c = at(0);
    ++pos_;
    const auto param = [&](const char* command) -> std::optional<std::uint8_t> {
        if (!need(1, start, command)) return std::nullopt;
        return s_[pos_++];
    };
    switch (c) {
        case '!': {
            const auto n = param("GS !");
            if (!n) return false;
            // The width is in bits 4 to 6 and the height in bits 0 to 2, each stored less one:
            // 0x11 is double both ways, 0x77 eight times. Eight is the scale for which the row
            // buffer in drawGlyph has room.
            modes_.style.widthScale = ((*n >> 4) & 7) + 1;
            modes_.style.heightScale = (*n & 7) + 1;
            return true;
        }
        case 'B': {
            const auto n = param("GS B");
            if (!n) return false;
            modes_.style.reverse = *n & 1;
            return true;
        }
        case 'L': {
            if (!need(2, start, "GS L")) return false;
            // Stored unchecked; areaLeft and areaWidth limit it whenever it is used.
            modes_.leftMargin = word(0);
            pos_ += 2;
            return true;
        }
        case 'W': {
            if (!need(2, start, "GS W")) return false;
            modes_.areaWidth = word(0);
            pos_ += 2;
            return true;
        }
        case 'V': {
            const auto m = param("GS V");
            if (!m) return false;
            // These forms carry one byte more. Its value is dropped, as blank rows before a cut
            // would be trimmed by endReceipt anyway, but it must be read or it would start the
            // next receipt as data.
            if (*m == 65 || *m == 66 || *m == 97 || *m == 98 || *m == 103 || *m == 104) {
                if (!param("GS V")) return false;  // the feed before the cut
            }
            return endReceipt(pos_, true);
        }
        case 'h': {
            const auto n = param("GS h");
            if (!n) return false;
            // A height of 0 is ignored, so a bar code always has bars to show.
            if (*n >= 1) modes_.barHeight = *n;
            return true;
        }
        case 'w': {
            const auto n = param("GS w");
            if (!n) return false;
            if (*n >= 1 && *n <= 6) modes_.moduleWidth = *n;
            return true;
        }
        case 'H': {
            const auto n = param("GS H");
            if (!n) return false;
            const int v = *n >= '0' ? *n - '0' : *n;
            if (v >= 0 && v <= 3) modes_.hriPosition = v;
            return true;
        }
        case 'f': {
            const auto n = param("GS f");
            if (!n) return false;
            modes_.hriFont = (*n == 1 || *n == '1') ? Font::kB : Font::kA;
            return true;
        }
        case 'k':
            return barCode(start);
        case 'v':
            if (!need(1, start, "GS v")) return false;
            if (at(0) != '0') {
                if (noting()) note(start, "unknown command GS v " + byteName(at(0)) + " skipped");
                return true;
            }
            ++pos_;
            return rasterImage(start);
        case '(': {
            if (!need(3, start, "GS (")) return false;
            const std::uint8_t function = at(0);
            const std::size_t length = static_cast<std::size_t>(word(1));
            pos_ += 3;
            // Checked once here for every function, so graphics and symbol2d can read up to
            // `length` bytes without asking again.
            if (!need(length, start,
                      function == 'L'   ? "GS ( L (graphics)"
                      : function == 'k' ? "GS ( k (two-dimensional code)"
                                        : "GS ( (extended command)")) {
                return false;
            }
            if (function == 'L') return graphics(start, length);
            if (function == 'k') return symbol2d(start, length);
            if (noting()) {
                note(start, "GS ( " + byteName(function) + " of " + std::to_string(length) +
                                " bytes (extended command) consumed");
            }
            pos_ += length;
            return true;
        }
        case '8': {
            if (!need(5, start, "GS 8")) return false;
            if (at(0) != 'L') {
                if (noting()) note(start, "unknown command GS 8 " + byteName(at(0)) + " skipped");
                return true;
            }
            // Four bytes, low byte first. Each is widened before its shift, because the top one
            // shifted by 24 would not fit an int.
            const std::uint64_t length = std::uint64_t{at(1)} | (std::uint64_t{at(2)} << 8) |
                                         (std::uint64_t{at(3)} << 16) |
                                         (std::uint64_t{at(4)} << 24);
            pos_ += 5;
            if (!need(static_cast<std::size_t>(length), start, "GS 8 L (graphics)")) return false;
            return graphics(start, static_cast<std::size_t>(length));
        }
        case '*': {
            // A downloaded bit image: x * 8 by y * 8 dots, printed by GS /.
            if (!need(2, start, "GS *")) return false;
            // x * 8 columns of y bytes each: x = 2 and y = 3 make 16 columns of 3 bytes, 48 in
            // all.
            const std::size_t bytes = std::size_t{at(0)} * at(1) * 8;
            pos_ += 2;
            return consume(start, bytes, "GS *", "downloaded bit image defined");
        }
        case '/': {
            const auto m = param("GS /");
            if (!m) return false;
            // Bit 0 doubles the width and bit 1 the height, so 3 (or '3') gives a box twice as
            // wide and twice as high.
            const int v = *m >= '0' ? *m - '0' : *m;
            return placeholder(start, "GS / (a downloaded bit image)", (v & 1) + 1,
                               ((v >> 1) & 1) + 1);
        }
        case 'a':
            return consume(start, 1, "GS a", "automatic status back");
        case 'r':
            return consume(start, 1, "GS r", "status request");
        case 'I':
            return consume(start, 1, "GS I", "printer ID request");
        case 'j':
            return consume(start, 1, "GS j", "automatic ink status back");
        case ':':
            return consume(start, 0, "GS :", "macro definition, its content printed as it comes");
        case '^':
            return consume(start, 3, "GS ^", "macro execution, not repeated");
        case 'g':
            return consume(start, 4, "GS g", "maintenance counter");
        case 'z':
            return consume(start, 3, "GS z", "online recovery wait");
        case 'c':
            return true;  // print the counter
        case 'C': {
            // The counter commands: GS C 0 n m, GS C 1 aL aH bL bH n r,
            // GS C 2 nL nH, GS C ; with five numbers each ended by ';'.
            if (!need(1, start, "GS C")) return false;
            const std::uint8_t sub = at(0);
            ++pos_;
            if (sub == '0') return consume(start, 2, "GS C 0", "counter print mode");
            if (sub == '1') return consume(start, 6, "GS C 1", "counter mode");
            if (sub == '2') return consume(start, 2, "GS C 2", "counter value");
            if (sub == ';') {
                int ends = 0;
                // Ends at the fifth ';' or 64 bytes from the start of the command, so a stream
                // without the semicolons does not lose the rest of its text here.
                while (ends < 5 && pos_ < s_.size() && pos_ - start < 64) {
                    if (s_[pos_++] == ';') ++ends;
                }
                return true;
            }
            return true;
        }
        case 'D': {
            // GS D 0 C/S 0 kc1 kc2 b c, then a Windows BMP file that carries
            // its own length: an image stored in the printer.
            if (!need(7, start, "GS D")) return false;
            pos_ += 7;
            if (s_.size() - pos_ >= 6 && at(0) == 'B' && at(1) == 'M') {
                // The size counts from the 'B', where pos_ still stands, so the header needs no
                // separate step before consume takes the whole file.
                const std::uint64_t size = std::uint64_t{at(2)} | (std::uint64_t{at(3)} << 8) |
                                           (std::uint64_t{at(4)} << 16) |
                                           (std::uint64_t{at(5)} << 24);
                if (!need(static_cast<std::size_t>(size), start, "GS D (stored image)")) {
                    return false;
                }
                return consume(start, static_cast<std::size_t>(size), "GS D",
                               "image stored in the printer");
            }
            return true;
        }
        case 'E':
        case 'T':
        case 'b':
            // One parameter, nothing to see: print speed, line start in page
            // mode, smoothing.
            if (!param("GS")) return false;
            return true;
        case 'P':
        case '$':
        case '\\':
            // Motion units and page mode positions.
            if (!need(2, start, "GS")) return false;
            pos_ += 2;
            return true;
        default:
            if (noting()) note(start, "unknown command GS " + byteName(c) + " skipped");
            return true;
    }
}

bool Interpreter::fileSeparator(std::size_t start) {
    if (!need(1, start, "FS")) return false;
    const std::uint8_t c = at(0);
    ++pos_;
    switch (c) {
        case '.':
            return consume(start, 0, "FS .", "two-byte character mode off");
        case '&':
            return consume(start, 0, "FS &", "two-byte character mode on, not applied");
        case '!':
        case '-':
        case 'C':
        case 'W':
            // Two-byte character modes: one parameter.
            return consume(start, 1, "FS", "two-byte character mode");
        case 'S':
        case '?':
            return consume(start, 2, "FS", "two-byte character setting");
        case '2':
            return consume(start, 2 + 72, "FS 2", "user-defined two-byte character");
        case 'p': {
            if (!need(2, start, "FS p")) return false;
            const int n = at(0);
            // The same bits as in GS /: bit 0 for double width, bit 1 for double height, as a
            // number or an ASCII digit.
            const int m = at(1) >= '0' ? at(1) - '0' : at(1);
            pos_ += 2;
            return placeholder(start,
                               "FS p " + std::to_string(n) + " (NV bit image " + std::to_string(n) +
                                   ", stored in the printer)",
                               (m & 1) + 1, ((m >> 1) & 1) + 1);
        }
        case 'q':
            return nvBitImages(start);
        case '(': {
            if (!need(3, start, "FS (")) return false;
            const std::uint8_t function = at(0);
            const std::size_t length = static_cast<std::size_t>(word(1));
            pos_ += 3;
            (void)function;
            return consume(start, length, "FS (", "extended command");
        }
        case 'g': {
            // FS g 1 m a1 a2 a3 a4 nL nH d...: writes the user NV memory;
            // FS g 2 m a1 a2 a3 a4 nL nH: reads it.
            if (!need(8, start, "FS g")) return false;
            const std::uint8_t sub = at(0);
            const std::size_t length = static_cast<std::size_t>(word(6));
            pos_ += 8;
            // Only the writing form is followed by data. For the reading form the length says how
            // much to send back, and skipping that many bytes would swallow text.
            return consume(start, sub == '1' ? length : 0, "FS g", "user NV memory");
        }
        default:
            if (noting()) note(start, "unknown command FS " + byteName(c) + " skipped");
            return true;
    }
}

// ESC D n1 ... nk NUL: tab stops at columns of the current character width;
// a column not beyond the one before ends the list there.
bool Interpreter::tabPositions() {
    const Style st = currentStyle();
    // Taken from the character size in force now and stored in dots, so a later change of font
    // does not move the stops. At 12 dots, columns 8, 16 and 24 give 96, 192 and 288.
    const int column = (cellOf(st.font).width + st.rightSpacing) * st.widthScale;
    // The old stops go even when no new ones follow: ESC D NUL leaves none, and HT then does
    // nothing.
    modes_.tabs.clear();
    int last = 0;
    while (pos_ < s_.size()) {
        const std::uint8_t n = s_[pos_];
        if (n == 0) {
            ++pos_;
            break;
        }
        // The byte that ends the list is not consumed, so run reads it as data. Because each
        // column must exceed the last, the list stays ascending, as tab needs.
        if (n <= last || modes_.tabs.size() >= kMaxTabs) break;
        modes_.tabs.push_back(n * column);
        last = n;
        ++pos_;
    }
    return true;
}

// ESC * m nL nH d1...dk: a bit image in the line buffer, in columns of 8
// dots (m 0, 1) or 24 dots (m 32, 33), single or double density across. On
// a 203 dpi head an 8-dot column prints each dot three dots tall, so that
// either kind of band is 24 dots high.
bool Interpreter::bitImage(std::size_t start) {
    if (!need(1, start, "ESC *")) return false;
    // Tested before the three parameter bytes are asked for, so that a short stream of this kind
    // gets the telling message rather than one about its end.
    if (at(0) == 'r') {
        return fail(start,
                    "ESC * r is a raster command of another printer language's line "
                    "mode, not of ESC/POS");
    }
    if (!need(3, start, "ESC *")) return false;
    const std::uint8_t m = at(0);
    const int columns = word(1);
    if (m != 0 && m != 1 && m != 32 && m != 33) {
        if (noting()) note(start, "ESC * with the unknown mode " + std::to_string(m) + " skipped");
        return true;
    }
    pos_ += 3;
    Element e;
    e.kind = Element::Kind::kColumns;
    // Mode 33 has 3 bytes a column and dots of 1 by 1. Mode 0 has 1 byte a column and dots 2 wide
    // and 3 high. Both come to 24 rows: 24 * 1 and 8 * 3.
    e.columnBytes = m >= 32 ? 3 : 1;
    e.dotHeight = m >= 32 ? 1 : 3;
    e.dotWidth = (m & 1) ? 1 : 2;
    const std::size_t bytes = static_cast<std::size_t>(columns) * e.columnBytes;
    if (!need(bytes, start, "ESC * (bit image)")) return false;
    e.data = s_.data() + pos_;
    // Moves past all the data before anything is cut to the line, or the columns that do not fit
    // would be printed as text.
    pos_ += bytes;
    // What does not fit on the line is not printed.
    if (line_.empty()) lineAlign_ = modes_.align;
    // lineX_ can be beyond the area when the area has been narrowed in mid-line, hence the floor
    // of 0.
    const int room = std::max(0, areaWidth() - lineX_);
    // From position 500 in an area of 576 there are 76 dots left, which hold 38 columns of a mode
    // with dots 2 wide.
    e.columns = std::min(columns, room / e.dotWidth);
    e.width = e.columns * e.dotWidth;
    e.height = 24;
    if (e.columns == 0) return true;
    // addElement is not used, since an image is cut at the edge and not wrapped. The bound on the
    // number of elements therefore needs its own check.
    if (line_.size() >= kMaxLineElements && !printLine(0, start)) return false;
    e.x = lineX_;
    lineX_ += e.width;
    line_.push_back(e);
    return true;
}

// GS v 0 m xL xH yL yH d1...dk: a raster image of x bytes by y rows, printed
// at once; m doubles it across (1), down (2) or both (3).
bool Interpreter::rasterImage(std::size_t start) {
    if (!need(5, start, "GS v 0")) return false;
    const int m = at(0) >= '0' ? at(0) - '0' : at(0);
    const std::size_t rowBytes = static_cast<std::size_t>(word(1));
    const std::size_t rows = static_cast<std::size_t>(word(3));
    pos_ += 5;
    // For x = 72 bytes and y = 200 rows this is 14,400 bytes, a picture of 576 by 200 dots.
    const std::size_t bytes = rowBytes * rows;
    // Comes before the check for the end of the stream, so a huge size is reported as such even
    // when the data is missing too.
    if (bytes > options_.limits.maxImageBytes) {
        return fail(start, "GS v 0 holds an image of " + std::to_string(rowBytes * 8) + " by " +
                               std::to_string(rows) + " dots, larger than " +
                               std::to_string(options_.limits.maxImageBytes) + " bytes");
    }
    if (!need(bytes, start, "GS v 0 (raster image)")) return false;
    const std::uint8_t* data = s_.data() + pos_;
    pos_ += bytes;
    const int scaleX = (m & 1) ? 2 : 1;
    const int scaleY = (m & 2) ? 2 : 1;
    const std::uint64_t height = std::uint64_t{rows} * static_cast<std::uint64_t>(scaleY);
    // An early check, before memory for the block is taken. place checks again, because printing
    // the waiting line may move the cursor further down.
    if (cursor_ + height > options_.limits.maxReceiptHeight) {
        return fail(start, "the receipt is longer than " +
                               std::to_string(options_.limits.maxReceiptHeight) + " rows");
    }
    // No wider than the print area: orBits clips the rest of each row, so the dots beyond it take
    // no memory.
    const std::uint64_t width =
        std::min<std::uint64_t>(std::uint64_t{rowBytes} * 8 * static_cast<std::uint64_t>(scaleX),
                                static_cast<std::uint64_t>(areaWidth()));
    Canvas block(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    for (std::size_t r = 0; r < rows; ++r) {
        for (int k = 0; k < scaleY; ++k) {
            // Each source row is drawn scaleY times, one below the other, while orBits widens it
            // by scaleX.
            block.orBits(static_cast<std::int64_t>(r) * scaleY + k, 0, data + r * rowBytes,
                         static_cast<std::uint32_t>(rowBytes * 8), scaleX);
        }
    }
    return printBlock(block, start);
}

// GS ( L / GS 8 L: `length` bytes from pos_, m fn and the function's own.
bool Interpreter::graphics(std::size_t start, std::size_t length) {
    // Fixed before pos_ moves. Each way out that lets the run go on sets pos_ to it, so the
    // command is left at its stated length whatever its content.
    const std::size_t end = pos_ + length;
    if (length < 2) {
        pos_ = end;
        return true;
    }
    const std::uint8_t fn = at(1);
    if (fn == 2 || fn == 50) {
        pos_ = end;
        return printGraphics(start);
    }
    if (fn == 69 || fn == 85) {
        // Graphics stored in the printer, by key code: kc1 kc2 x y.
        std::string what = fn == 69 ? "GS ( L (NV graphics" : "GS ( L (downloaded graphics";
        int scaleX = 1;
        int scaleY = 1;
        if (length >= 6) {
            what += " '" + byteName(at(2)) + byteName(at(3)) + "'";
            scaleX = at(4) == 2 ? 2 : 1;
            scaleY = at(5) == 2 ? 2 : 1;
        }
        what += ", stored in the printer)";
        pos_ = end;
        return placeholder(start, what, scaleX, scaleY);
    }
    if (fn == 112 || fn == 113) {
        // a bx by c xL xH yL yH d1...dk
        if (length < 10) {
            // Too short to hold the header of ten bytes that the reads below need.
            pos_ = end;
            return true;
        }
        const std::uint8_t tone = at(2);
        StoredGraphics g;
        g.scaleX = at(3) == 2 ? 2 : 1;
        g.scaleY = at(4) == 2 ? 2 : 1;
        const int colour = at(5);
        g.width = word(6);
        g.height = word(8);
        g.columns = fn == 113;
        // Rows or columns are padded to whole bytes: 100 by 50 dots take 13 * 50 = 650 bytes as a
        // raster and 100 * 7 = 700 in columns.
        const std::size_t bytes = g.columns
                                      ? std::size_t(g.width) * ((std::size_t(g.height) + 7) / 8)
                                      : ((std::size_t(g.width) + 7) / 8) * std::size_t(g.height);
        // Behind m, fn and the eight bytes of the header. It is computed while pos_ still stands
        // at m.
        g.data = s_.data() + pos_ + 10;
        pos_ = end;
        if (tone != 48) {
            if (noting()) note(start, "GS ( L: multi-tone graphics are not drawn");
            return true;
        }
        // The size must fit the data that came, since printGraphics reads by width and height
        // without looking at the length again. The subtraction cannot wrap, as length is at least
        // 10 here.
        if (colour < 49 || colour > 52 || bytes > length - 10 || g.width == 0 || g.height == 0) {
            if (noting())
                note(start, "GS ( L: graphics whose data does not match their size are not stored");
            return true;
        }
        if (bytes > options_.limits.maxImageBytes) {
            return fail(start, "GS ( L holds graphics of " + std::to_string(g.width) + " by " +
                                   std::to_string(g.height) + " dots, larger than " +
                                   std::to_string(options_.limits.maxImageBytes) + " bytes");
        }
        // Colours 49 to 52 have the slots 0 to 3. Storing a colour again replaces what was there,
        // while the other colours stay for the same print.
        modes_.graphics[static_cast<std::size_t>(colour - 49)] = g;
        return true;
    }
    if (noting()) {
        note(start, "GS ( L function " + std::to_string(fn) +
                        " (graphics memory, stored in the printer) consumed");
    }
    pos_ = end;
    return true;
}

// Prints the graphics stored by function 112/113, every colour in black.
bool Interpreter::printGraphics(std::size_t start) {
    // The block must hold the largest of the stored colours, after scaling, as they all share one
    // top left corner.
    int width = 0;
    int height = 0;
    for (const StoredGraphics& g : modes_.graphics) {
        if (!g.data) continue;
        width = std::max(width, g.width * g.scaleX);
        height = std::max(height, g.height * g.scaleY);
    }
    // Nothing stored: stored graphics have a width of at least 1, so 0 means that every slot is
    // empty.
    if (width == 0) return true;
    if (cursor_ + static_cast<std::uint64_t>(height) > options_.limits.maxReceiptHeight) {
        return fail(start, "the receipt is longer than " +
                               std::to_string(options_.limits.maxReceiptHeight) + " rows");
    }
    Canvas block(static_cast<std::uint32_t>(std::min(width, areaWidth())),
                 static_cast<std::uint32_t>(height));
    for (const StoredGraphics& g : modes_.graphics) {
        if (!g.data) continue;
        if (!g.columns) {
            const std::size_t rowBytes = (static_cast<std::size_t>(g.width) + 7) / 8;
            for (int r = 0; r < g.height; ++r) {
                for (int k = 0; k < g.scaleY; ++k) {
                    block.orBits(r * g.scaleY + k, 0,
                                 g.data + static_cast<std::size_t>(r) * rowBytes,
                                 static_cast<std::uint32_t>(g.width), g.scaleX);
                }
            }
        } else {
            const std::size_t columnBytes = (static_cast<std::size_t>(g.height) + 7) / 8;
            // Columns that begin beyond the block are left out early; the canvas would clip them
            // dot by dot otherwise.
            for (int x = 0; x < g.width && x * g.scaleX < static_cast<int>(block.width()); ++x) {
                const std::uint8_t* column = g.data + static_cast<std::size_t>(x) * columnBytes;
                for (int y = 0; y < g.height; ++y) {
                    if (column[y / 8] & (0x80 >> (y % 8))) {
                        block.fill(std::int64_t{x} * g.scaleX, std::int64_t{y} * g.scaleY,
                                   std::int64_t{x + 1} * g.scaleX, std::int64_t{y + 1} * g.scaleY);
                    }
                }
            }
        }
    }
    // Printing uses the graphics up, so a second print command without new data prints nothing.
    // The dots are already in the block by now.
    modes_.graphics = {};
    return printBlock(block, start);
}

// A framed box with its diagonals where an image the printer holds would
// print: the stream names it, but its dots never travel with the job.
bool Interpreter::placeholder(std::size_t start, const std::string& what, int scaleX, int scaleY) {
    if (noting()) note(start, what + ": printed as a placeholder box");
    // Narrowed to the print area, so that printBlock can still align it and its right edge shows.
    const int w = std::min(kPlaceholderWidth * scaleX, areaWidth());
    const int h = kPlaceholderHeight * scaleY;
    Canvas box(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    box.fill(0, 0, w, 2);
    box.fill(0, h - 2, w, h);
    box.fill(0, 0, 2, h);
    box.fill(w - 2, 0, w, h);
    for (int y = 0; y < h; ++y) {
        // The diagonal goes from the top left to the bottom right, and its mirror image is drawn
        // from the other side. In a box of 192 by 96, row 48 has x = 96: one stroke covers dots 96
        // and 97, the other 94 and 95.
        const int x = static_cast<int>(static_cast<std::int64_t>(y) * w / h);
        box.setRun(y, x, x + 2);
        box.setRun(y, w - 2 - x, w - x);
    }
    return printBlock(box, start);
}

// GS k m d1...dk NUL (m 0 to 6) or GS k m n d1...dn (m 65 to 79).
bool Interpreter::barCode(std::size_t start) {
    if (!need(1, start, "GS k")) return false;
    const std::uint8_t m = at(0);
    ++pos_;
    std::span<const std::uint8_t> data;
    if (m <= 6) {
        // The search for the NUL is bounded, so a stream that lacks it does not have everything
        // that follows taken for bar code data.
        const std::size_t limit = std::min<std::size_t>(s_.size() - pos_, 256);
        std::size_t n = 0;
        while (n < limit && s_[pos_ + n] != 0) ++n;
        // No NUL was found. With 256 bytes or fewer left the stream really ended and the run
        // fails; with more, the command is dropped and its data is read as ordinary stream bytes.
        if (n == limit) {
            if (s_.size() - pos_ <= 256) {
                return fail(start, "the stream ends inside GS k (bar code), which begins at byte " +
                                       std::to_string(start));
            }
            if (noting()) note(start, "GS k without the NUL that ends its data skipped");
            return true;
        }
        data = s_.subspan(pos_, n);
        // One more for the NUL. In both forms the data is passed over before it is judged, so a
        // code that cannot be drawn leaves no stray text.
        pos_ += n + 1;
    } else if (m >= 65 && m <= 79) {
        if (!need(1, start, "GS k")) return false;
        const std::size_t n = at(0);
        ++pos_;
        if (!need(n, start, "GS k (bar code)")) return false;
        data = s_.subspan(pos_, n);
        pos_ += n;
    } else {
        if (noting())
            note(start, "GS k with the unknown bar code type " + std::to_string(m) + " skipped");
        return true;
    }
    static constexpr Symbology kKinds[] = {
        Symbology::kUpcA,    Symbology::kUpcE,   Symbology::kEan13,
        Symbology::kEan8,    Symbology::kCode39, Symbology::kItf,
        Symbology::kCodabar, Symbology::kCode93, Symbology::kCode128};
    // Both forms share the table: 4 and 69 are the same kind, Code 39. The letter form goes on to
    // 8, which is type 73.
    const int index = m <= 6 ? m : m - 65;
    if (index > 8) {
        if (noting()) note(start, "GS k " + std::to_string(m) + " (a GS1 bar code) is not drawn");
        return true;
    }
    const Symbology kind = kKinds[index];
    std::string why;
    const auto symbol = encodeLinear(kind, data, &why);
    if (!symbol) {
        if (noting()) note(start, "GS k: " + why + "; nothing printed");
        return true;
    }
    const int module = modes_.moduleWidth;
    // 95 modules at 3 dots make 285 dots.
    const int barsWidth = static_cast<int>(symbol->modules.size()) * module;
    const FontCell cell = cellOf(modes_.hriFont);
    const int textWidth = static_cast<int>(symbol->text.size()) * cell.width;
    const bool above = modes_.hriPosition == 1 || modes_.hriPosition == 3;
    const bool below = modes_.hriPosition == 2 || modes_.hriPosition == 3;
    // A bar code cut off at the edge could not be scanned, so it is left out whole rather than
    // clipped as an image would be.
    if (barsWidth > areaWidth()) {
        if (noting()) {
            note(start, std::string("GS k: the ") + nameOf(kind) + " bar code is " +
                            std::to_string(barsWidth) +
                            " dots wide, wider than the print area; "
                            "nothing printed");
        }
        return true;
    }
    // The text may be wider than the bars and then widens the block. Bars of 285 dots under a text
    // of 13 characters at 12 dots (156) give a block of 285, with the text starting at 64.
    const int width = std::min(std::max(barsWidth, textWidth), areaWidth());
    const int top = above ? cell.height : 0;
    const int height = top + modes_.barHeight + (below ? cell.height : 0);
    Canvas block(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    const int left = (width - barsWidth) / 2;
    // Neighbouring dark modules are drawn as one rectangle: i is the first of the run and j the
    // one behind its last.
    for (std::size_t i = 0; i < symbol->modules.size();) {
        if (!symbol->modules[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < symbol->modules.size() && symbol->modules[j]) ++j;
        block.fill(left + static_cast<int>(i) * module, top, left + static_cast<int>(j) * module,
                   top + modes_.barHeight);
        i = j;
    }
    // Negative when the text is wider than the print area; the canvas then clips it on both sides.
    const int textLeft = (width - textWidth) / 2;
    if (above) drawText(block, textLeft, 0, symbol->text, modes_.hriFont);
    if (below) drawText(block, textLeft, top + modes_.barHeight, symbol->text, modes_.hriFont);
    return printBlock(block, start);
}

// GS ( k pL pH cn fn ...: `length` bytes from pos_.
bool Interpreter::symbol2d(std::size_t start, std::size_t length) {
    // The data has been checked by the caller. Functions that are not handled, or whose parameter
    // is missing or out of range, leave the settings as they were and move on to here.
    const std::size_t end = pos_ + length;
    if (length < 2) {
        pos_ = end;
        return true;
    }
    const std::uint8_t cn = at(0);
    const std::uint8_t fn = at(1);
    if (cn != 49) {
        // Noted for the print function alone, so the commands that set up and store such a symbol
        // do not each add a note.
        if (fn == 81 && noting()) {
            const char* names[] = {"PDF417",    "QR",    "MaxiCode",  "GS1 DataBar",
                                   "composite", "Aztec", "DataMatrix"};
            note(start, std::string("GS ( k: a ") +
                            (cn >= 48 && cn <= 54 ? names[cn - 48] : "two-dimensional") +
                            " symbol is not drawn");
        }
        pos_ = end;
        return true;
    }
    switch (fn) {
        case 65:  // the model: model 1 and micro QR are drawn as model 2
            if (length >= 3 && at(2) != 50 && noting()) {
                note(start, std::string("GS ( k: a QR code of ") +
                                (at(2) == 49 ? "model 1" : "another model") +
                                " is drawn as model 2");
            }
            break;
        case 67:
            if (length >= 3 && at(2) >= 1 && at(2) <= 16) modes_.qrModule = at(2);
            break;
        case 69:
            if (length >= 3 && at(2) >= 48 && at(2) <= 51) {
                // Relies on the enumerators of QrLevel having the values 0 to 3 in the order of
                // the command's parameters 48 to 51.
                modes_.qrLevel = static_cast<QrLevel>(at(2) - 48);
            }
            break;
        case 80:
            // Skips cn, fn and one parameter byte. The data is kept as a view, and the next store
            // replaces it whole.
            if (length >= 3) modes_.qrData = s_.subspan(pos_ + 3, length - 3);
            break;
        case 81:
            pos_ = end;
            return printQr(start);
        default:
            break;
    }
    pos_ = end;
    return true;
}

// Draws the stored data at the current level and module size. The cache is matched by address and
// length, not by content, which is enough because the data lies in a stream that does not change.
bool Interpreter::printQr(std::size_t start) {
    // The same stored data printed again is not encoded again: a stream of
    // print commands costs no more than its bytes.
    if (!qr_.made || qr_.data.data() != modes_.qrData.data() ||
        qr_.data.size() != modes_.qrData.size() || qr_.level != modes_.qrLevel) {
        // Failures are cached as well, with their reason, so data that cannot be encoded is tried
        // just once. The module size is no part of the key, as it only matters when drawing.
        qr_.made = true;
        qr_.data = modes_.qrData;
        qr_.level = modes_.qrLevel;
        qr_.why.clear();
        qr_.symbol = encodeQr(qr_.data, qr_.level, &qr_.why);
    }
    const std::optional<MatrixSymbol>& symbol = qr_.symbol;
    const std::string& why = qr_.why;
    if (!symbol) {
        if (noting()) note(start, "GS ( k: " + why + "; nothing printed");
        return true;
    }
    const int module = modes_.qrModule;
    // A symbol of 21 modules at 3 dots is 63 dots wide.
    const int side = symbol->size * module;
    if (side > areaWidth()) {
        if (noting()) {
            note(start, "GS ( k: the QR code is " + std::to_string(side) +
                            " dots wide, wider than the print area; nothing printed");
        }
        return true;
    }
    Canvas block(static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side));
    for (int y = 0; y < symbol->size; ++y) {
        // Each row is drawn as runs of dark modules, x at the first and j behind the last, which
        // takes far fewer fills than one for each module.
        for (int x = 0; x < symbol->size;) {
            if (!symbol->dark(x, y)) {
                ++x;
                continue;
            }
            int j = x;
            while (j < symbol->size && symbol->dark(j, y)) ++j;
            block.fill(std::int64_t{x} * module, std::int64_t{y} * module, std::int64_t{j} * module,
                       std::int64_t{y + 1} * module);
            x = j;
        }
    }
    return printBlock(block, start);
}

// ESC & y c1 c2 [x d1...d(y*x)]...: user-defined characters, one definition
// for each code from c1 to c2. Consumed (the printer's own glyphs print).
bool Interpreter::userCharacters(std::size_t start) {
    if (!need(3, start, "ESC &")) return false;
    const int y = at(0);
    const int first = at(1);
    const int last = at(2);
    pos_ += 3;
    // The limits come before the loop, so it is bounded at 95 definitions, for the codes 32 to
    // 126.
    if (y < 1 || y > 8 || first < 32 || last > 126 || first > last) {
        if (noting()) note(start, "ESC & with parameters out of range skipped");
        return true;
    }
    for (int c = first; c <= last; ++c) {
        if (!need(1, start, "ESC & (user-defined characters)")) return false;
        // Each character gives its own width, so the definitions must be walked one by one to find
        // the end. With y = 3 and a width of 12 a character has 36 bytes.
        const std::size_t bytes = std::size_t{at(0)} * static_cast<std::size_t>(y);
        ++pos_;
        if (!need(bytes, start, "ESC & (user-defined characters)")) return false;
        pos_ += bytes;
    }
    if (noting()) note(start, "ESC & (user-defined characters) consumed");
    return true;
}

// FS q n [xL xH yL yH d1...dk]1...n: NV bit images written into the printer.
bool Interpreter::nvBitImages(std::size_t start) {
    if (!need(1, start, "FS q")) return false;
    const int count = at(0);
    ++pos_;
    for (int i = 0; i < count; ++i) {
        if (!need(4, start, "FS q (NV bit images)")) return false;
        // x and y count units of 8 dots: 10 by 5 is a picture of 80 by 40 dots, 400 bytes.
        const std::size_t bytes = static_cast<std::size_t>(word(0)) * word(2) * 8;
        pos_ += 4;
        if (!need(bytes, start, "FS q (NV bit images)")) return false;
        pos_ += bytes;
    }
    if (noting()) note(start, "FS q (NV bit images written into the printer) consumed");
    return true;
}

}  // namespace

// The entry point: returns the receipts in stream order, or nothing with the reason in `error`.
// After a failure the receipts already finished are not returned.
std::optional<std::vector<Receipt>> renderEscPos(std::span<const std::uint8_t> stream,
                                                 const Options& options, RenderError* error) {
    RenderError ignored;
    // Callers may pass null when they do not want the reason; the code below can then write to
    // `error` without asking.
    if (!error) error = &ignored;
    *error = {};
    // Checked before the interpreter is built, since its constructor already lays out the paper
    // and the print area from this width.
    if (options.paperWidth < kMinPaperWidth || options.paperWidth > kMaxPaperWidth) {
        error->reason = "a paper width of " + std::to_string(options.paperWidth) +
                        " dots is not between " + std::to_string(kMinPaperWidth) + " and " +
                        std::to_string(kMaxPaperWidth);
        return std::nullopt;
    }
    // Vectors and strings grow throughout the run. Both exceptions that a failed growth can throw
    // become an ordinary error here, so the caller has one way of failing to handle.
    try {
        Interpreter interpreter(stream, options);
        if (!interpreter.run()) {
            *error = interpreter.error();
            return std::nullopt;
        }
        return interpreter.takeReceipts();
    } catch (const std::bad_alloc&) {
        error->reason = "out of memory while rendering the stream";
    } catch (const std::length_error&) {
        error->reason = "out of memory while rendering the stream";
    }
    return std::nullopt;
}

}  // namespace tallyra::escpos
