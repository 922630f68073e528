// Reading whole files that outside parties may have put in place: only a
// regular file is read, and the open never blocks (a FIFO or device left at
// the path is refused instead of stalling the reader).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tallyra {

std::optional<std::string> readRegularFile(const std::string& path);

// The same with a size limit, for files whose reader must say why it got
// nothing: on failure `why` (when given) holds the reason, e.g. "No such
// file or directory", "not a regular file (a directory)" or "larger than
// 64 KiB". Anything at the path that is not a regular file is refused before
// it is opened, so a device is never opened at all.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* why);

}  // namespace tallyra
