#include "ReceiptImage.h"

#include <cups/raster.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "ReceiptSpool.h"

namespace tallyra::producer {

namespace {

// The page images of every page read, copies included. A compressed stream
// describes a row of repeated pixels in a few bytes, so the stream's own size
// bounds nothing; this bounds the work a hostile job can cause (half a
// second or so) and still takes eight copies of the largest image.
constexpr std::size_t kMaxDecodedBytes = std::size_t{512} << 20;
// A job of more pages than this, copies included, is not a receipt.
constexpr std::size_t kMaxPages = 65536;

// The three kinds of page and image, in the order in which one takes the
// others: an image with a gray page is gray, one with an RGB page is RGB.
enum class Kind { kBilevel, kGray, kRgb };

std::size_t rowBytesOf(Kind kind, std::uint32_t width) {
    switch (kind) {
        case Kind::kBilevel:
            return (std::size_t{width} + 7) / 8;
        case Kind::kGray:
            return width;
        case Kind::kRgb:
            return std::size_t{width} * 3;
    }
    return 0;
}

// A row of white as long as the longest row of any kind: a row is white when
// it compares equal to the start of this. In every kind as stored here white
// is all ones (bilevel pages keep their padding bits set).
constexpr std::size_t kLongestRow = std::size_t{3} * kMaxReceiptWidth;
const std::array<std::uint8_t, kLongestRow>& whiteRow() {
    static const auto row = [] {
        std::array<std::uint8_t, kLongestRow> bytes;
        bytes.fill(0xFF);
        return bytes;
    }();
    return row;
}

bool isWhite(const std::uint8_t* row, std::size_t bytes) {
    return std::memcmp(row, whiteRow().data(), bytes) == 0;
}

// What libcups reads the stream through: the job's descriptor behind a
// buffer of our own, with what the last read asked for and got, so that the
// end of the stream between two pages can be told from an end inside a page
// header, and with the bytes handed over last, so that a page header which
// libcups refuses (it says nothing of why, and keeps the header to itself)
// can still be read for the reason.
//
// A compressed stream (version 2, PWG, Apple) libcups reads through a buffer
// of its own, which it fills with as much as it is given; of a page header
// it takes what that buffer still holds and reads the rest straight from
// here whenever the rest is 16 bytes or more. Its buffer is therefore given
// at most a page header less 15 bytes at a time: then at most a header less
// 16 is left in it when a header is read, the rest always comes from here,
// and libcups' buffer is empty once it has the header. An uncompressed stream
// it reads straight from here anyway. Either way a header that it has read
// is the last bytes handed over.
struct RasterInput {
    int fd = -1;
    std::size_t delivered = 0;
    std::size_t lastRequest = 0;
    ssize_t lastResult = 0;
    int readErrno = 0;
    std::array<unsigned char, 4> first{};
    // What a page header takes, and whether libcups buffers what it reads:
    // known from the sync word on.
    std::size_t headerBytes = sizeof(cups_page_header2_t);
    bool compressed = false;
    // The largest read libcups asked for since this was last cleared.
    std::size_t largestRequest = 0;
    // buffer[begin, end) is read from the descriptor and not yet handed
    // over; before it come the last bytes handed over, at least a page
    // header's worth once that many have been. Made before libcups is
    // called (nothing may throw through it), and not cleared: only what is
    // read into it is ever read.
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Reads from the descriptor as read(2) does, waiting on one left
// non-blocking; -1 with the error noted.
ssize_t readDescriptor(RasterInput* input, unsigned char* into, std::size_t length) {
    for (;;) {
        const ssize_t n = ::read(input->fd, into, length);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor left non-blocking by whoever made it: wait as a
            // blocking one would.
            pollfd wait{input->fd, POLLIN, 0};
            if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
        }
        input->readErrno = errno;
        return -1;
    }
}

// What the buffer reads at a time; a read of at least this much, with
// nothing buffered, goes straight into libcups' memory (an uncompressed
// page's pixels, all at once).
constexpr std::size_t kInputChunk = std::size_t{64} << 10;
constexpr std::size_t kInputHistory = sizeof(cups_page_header2_t);
constexpr std::size_t kInputBytes = kInputHistory + kInputChunk;

// How far an uncompressed stream is read ahead of what libcups asks for: it
// asks for a header, then for the page's pixels, and a large page's pixels
// go straight to their place. A little ahead saves a read for each page of
// a few rows and passes little of a large page through the buffer. A
// compressed stream, which libcups reads a few bytes at a time, is read a
// buffer at a time.
constexpr std::size_t kUncompressedReadAhead = std::size_t{4} << 10;
// The least of a page header that libcups reads straight from us rather
// than through its buffer (see RasterInput).
constexpr std::size_t kCupsDirectRead = 16;

// Reads until `wanted` bytes are buffered, or to the end of the stream;
// false on a read error.
bool fillInput(RasterInput* input, std::size_t wanted) {
    while (input->end - input->begin < wanted) {
        if (input->end == kInputBytes) {
            // Keep the history and what is unread, at the front.
            const std::size_t keep = std::min(input->begin, kInputHistory);
            std::memmove(input->buffer.get(), input->buffer.get() + input->begin - keep,
                         keep + input->end - input->begin);
            input->end -= input->begin - keep;
            input->begin = keep;
        }
        const std::size_t room = kInputBytes - input->end;
        const std::size_t missing = wanted - (input->end - input->begin);
        const ssize_t n = readDescriptor(
            input, input->buffer.get() + input->end,
            input->compressed ? room : std::min(room, missing + kUncompressedReadAhead));
        if (n < 0) return false;
        if (n == 0) break;
        input->end += static_cast<std::size_t>(n);
    }
    return true;
}

// Notes `n` bytes read straight into libcups' memory at `out` (nothing was
// buffered) as the last handed over.
void rememberDirect(RasterInput* input, const unsigned char* out, std::size_t n) {
    const std::size_t take = std::min(n, kInputHistory);
    const std::size_t keep = std::min(input->begin, kInputHistory - take);
    std::memmove(input->buffer.get(), input->buffer.get() + input->begin - keep, keep);
    std::memcpy(input->buffer.get() + keep, out + n - take, take);
    input->begin = input->end = keep + take;
}

ssize_t readRasterInput(void* context, unsigned char* out, std::size_t length) {
    auto* input = static_cast<RasterInput*>(context);
    input->lastRequest = length;
    input->largestRequest = std::max(input->largestRequest, length);
    std::size_t wanted = length;
    if (input->compressed && wanted > input->headerBytes) {
        wanted = input->headerBytes - (kCupsDirectRead - 1);
    }
    ssize_t n;
    if (wanted >= kInputChunk && input->begin == input->end) {
        n = readDescriptor(input, out, wanted);
        if (n > 0) rememberDirect(input, out, static_cast<std::size_t>(n));
    } else if (wanted < kInputChunk && !fillInput(input, wanted)) {
        n = -1;
    } else {
        n = static_cast<ssize_t>(std::min(wanted, input->end - input->begin));
        std::memcpy(out, input->buffer.get() + input->begin, static_cast<std::size_t>(n));
        input->begin += static_cast<std::size_t>(n);
    }
    if (n > 0) {
        for (std::size_t i = 0;
             input->delivered + i < input->first.size() && i < static_cast<std::size_t>(n); ++i) {
            input->first[input->delivered + i] = out[i];
        }
        input->delivered += static_cast<std::size_t>(n);
    }
    input->lastResult = n;
    return n;
}

std::uint32_t syncWord(const std::array<unsigned char, 4>& first) {
    std::uint32_t sync;
    std::memcpy(&sync, first.data(), sizeof sync);
    return sync;
}

// What libcups asks for when it wants the next page header and holds none
// of it, by the stream's sync word: a stream ends cleanly only there. A
// version 1 header ends before cupsNumColors, an Apple one is 32 bytes.
std::size_t pageHeaderBytes(const std::array<unsigned char, 4>& first) {
    const std::uint32_t sync = syncWord(first);
    if (sync == CUPS_RASTER_SYNCv1 || sync == CUPS_RASTER_REVSYNCv1) {
        return offsetof(cups_page_header2_t, cupsNumColors);
    }
    if (sync == CUPS_RASTER_SYNCapple || sync == CUPS_RASTER_REVSYNCapple) return 32;
    return sizeof(cups_page_header2_t);
}

bool compressedStream(const std::array<unsigned char, 4>& first) {
    const std::uint32_t sync = syncWord(first);
    return sync == CUPS_RASTER_SYNCv2 || sync == CUPS_RASTER_REVSYNCv2 ||
           sync == CUPS_RASTER_SYNCapple || sync == CUPS_RASTER_REVSYNCapple;
}

struct PageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a page header that libcups has just read and refused gives, when
// the reading went as described at RasterInput: everything libcups asked for
// meanwhile was a piece of the header, and something was handed over.
std::optional<PageSize> refusedHeaderSize(const RasterInput& input, std::size_t deliveredBefore) {
    const std::size_t bytes = input.headerBytes;
    if (input.delivered == deliveredBefore || input.largestRequest > bytes || input.begin < bytes) {
        return std::nullopt;
    }
    const unsigned char* header = input.buffer.get() + input.begin - bytes;
    const std::uint32_t sync = syncWord(input.first);
    PageSize size;
    if (sync == CUPS_RASTER_SYNCapple || sync == CUPS_RASTER_REVSYNCapple) {
        // Big-endian whatever the machine: the width at 12, the height at 16.
        auto word = [header](std::size_t at) {
            return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
                   std::uint32_t{header[at + 2]} << 8 | std::uint32_t{header[at + 3]};
        };
        size.width = word(12);
        size.height = word(16);
        return size;
    }
    cups_page_header2_t fields;
    std::memset(&fields, 0, sizeof fields);
    std::memcpy(&fields, header, bytes);
    size.width = fields.cupsWidth;
    size.height = fields.cupsHeight;
    if (sync == CUPS_RASTER_REVSYNC || sync == CUPS_RASTER_REVSYNCv1 ||
        sync == CUPS_RASTER_REVSYNCv2) {
        size.width = __builtin_bswap32(size.width);
        size.height = __builtin_bswap32(size.height);
    }
    return size;
}

struct RasterCloser {
    void operator()(cups_raster_t* raster) const { cupsRasterClose(raster); }
};
using RasterStream = std::unique_ptr<cups_raster_t, RasterCloser>;

std::string pageName(std::size_t number) { return "page " + std::to_string(number); }

std::string noPixels(std::size_t number, std::uint32_t width, std::uint32_t height) {
    return pageName(number) + " has no pixels (" + std::to_string(width) + " by " +
           std::to_string(height) + ")";
}

std::string colourSpaceName(unsigned space) {
    static const char* const kNames[] = {"W",     "RGB",  "RGBA",    "K",      "CMY",    "YMC",
                                         "CMYK",  "YMCK", "KCMY",    "KCMYcm", "GMCK",   "GMCS",
                                         "WHITE", "GOLD", "SILVER",  "CIEXYZ", "CIELab", "RGBW",
                                         "SW",    "sRGB", "AdobeRGB"};
    if (space < std::size(kNames)) return kNames[space];
    if (space >= CUPS_CSPACE_ICC1 && space <= CUPS_CSPACE_ICCF) {
        return "ICC, " + std::to_string(space - CUPS_CSPACE_ICC1 + 1) + " colours";
    }
    if (space >= CUPS_CSPACE_DEVICE1 && space <= CUPS_CSPACE_DEVICEF) {
        return "DeviceN, " + std::to_string(space - CUPS_CSPACE_DEVICE1 + 1) + " colours";
    }
    return "";
}

// How one page lies in the stream, from its header once every size in it has
// been checked.
struct PageLayout {
    Kind kind = Kind::kGray;
    bool inverted = false;  // colour space K: 0 is white
    unsigned order = CUPS_ORDER_CHUNKED;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t bytesPerLine = 0;
    std::size_t streamBytes = 0;  // what the page's pixels take in the stream
    std::size_t storedBytes = 0;  // what they take as stored here
};

// The number in an enumerated header field as it came: the stream may hold
// any, and a value outside the enumeration must not be loaded as one.
template <class Field>
unsigned numberIn(const Field& field) {
    static_assert(sizeof(Field) == sizeof(unsigned));
    unsigned value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

std::optional<PageLayout> pageLayout(const cups_page_header2_t& header, std::size_t number,
                                     std::string* error) {
    const std::string page = pageName(number);
    PageLayout layout;
    unsigned colours = 1;
    const unsigned space = numberIn(header.cupsColorSpace);
    switch (space) {
        case CUPS_CSPACE_K:
            layout.inverted = true;
            [[fallthrough]];
        case CUPS_CSPACE_W:
        case CUPS_CSPACE_SW:
            layout.kind = header.cupsBitsPerColor == 1 ? Kind::kBilevel : Kind::kGray;
            break;
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            layout.kind = Kind::kRgb;
            colours = 3;
            break;
        default: {
            const std::string name = colourSpaceName(space);
            *error = page + " uses colour space " + std::to_string(space) +
                     (name.empty() ? "" : " (" + name + ")") +
                     ", which a receipt image does not take";
            return std::nullopt;
        }
    }
    const unsigned bits = header.cupsBitsPerColor;
    if (colours == 1 ? bits != 1 && bits != 8 : bits != 8) {
        *error = page + " has " + std::to_string(bits) +
                 " bits per colour, which a receipt image " +
                 (colours == 1 ? "does not take in gray (1 or 8)" : "does not take in RGB (8)");
        return std::nullopt;
    }
    if (header.cupsNumColors != colours) {
        *error = page + " gives " + std::to_string(header.cupsNumColors) +
                 " colours for colour space " + colourSpaceName(space);
        return std::nullopt;
    }
    layout.order = numberIn(header.cupsColorOrder);
    if (layout.order != CUPS_ORDER_CHUNKED && layout.order != CUPS_ORDER_BANDED &&
        layout.order != CUPS_ORDER_PLANAR) {
        *error = page + " uses colour order " + std::to_string(layout.order) +
                 ", which a receipt image does not take";
        return std::nullopt;
    }
    layout.width = header.cupsWidth;
    layout.height = header.cupsHeight;
    if (layout.width == 0 || layout.height == 0) {
        *error = noPixels(number, layout.width, layout.height);
        return std::nullopt;
    }
    if (layout.width > kMaxReceiptWidth) {
        *error = page + " is " + std::to_string(layout.width) +
                 " pixels wide; a receipt image is at most " + std::to_string(kMaxReceiptWidth);
        return std::nullopt;
    }
    if (layout.height > kMaxReceiptHeight) {
        *error = page + " is " + std::to_string(layout.height) +
                 " rows long; a receipt image is at most " + std::to_string(kMaxReceiptHeight);
        return std::nullopt;
    }
    // The sizes as CUPS defines them for each order: a chunked row holds
    // every colour of a pixel together, a banded row each colour's run in
    // turn, a planar page each colour's rows in turn.
    const std::size_t planeRow = (std::size_t{layout.width} * bits + 7) / 8;
    const unsigned bitsPerPixel = layout.order == CUPS_ORDER_CHUNKED ? bits * colours : bits;
    layout.bytesPerLine = layout.order == CUPS_ORDER_BANDED ? planeRow * colours
                          : layout.order == CUPS_ORDER_PLANAR
                              ? planeRow
                              : (std::size_t{layout.width} * bitsPerPixel + 7) / 8;
    if (header.cupsBitsPerPixel != bitsPerPixel || header.cupsBytesPerLine != layout.bytesPerLine) {
        *error = page + " has a header whose sizes disagree: " + std::to_string(layout.width) +
                 " pixels of " + std::to_string(header.cupsBitsPerPixel) + " bits in " +
                 std::to_string(header.cupsBytesPerLine) + " bytes a line";
        return std::nullopt;
    }
    layout.storedBytes = rowBytesOf(layout.kind, layout.width) * layout.height;
    layout.streamBytes = layout.storedBytes;  // the same bytes in another order
    if (layout.storedBytes > kMaxReceiptPixelBytes) {
        *error = page + " takes more than " + std::to_string(kMaxReceiptPixelBytes >> 20) +
                 " MiB of pixels";
        return std::nullopt;
    }
    return layout;
}

// One distinct page as read: copies of a page (and a page repeated for any
// reason) are kept once, so copies cost no memory and can be recognised by
// their index alone.
struct StoredPage {
    Kind kind = Kind::kGray;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t offset = 0;  // into the store
    // Of its bytes, made only once a second distinct page of its size comes.
    std::optional<std::uint64_t> hash;
    // The first row that is not white and the one after the last (both
    // height for a white page).
    std::uint32_t firstInk = 0;
    std::uint32_t endInk = 0;

    std::size_t rowBytes() const { return rowBytesOf(kind, width); }
    std::size_t bytes() const { return rowBytes() * height; }
    bool sameSize(const StoredPage& other) const {
        return kind == other.kind && width == other.width && height == other.height;
    }
};

// SipHash-1-3 (Aumasson and Bernstein), the words as the machine loads them.
std::uint64_t sipHash(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* bytes,
                      std::size_t size) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ull;
    auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    const std::size_t whole = size - size % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        v3 ^= word;
        round();
        v0 ^= word;
    }
    std::uint64_t last = std::uint64_t{size} << 56;
    for (std::size_t i = whole; i < size; ++i) last |= std::uint64_t{bytes[i]} << (8 * (i - whole));
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The hash that pages are looked up by: keyed afresh for each job, so that
// whoever sends the job cannot know which pages hash alike, and so cannot
// send many pages of one hash to bring back a comparison of each with each.
// Without random bytes (a system that has gathered none yet) the key comes
// from the clock; the pages found are the same either way, since bytes are
// compared wherever the hashes agree.
class PageHasher {
  public:
    PageHasher() {
        auto* bytes = reinterpret_cast<unsigned char*>(key_.data());
        std::size_t filled = 0;
        while (filled < sizeof key_) {
            const ssize_t n = ::getrandom(bytes + filled, sizeof key_ - filled, GRND_NONBLOCK);
            if (n > 0) {
                filled += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        if (filled < sizeof key_) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            key_[0] ^= static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull;
            key_[1] ^= static_cast<std::uint64_t>(now.tv_sec) ^
                       static_cast<std::uint64_t>(::getpid()) << 32;
        }
    }
    std::uint64_t operator()(const std::uint8_t* bytes, std::size_t size) const {
        return sipHash(key_[0], key_[1], bytes, size);
    }
    std::uint64_t operator()(std::uint64_t word) const {
        std::uint8_t bytes[sizeof word];
        std::memcpy(bytes, &word, sizeof word);
        return (*this)(bytes, sizeof bytes);
    }

  private:
    std::array<std::uint64_t, 2> key_{};
};

// A page's kind and size in one number (a width and a height take 24 bits
// each at most, far more than the limits).
std::uint64_t sizeKeyOf(const StoredPage& page) {
    return std::uint64_t{static_cast<unsigned>(page.kind)} << 48 | std::uint64_t{page.width} << 24 |
           page.height;
}

// Distinct pages by a hash: open addressing, a slot for each page at most
// half of a table of a power of two, looked through from the hash's own slot
// on. The hashes are keyed (PageHasher), so pages spread over the table
// whatever the job holds, and a lookup mostly touches one slot.
class PagesByHash {
  public:
    // The first page of `hash` for which `same(index)` holds.
    template <class Same>
    std::optional<std::uint32_t> find(std::uint64_t hash, const Same& same) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask; slots_[at].page != 0; at = (at + 1) & mask) {
            if (slots_[at].hash == hash && same(slots_[at].page - 1)) return slots_[at].page - 1;
        }
        return std::nullopt;
    }
    void insert(std::uint64_t hash, std::uint32_t index) {
        if (2 * (used_ + 1) > slots_.size()) {
            std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
            old.swap(slots_);
            used_ = 0;
            for (const Slot& slot : old) {
                if (slot.page != 0) place(slot);
            }
        }
        place(Slot{hash, index + 1});
    }

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t page = 0;  // the index + 1; 0 for an empty slot
    };
    void place(const Slot& slot) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = slot.hash & mask;
        while (slots_[at].page != 0) at = (at + 1) & mask;
        slots_[at] = slot;
        ++used_;
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// The pages read so far: the distinct ones back to back in one buffer, and
// for each page of the job the index of its distinct page. The distinct
// pages are found again through two tables: the first of each size by its
// size, and those of a size that more than one has, by their bytes.
struct PageStore {
    std::vector<std::uint8_t> bytes;
    std::vector<StoredPage> distinct;
    std::vector<std::uint32_t> sequence;
    std::size_t distinctRows = 0;
    PageHasher hasher;
    PagesByHash firstOfSize;
    PagesByHash byBytes;
};

// Turns a page's pixels, as they came, into the stored form in place or
// into `out`: chunked, 0 = black, bilevel padding bits set.
void storePixels(const PageLayout& layout, const std::uint8_t* in, std::uint8_t* out) {
    const std::size_t rowBytes = rowBytesOf(layout.kind, layout.width);
    if (layout.kind == Kind::kRgb && layout.order != CUPS_ORDER_CHUNKED) {
        const std::size_t width = layout.width;
        for (std::size_t y = 0; y < layout.height; ++y) {
            // Banded: the row's red run, its green run, its blue run.
            // Planar: all red rows, all green rows, all blue rows.
            const std::uint8_t* red;
            std::size_t planeStep;
            if (layout.order == CUPS_ORDER_BANDED) {
                red = in + y * rowBytes;
                planeStep = width;
            } else {
                red = in + y * width;
                planeStep = width * layout.height;
            }
            const std::uint8_t* green = red + planeStep;
            const std::uint8_t* blue = green + planeStep;
            std::uint8_t* row = out + y * rowBytes;
            for (std::size_t x = 0; x < width; ++x) {
                row[3 * x] = red[x];
                row[3 * x + 1] = green[x];
                row[3 * x + 2] = blue[x];
            }
        }
        return;
    }
    if (in != out) std::memcpy(out, in, layout.storedBytes);
    if (layout.inverted) {
        for (std::size_t i = 0; i < layout.storedBytes; ++i) out[i] = ~out[i];
    }
    if (layout.kind == Kind::kBilevel && layout.width % 8 != 0) {
        const std::uint8_t padding = 0xFF >> (layout.width % 8);
        for (std::size_t y = 0; y < layout.height; ++y) out[(y + 1) * rowBytes - 1] |= padding;
    }
}

void findInk(StoredPage& page, const std::uint8_t* pixels) {
    const std::size_t rowBytes = page.rowBytes();
    std::uint32_t first = 0;
    while (first < page.height && isWhite(pixels + first * rowBytes, rowBytes)) ++first;
    std::uint32_t end = page.height;
    while (end > first && isWhite(pixels + (end - 1) * rowBytes, rowBytes)) --end;
    page.firstInk = first;
    page.endInk = first == page.height ? page.height : end;
}

// Reads the pixels of one page (its header read and checked) into the store.
bool readPage(cups_raster_t* raster, const PageLayout& layout, std::size_t number, PageStore& store,
              std::vector<std::uint8_t>& scratch, std::string* error) {
    const std::size_t offset = store.bytes.size();
    const std::size_t needed = offset + layout.storedBytes;
    if (needed > store.bytes.capacity()) {
        // Grow by doubling as a vector would, but not past the limit that
        // the distinct pages together must keep anyway (a page that takes
        // the store past it is a copy, or refused below).
        store.bytes.reserve(
            std::max(needed, std::min(store.bytes.capacity() * 2, kMaxReceiptPixelBytes)));
    }
    store.bytes.resize(needed);
    std::uint8_t* stored = store.bytes.data() + offset;
    const bool direct = layout.kind != Kind::kRgb || layout.order == CUPS_ORDER_CHUNKED;
    std::uint8_t* in = stored;
    if (!direct) {
        scratch.resize(layout.streamBytes);
        in = scratch.data();
    }
    // One call for the whole page: libcups reads an uncompressed page in one
    // read and unpacks a compressed one row by row into place.
    const auto streamBytes = static_cast<unsigned>(layout.streamBytes);
    if (cupsRasterReadPixels(raster, in, streamBytes) != streamBytes) {
        store.bytes.resize(offset);
        *error = "the raster data ends inside " + pageName(number);
        return false;
    }
    storePixels(layout, in, stored);

    StoredPage page;
    page.kind = layout.kind;
    page.width = layout.width;
    page.height = layout.height;
    page.offset = offset;
    // A page is looked for among the earlier ones of its size by a hash of
    // its pixels, so that the work grows with the pages and no faster (a job
    // may hold as many one-row pages as a receipt has rows), and pages that
    // differ only far down (a common logo above different text) are not
    // compared byte for byte; bytes are compared where the hashes agree, so
    // that only a copy counts as one. While a size has one distinct page, a
    // page of that size is compared with it alone and nothing is hashed:
    // most jobs are one page, copies of one page, or pages of different
    // lengths.
    const std::uint64_t sizeKey = sizeKeyOf(page);
    const std::uint64_t sizeHash = store.hasher(sizeKey);
    const auto firstOfSize = store.firstOfSize.find(
        sizeHash, [&](std::uint32_t i) { return sizeKeyOf(store.distinct[i]) == sizeKey; });
    if (firstOfSize) {
        StoredPage& first = store.distinct[*firstOfSize];
        const auto sameBytes = [&](std::uint32_t i) {
            const StoredPage& other = store.distinct[i];
            return other.sameSize(page) &&
                   std::memcmp(store.bytes.data() + other.offset, stored, layout.storedBytes) == 0;
        };
        std::optional<std::uint32_t> copied;
        if (!first.hash) {
            if (sameBytes(*firstOfSize)) copied = firstOfSize;
        } else {
            page.hash = store.hasher(stored, layout.storedBytes);
            copied = store.byBytes.find(*page.hash, sameBytes);
        }
        if (copied) {
            store.bytes.resize(offset);
            store.sequence.push_back(*copied);
            return true;
        }
        if (!first.hash) {
            first.hash = store.hasher(store.bytes.data() + first.offset, first.bytes());
            store.byBytes.insert(*first.hash, *firstOfSize);
            page.hash = store.hasher(stored, layout.storedBytes);
        }
    }
    // Every distinct page appears at least once in the image, whatever the
    // copies turn out to be, so these refuse only what the image would.
    if (store.distinctRows + page.height > kMaxReceiptHeight) {
        store.bytes.resize(offset);
        *error =
            "the page images are more than " + std::to_string(kMaxReceiptHeight) + " rows long";
        return false;
    }
    if (needed > kMaxReceiptPixelBytes) {
        store.bytes.resize(offset);
        *error = "the page images take more than " + std::to_string(kMaxReceiptPixelBytes >> 20) +
                 " MiB of pixels";
        return false;
    }
    findInk(page, stored);
    const auto index = static_cast<std::uint32_t>(store.distinct.size());
    if (page.hash) {
        store.byBytes.insert(*page.hash, index);
    } else {
        store.firstOfSize.insert(sizeHash, index);
    }
    store.distinctRows += page.height;
    store.sequence.push_back(index);
    store.distinct.push_back(page);
    return true;
}

// Which pages make the receipt: one copy when the job holds `copies` copies
// of its pages, collated or not, else every page.
std::vector<std::uint32_t> oneCopy(const std::vector<std::uint32_t>& sequence, int copies) {
    const std::size_t count = sequence.size();
    if (copies <= 1 || count % static_cast<std::size_t>(copies) != 0) return sequence;
    const auto c = static_cast<std::size_t>(copies);
    const std::size_t pages = count / c;
    bool collated = true;
    for (std::size_t i = pages; collated && i < count; ++i) {
        collated = sequence[i] == sequence[i % pages];
    }
    if (collated) return {sequence.begin(), sequence.begin() + static_cast<std::ptrdiff_t>(pages)};
    bool uncollated = true;
    for (std::size_t i = 0; uncollated && i < count; ++i) {
        uncollated = sequence[i] == sequence[i - i % c];
    }
    if (!uncollated) return sequence;
    std::vector<std::uint32_t> kept;
    kept.reserve(pages);
    for (std::size_t i = 0; i < count; i += c) kept.push_back(sequence[i]);
    return kept;
}

// Bilevel bits to 8-bit gray, eight pixels a byte: 0 is black, 1 white.
const std::array<std::uint64_t, 256>& grayOfBits() {
    static const auto table = [] {
        std::array<std::uint64_t, 256> values{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            std::uint8_t pixels[8];
            for (unsigned bit = 0; bit < 8; ++bit) {
                pixels[bit] = (byte & (0x80u >> bit)) ? 0xFF : 0x00;
            }
            std::memcpy(&values[byte], pixels, 8);
        }
        return values;
    }();
    return table;
}

// One stored row into a row of the image's kind (at least as deep and as
// wide; the rest of the row is white already).
void widenRow(const std::uint8_t* in, Kind from, std::uint32_t width, std::uint8_t* out, Kind to) {
    if (from == to) {
        std::memcpy(out, in, rowBytesOf(from, width));
        return;
    }
    if (from == Kind::kBilevel && to == Kind::kGray) {
        const auto& table = grayOfBits();
        const std::uint32_t whole = width / 8;
        for (std::size_t i = 0; i < whole; ++i) std::memcpy(out + 8 * i, &table[in[i]], 8);
        for (std::uint32_t x = whole * 8; x < width; ++x) {
            out[x] = (in[x / 8] & (0x80u >> (x % 8))) ? 0xFF : 0x00;
        }
        return;
    }
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t value =
            from == Kind::kGray ? in[x] : ((in[x / 8] & (0x80u >> (x % 8))) ? 0xFF : 0x00);
        out[3 * x] = value;
        out[3 * x + 1] = value;
        out[3 * x + 2] = value;
    }
}

std::optional<ReceiptImage> assemble(PageStore& store, int copies, std::string* error) {
    const std::vector<std::uint32_t> kept = oneCopy(store.sequence, copies);
    auto page = [&](std::size_t i) -> const StoredPage& { return store.distinct[kept[i]]; };
    std::size_t first = 0;
    while (first < kept.size() && page(first).firstInk == page(first).height) ++first;
    if (first == kept.size()) {
        *error = "the page images are blank";
        return std::nullopt;
    }
    std::size_t last = kept.size() - 1;
    while (page(last).firstInk == page(last).height) --last;

    // The kind and width are those of the pages stacked, before the white
    // rows go: a white page trimmed away still widened the image.
    Kind kind = Kind::kBilevel;
    std::uint32_t width = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        kind = std::max(kind, page(i).kind);
        width = std::max(width, page(i).width);
    }
    std::uint64_t height = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const std::uint32_t top = i == first ? page(i).firstInk : 0;
        const std::uint32_t end = i == last ? page(i).endInk : page(i).height;
        height += end - top;
    }
    if (height > kMaxReceiptHeight) {
        *error = "the receipt image would be " + std::to_string(height) +
                 " rows long; it may be at most " + std::to_string(kMaxReceiptHeight);
        return std::nullopt;
    }
    const std::size_t rowBytes = rowBytesOf(kind, width);
    if (rowBytes * height > kMaxReceiptPixelBytes) {
        *error = "the receipt image would take more than " +
                 std::to_string(kMaxReceiptPixelBytes >> 20) + " MiB of pixels";
        return std::nullopt;
    }

    ReceiptImage image;
    image.width = width;
    image.height = static_cast<std::uint32_t>(height);
    image.channels = kind == Kind::kRgb ? 3 : 1;
    image.bitDepth = kind == Kind::kBilevel ? 1 : 8;

    // Most jobs: every page kept once, in its order, all of one kind and
    // width. The store is then the image already, rows and all.
    bool asStored = kept.size() == store.distinct.size();
    for (std::size_t i = 0; asStored && i < kept.size(); ++i) {
        asStored = kept[i] == i && page(i).kind == kind && page(i).width == width;
    }
    if (asStored) {
        const std::size_t begin = page(first).offset + page(first).firstInk * rowBytes;
        const std::size_t end = page(last).offset + page(last).endInk * rowBytes;
        image.pixels = std::move(store.bytes);
        image.pixels.resize(end);
        image.pixels.erase(image.pixels.begin(),
                           image.pixels.begin() + static_cast<std::ptrdiff_t>(begin));
        return image;
    }

    image.pixels.assign(rowBytes * height, 0xFF);
    std::uint8_t* out = image.pixels.data();
    for (std::size_t i = first; i <= last; ++i) {
        const StoredPage& p = page(i);
        const std::uint32_t top = i == first ? p.firstInk : 0;
        const std::uint32_t end = i == last ? p.endInk : p.height;
        const std::size_t pageRowBytes = p.rowBytes();
        const std::uint8_t* in = store.bytes.data() + p.offset + top * pageRowBytes;
        for (std::uint32_t y = top; y < end; ++y, in += pageRowBytes, out += rowBytes) {
            widenRow(in, p.kind, p.width, out, kind);
        }
    }
    return image;
}

std::optional<ReceiptImage> readRaster(int fd, int copies, std::string* error) {
    RasterInput input;
    input.fd = fd;
    input.buffer.reset(new unsigned char[kInputBytes]);
    RasterStream raster(cupsRasterOpenIO(readRasterInput, &input, CUPS_RASTER_READ));
    if (input.readErrno != 0) {
        *error = std::string("cannot read the page images: ") + std::strerror(input.readErrno);
        return std::nullopt;
    }
    if (!raster) {
        if (input.delivered == 0) {
            *error = "the job holds no page images";
        } else if (input.delivered < input.first.size()) {
            *error = "the job holds no CUPS raster data (only " + std::to_string(input.delivered) +
                     " bytes)";
        } else {
            static const char kHex[] = "0123456789abcdef";
            std::string start;
            for (const unsigned char byte : input.first) {
                if (!start.empty()) start += ' ';
                start += kHex[byte >> 4];
                start += kHex[byte & 15];
            }
            *error = "the job holds no CUPS raster data (it starts with the bytes " + start + ")";
        }
        return std::nullopt;
    }
    const std::size_t headerBytes = pageHeaderBytes(input.first);
    input.headerBytes = headerBytes;
    input.compressed = compressedStream(input.first);

    PageStore store;
    std::vector<std::uint8_t> scratch;
    std::size_t decoded = 0;
    for (std::size_t number = 1;; ++number) {
        cups_page_header2_t header;
        const std::size_t deliveredBefore = input.delivered;
        input.largestRequest = 0;
        if (!cupsRasterReadHeader2(raster.get(), &header)) {
            if (input.readErrno != 0) {
                *error =
                    std::string("cannot read the page images: ") + std::strerror(input.readErrno);
                return std::nullopt;
            }
            if (input.lastResult == 0 && input.lastRequest >= headerBytes) break;
            if (input.lastResult == 0) {
                *error = "the raster data ends inside the header of " + pageName(number);
                return std::nullopt;
            }
            // libcups refuses a header of no pixels as it refuses one that is
            // no header at all.
            const auto size = refusedHeaderSize(input, deliveredBefore);
            *error = size && (size->width == 0 || size->height == 0)
                         ? noPixels(number, size->width, size->height)
                         : "the header of " + pageName(number) + " is not a raster page header";
            return std::nullopt;
        }
        if (number > kMaxPages) {
            *error = "the job holds more than " + std::to_string(kMaxPages) + " page images";
            return std::nullopt;
        }
        const auto layout = pageLayout(header, number, error);
        if (!layout) return std::nullopt;
        decoded += layout->streamBytes;
        if (decoded > kMaxDecodedBytes) {
            *error = "the page images take more than " + std::to_string(kMaxDecodedBytes >> 20) +
                     " MiB of pixels, copies included";
            return std::nullopt;
        }
        if (!readPage(raster.get(), *layout, number, store, scratch, error)) {
            if (input.readErrno != 0) {
                *error =
                    std::string("cannot read the page images: ") + std::strerror(input.readErrno);
            }
            return std::nullopt;
        }
    }
    if (store.sequence.empty()) {
        *error = "the job holds no page images";
        return std::nullopt;
    }
    return assemble(store, copies, error);
}

}  // namespace

std::optional<ReceiptImage> readReceiptRaster(int fd, int copies, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    error->clear();
    try {
        return readRaster(fd, copies, error);
    } catch (const std::bad_alloc&) {
        *error = "out of memory while reading the page images";
    }
    return std::nullopt;
}

}  // namespace tallyra::producer
