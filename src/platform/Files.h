// Reading whole files that outside parties may have put in place: only a
// regular file is read, and the open never blocks (a FIFO or device left at
// the path is refused instead of stalling the reader).
#pragma once

#include <sys/types.h>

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

// Makes the directory `path` and its missing parents. Each directory made
// here gets `mode` whatever the umask (the mode is set again once it is
// made); directories that exist already are left as they are. False when a
// directory cannot be made or `path` is not a directory; then `error` (when
// given) says why, naming the path: "cannot create directory /a/b: Permission
// denied" or "/a/b is not a directory".
bool makeDirectories(const std::string& path, mode_t mode, std::string* error);

}  // namespace tallyra
