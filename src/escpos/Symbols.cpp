#include "Symbols.h"

#include <qrencode.h>
#include <zint.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tallyra::escpos {

namespace {

struct ZintDelete {
    void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};
struct QrDelete {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A UPC-A number (11 digits, or 12 with its check digit) in the six digits
// of UPC-E, by the zero-suppression rules; nothing when it has no such form.
std::optional<std::string> upcEOfUpcA(std::string_view upcA) {
    if (upcA.size() == 12) upcA.remove_suffix(1);  // zint computes the check digit
    if (upcA.size() != 11 || (upcA[0] != '0' && upcA[0] != '1')) return std::nullopt;
    const std::string_view m = upcA.substr(1, 5);
    const std::string_view p = upcA.substr(6, 5);
    std::string e;
    if (m[2] <= '2' && m.substr(3) == "00" && p.substr(0, 2) == "00") {
        e = std::string(m.substr(0, 2)) + std::string(p.substr(2)) + m[2];
    } else if (m.substr(3) == "00" && p.substr(0, 3) == "000") {
        e = std::string(m.substr(0, 3)) + std::string(p.substr(3)) + "3";
    } else if (m[4] == '0' && p.substr(0, 4) == "0000") {
        e = std::string(m.substr(0, 4)) + p[4] + "4";
    } else if (p.substr(0, 4) == "0000" && p[4] >= '5') {
        e = std::string(m) + p[4];
    } else {
        return std::nullopt;
    }
    return std::string(1, upcA[0]) + e;
}

// CODE128 data as GS k takes it: "{A", "{B" or "{C" first, then characters
// of that code set, "{A"/"{B"/"{C" to change set, "{S" to shift one
// character, "{{" for a brace; in code set C each byte is a pair of digits
// (0 to 99). What the symbol must hold, as plain text for zint (which picks
// its own code sets).
std::optional<std::string> code128Text(std::span<const std::uint8_t> data, std::string* why) {
    if (data.size() < 2 || data[0] != '{' || (data[1] != 'A' && data[1] != 'B' && data[1] != 'C')) {
        *why = "CODE128 data does not begin with a code set ({A, {B or {C)";
        return std::nullopt;
    }
    std::string text;
    char set = static_cast<char>(data[1]);
    for (std::size_t i = 2; i < data.size(); ++i) {
        const std::uint8_t b = data[i];
        if (b == '{') {
            if (i + 1 >= data.size()) {
                *why = "CODE128 data ends inside a '{' code";
                return std::nullopt;
            }
            const std::uint8_t c = data[++i];
            if (c == 'A' || c == 'B' || c == 'C') {
                set = static_cast<char>(c);
            } else if (c == '{') {
                text += '{';
            } else if (c == 'S' || c == '1' || c == '2' || c == '3' || c == '4') {
                // A shift changes nothing zint needs; function characters
                // have no form in plain data and are left out.
            } else {
                *why = "CODE128 data holds the unknown code '{" +
                       std::string(1, static_cast<char>(c)) + "'";
                return std::nullopt;
            }
        } else if (set == 'C') {
            if (b > 99) {
                *why =
                    "CODE128 code set C holds the value " + std::to_string(b) + " (0 to 99 only)";
                return std::nullopt;
            }
            text += static_cast<char>('0' + b / 10);
            text += static_cast<char>('0' + b % 10);
        } else {
            if (b > 127) {
                *why = "CODE128 data holds the byte " + std::to_string(b) + " (beyond 7 bits)";
                return std::nullopt;
            }
            text += static_cast<char>(b);
        }
    }
    if (text.empty()) {
        *why = "CODE128 data holds no character";
        return std::nullopt;
    }
    return text;
}

}  // namespace

const char* nameOf(Symbology symbology) {
    switch (symbology) {
        case Symbology::kUpcA:
            return "UPC-A";
        case Symbology::kUpcE:
            return "UPC-E";
        case Symbology::kEan13:
            return "EAN-13";
        case Symbology::kEan8:
            return "EAN-8";
        case Symbology::kCode39:
            return "CODE39";
        case Symbology::kItf:
            return "ITF";
        case Symbology::kCodabar:
            return "CODABAR";
        case Symbology::kCode93:
            return "CODE93";
        case Symbology::kCode128:
            return "CODE128";
    }
    return "bar code";
}

std::optional<LinearSymbol> encodeLinear(Symbology symbology, std::span<const std::uint8_t> data,
                                         std::string* why) {
    std::string text(data.begin(), data.end());
    int kind = 0;
    const auto digits = [&](std::initializer_list<std::size_t> lengths) {
        if (allDigits(text) &&
            std::find(lengths.begin(), lengths.end(), text.size()) != lengths.end())
            return true;
        *why = std::string(nameOf(symbology)) + " data must be ";
        bool first = true;
        for (const std::size_t n : lengths) {
            *why += (first ? "" : " or ") + std::to_string(n);
            first = false;
        }
        *why += " digits";
        return false;
    };
    switch (symbology) {
        case Symbology::kUpcA:
            if (!digits({11, 12})) return std::nullopt;
            kind = text.size() == 12 ? BARCODE_UPCA_CHK : BARCODE_UPCA;
            break;
        case Symbology::kUpcE:
            if (!digits({6, 7, 8, 11, 12})) return std::nullopt;
            if (text.size() >= 11) {
                const auto e = upcEOfUpcA(text);
                if (!e) {
                    *why = "the UPC-A number " + text + " has no UPC-E form";
                    return std::nullopt;
                }
                text = *e;
            }
            kind = text.size() == 8 ? BARCODE_UPCE_CHK : BARCODE_UPCE;
            break;
        case Symbology::kEan13:
            if (!digits({12, 13})) return std::nullopt;
            kind = text.size() == 13 ? BARCODE_EANX_CHK : BARCODE_EANX;
            break;
        case Symbology::kEan8:
            if (!digits({7, 8})) return std::nullopt;
            kind = text.size() == 8 ? BARCODE_EANX_CHK : BARCODE_EANX;
            break;
        case Symbology::kCode39:
            // The start and stop characters may be given; zint adds its own.
            if (text.size() >= 2 && text.front() == '*' && text.back() == '*') {
                text = text.substr(1, text.size() - 2);
            }
            kind = BARCODE_CODE39;
            break;
        case Symbology::kItf:
            if (!allDigits(text) || text.size() % 2 != 0) {
                *why = "ITF data must be an even number of digits";
                return std::nullopt;
            }
            kind = BARCODE_C25INTER;
            break;
        case Symbology::kCodabar:
            std::transform(text.begin(), text.end(), text.begin(),
                           [](char c) { return c >= 'a' && c <= 'd' ? c - 'a' + 'A' : c; });
            kind = BARCODE_CODABAR;
            break;
        case Symbology::kCode93:
            kind = BARCODE_CODE93;
            break;
        case Symbology::kCode128: {
            auto plain = code128Text(data, why);
            if (!plain) return std::nullopt;
            text = std::move(*plain);
            kind = BARCODE_CODE128;
            break;
        }
    }
    if (text.empty()) {
        *why = std::string(nameOf(symbology)) + " data is empty";
        return std::nullopt;
    }
    std::unique_ptr<zint_symbol, ZintDelete> symbol(ZBarcode_Create());
    if (!symbol) {
        *why = "out of memory while drawing a bar code";
        return std::nullopt;
    }
    symbol->symbology = kind;
    symbol->input_mode = DATA_MODE;
    const int status =
        ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (status >= ZINT_ERROR || symbol->rows < 1 || symbol->width < 1) {
        *why = std::string(nameOf(symbology)) + ": " + symbol->errtxt;
        return std::nullopt;
    }
    LinearSymbol out;
    out.modules.resize(static_cast<std::size_t>(symbol->width));
    for (int x = 0; x < symbol->width; ++x) {
        out.modules[static_cast<std::size_t>(x)] = (symbol->encoded_data[0][x >> 3] >> (x & 7)) & 1;
    }
    out.text = reinterpret_cast<const char*>(symbol->text);
    return out;
}

std::optional<MatrixSymbol> encodeQr(std::span<const std::uint8_t> data, QrLevel level,
                                     std::string* why) {
    if (data.empty()) {
        *why = "the QR code holds no data";
        return std::nullopt;
    }
    const QRecLevel qrLevel = level == QrLevel::kL   ? QR_ECLEVEL_L
                              : level == QrLevel::kM ? QR_ECLEVEL_M
                              : level == QrLevel::kQ ? QR_ECLEVEL_Q
                                                     : QR_ECLEVEL_H;
    errno = 0;
    std::unique_ptr<QRcode, QrDelete> code(
        QRcode_encodeData(static_cast<int>(data.size()), data.data(), 0, qrLevel));
    if (!code) {
        *why = errno == ERANGE ? "the QR code's data of " + std::to_string(data.size()) +
                                     " bytes does not fit any version"
                               : std::string("the QR code cannot be made: ") + std::strerror(errno);
        return std::nullopt;
    }
    MatrixSymbol out;
    out.size = code->width;
    const std::size_t n =
        static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    out.modules.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.modules[i] = code->data[i] & 1;
    return out;
}

}  // namespace tallyra::escpos
