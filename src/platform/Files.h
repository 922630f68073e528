// Reading whole files that outside parties may have put in place: only a
// regular file is read, and the open never blocks (a FIFO or device left at
// the path is refused instead of stalling the reader).
#pragma once

#include <optional>
#include <string>

namespace tallyra {

std::optional<std::string> readRegularFile(const std::string& path);

}  // namespace tallyra
