/*
 * Converts bytes to Base64 text and back. encode breaks the one-line text of encodeUnbroken into
 * lines, so both share the same padding, and decode reads either form through a reverse table
 * built from the same alphabet at compile time.
 */
#include "Base64.h"

#include <array>

namespace tallyra::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 64;

// Maps a byte to its 6-bit value; -1 marks those outside the alphabet, since 0 is the value of
// 'A'.
constexpr std::array<int, 256> makeReverse() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kReverse = makeReverse();
}  // namespace

std::string encodeUnbroken(std::span<const std::uint8_t> bytes) {
    std::string plain;
    plain.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        plain += kAlphabet[(n >> 18) & 63];
        plain += kAlphabet[(n >> 12) & 63];
        plain += kAlphabet[(n >> 6) & 63];
        plain += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One left-over byte fills two characters: 0x4D becomes 0x4D0000, whose top sextets 19 and 16
    // give "TQ==".
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        plain += kAlphabet[(n >> 18) & 63];
        plain += kAlphabet[(n >> 12) & 63];
        plain += "==";
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        plain += kAlphabet[(n >> 18) & 63];
        plain += kAlphabet[(n >> 12) & 63];
        plain += kAlphabet[(n >> 6) & 63];
        plain += '=';
    }
    return plain;
}

std::string encode(const std::vector<std::uint8_t>& bytes) {
    const std::string plain = encodeUnbroken(bytes);
    std::string out;
    out.reserve(plain.size() + plain.size() / kLineLength * 2);
    for (std::size_t pos = 0; pos < plain.size(); pos += kLineLength) {
        // The break goes before each line but the first, so 48 bytes, exactly 64 characters, get
        // none.
        if (pos != 0) out += "\r\n";
        out.append(plain, pos, kLineLength);
    }
    return out;
}

std::vector<std::uint8_t> decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = kReverse[static_cast<unsigned char>(c)];
        if (v < 0) continue;
        // Old bits shift out of the top harmlessly, as at most the low 12 are needed. "TQ" gives
        // 19 * 64 + 16 = 1232 with 12 bits; shifted right by 4 that is 0x4D, and the 4 bits left
        // over are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace tallyra::base64
