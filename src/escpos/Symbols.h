// Symbols: the bar codes (GS k) and QR codes (GS ( k) of an ESC/POS stream as
// modules, drawn by libzint and libqrencode from the data the stream gave,
// after the data has been checked and translated from ESC/POS's own rules
// (CODE128's code set prefixes, a CODE39 with its start and stop characters,
// UPC-E given in UPC-A form). The interpreter scales the modules to dots.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyra::escpos {

enum class Symbology { kUpcA, kUpcE, kEan13, kEan8, kCode39, kItf, kCodabar, kCode93, kCode128 };

// The name a note gives the symbology ("EAN-13").
const char* nameOf(Symbology symbology);

// One row of bars, left to right (true: a bar), and the text printed under or
// above it (with the check digit where the symbology has one).
struct LinearSymbol {
    std::vector<bool> modules;
    std::string text;
};

// The bar code of `data` as GS k gave it. Nothing, with `why` saying what is
// wrong, for data the symbology does not take (a printer prints nothing then).
std::optional<LinearSymbol> encodeLinear(Symbology symbology, std::span<const std::uint8_t> data,
                                         std::string* why);

enum class QrLevel { kL, kM, kQ, kH };

// A square of size by size modules, row by row (true: dark).
struct MatrixSymbol {
    int size = 0;
    std::vector<bool> modules;
    bool dark(int x, int y) const {
        return modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                       static_cast<std::size_t>(x)];
    }
};

// The QR code (model 2) of `data`, in the smallest version that holds it.
std::optional<MatrixSymbol> encodeQr(std::span<const std::uint8_t> data, QrLevel level,
                                     std::string* why);

}  // namespace tallyra::escpos
