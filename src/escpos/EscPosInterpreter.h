// EscPosInterpreter: the paper that a stream of ESC/POS commands prints, as
// one picture per receipt. Till programs that print raw send their receipts
// as such command bytes; the raw receipt capture hands a copy of the job to
// renderEscPos() and spools each picture as it spools those of rendered jobs
// (encodePng, ReceiptImage.h), and tallyra-render-escpos shows integrators
// the same pictures.
//
// The paper is a roll of a given width in dots (576 for 80 mm, 384 for 58 mm
// at 203 dpi) in standard mode: text in two bitmap fonts (A 12x24, B 9x17)
// through the code pages of ESC t, print modes, alignment, margins and line
// spacing, raster and bit images, bar codes and QR codes. A cut ends a
// receipt. Commands that print nothing (status requests, the cash drawer,
// sensors) are consumed, and each is told to the note callback, as are the
// commands that the renderer consumes without showing (an image stored in the
// printer, page mode); unknown commands are skipped by their parameter
// lengths where those are known, so that the text after them stays text.
//
// The stream is outside data that anyone who may print sent: nothing is
// allocated for a size in a header before the bytes it announces are there,
// every receipt and the whole stream are bounded (Limits), and the work is
// linear in the stream. A stream that is not ESC/POS (a PDF, PostScript, a
// PCL or PJL job, another printer language's line mode) gives no receipt and
// an error saying what it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ReceiptImage.h"

namespace tallyra::escpos {

// The paper widths in dots of 80 mm and 58 mm rolls at 203 dpi.
constexpr std::uint32_t kPaperWidth80mm = 576;
constexpr std::uint32_t kPaperWidth58mm = 384;
// The widths a caller may ask for: from a narrow roll to 112 mm at 406 dpi.
constexpr std::uint32_t kMinPaperWidth = 64;
constexpr std::uint32_t kMaxPaperWidth = 2048;

struct Limits {
    // Rows of one receipt: 8 m of paper at 203 dpi, as the page images take.
    std::uint32_t maxReceiptHeight = producer::kMaxReceiptHeight;
    // Pixel bytes of all receipts of one stream together.
    std::size_t maxPixelBytes = producer::kMaxReceiptPixelBytes;
    // Receipts of one stream.
    std::size_t maxReceipts = 10000;
    // The data of one image (raster, bit image, stored graphics).
    std::size_t maxImageBytes = std::size_t{16} << 20;
};

struct Options {
    std::uint32_t paperWidth = kPaperWidth80mm;
    Limits limits;
    // Told, at debug level, each command that was consumed without output or
    // shown only as a placeholder: the byte offset of the command and what
    // was done ("GS a 1 (automatic status back) consumed"). May be empty.
    std::function<void(std::size_t offset, std::string_view note)> note;
};

// One receipt: the paper from the end of the previous receipt (or the start
// of the stream) to a cut, or to the end of the stream, from its first row of
// ink to its last (the feeds before a cut and after one are trimmed). A cut
// with nothing printed since the one before makes no receipt.
struct Receipt {
    // 1-bit gray (0 = black), options.paperWidth wide.
    producer::ReceiptImage image;
    std::size_t begin = 0;  // byte offsets of the stream it was printed from
    std::size_t end = 0;
    bool cut = false;  // ended by a cut command (not by the end of the stream)
};

// Why a stream gives no receipts: the byte offset where the fault was found
// and a sentence without a full stop ("the stream ends inside GS v 0 (raster
// image), which begins at byte 12").
struct RenderError {
    std::size_t offset = 0;
    std::string reason;
};

// Renders `stream`, a whole print job. Every receipt that holds ink, in
// order; nothing, with `error` set, when the stream is not ESC/POS, breaks a
// limit, ends inside a command, or prints nothing at all.
std::optional<std::vector<Receipt>> renderEscPos(std::span<const std::uint8_t> stream,
                                                 const Options& options, RenderError* error);

}  // namespace tallyra::escpos
