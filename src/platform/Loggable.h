// Outside text (file names, printer IDs, request paths, arguments) made fit
// for one log line, so that it can neither forge nor split lines nor garble a
// terminal, and is still shown faithfully.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyra {

// At most this many bytes of the text are shown.
inline constexpr std::size_t kLoggableLimit = 1024;

// The text with every control character (C0, DEL, and C1 in its UTF-8 form)
// and every byte that is not part of valid UTF-8 written as \xNN (uppercase
// hex, one escape per byte), and a backslash written as \\, so that every
// escape can be told from the text. Printable UTF-8 passes as it is. Past
// kLoggableLimit bytes (never inside a character) the rest is left out and
// "... (N more bytes)" says how much.
std::string loggable(std::string_view text);

}  // namespace tallyra
