// Base64: standard alphabet with "=" padding. The encoder breaks its text into
// lines of 64 characters joined by CR LF, with no line end after the last.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyra::base64 {

std::string encode(const std::vector<std::uint8_t>& bytes);

// The same text on one line, without the breaks.
std::string encodeUnbroken(std::span<const std::uint8_t> bytes);

// Skips every character outside the alphabet (line ends included) and stops
// at the first "=".
std::vector<std::uint8_t> decode(std::string_view text);

}  // namespace tallyra::base64
