// Percent-encoding of query text, both ways: how the setup application's
// cloud client escapes each key and value it sends, and how the cloud
// stand-in decodes them.
#pragma once

#include <string>
#include <string_view>

namespace tallyra {

// Letters, digits, - _ . ! ~ * ' ( ) and ; / ? : @ $ , pass; every other byte
// of the text becomes "%" and two uppercase hex digits. "&", "=" and "+" are
// escaped too: inside a value they would cut the pair, start a parameter of
// their own or arrive as a space.
std::string percentEscape(std::string_view text);

// Decodes each %XX (either case of hex digit) once. "+" stays a plus sign
// (percentEscape sends a typed "+" as %2B and no form encoding); a "%"
// without two hex digits after it stays as it is.
std::string percentDecode(std::string_view text);

}  // namespace tallyra
