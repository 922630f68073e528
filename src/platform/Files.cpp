/*
 * Reads a whole regular file into memory under a byte limit, and creates a directory path level by
 * level. Both report failure through their return value and put the reason in an optional string,
 * which may be null.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "UniqueFd.h"

namespace tallyra {

namespace {

std::string fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Only exact multiples are shown in KiB: 65536 gives "64 KiB", 1536 stays "1536 bytes".
std::string sizeText(std::size_t bytes) {
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path) {
    return readRegularFile(path, std::numeric_limits<std::size_t>::max(), nullptr);
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<std::string> {
        if (why) *why = reason;
        return std::nullopt;
    };
    auto notRegular = [&](mode_t mode) {
        return fail("not a regular file (" + fileKind(mode) + ")");
    };
    // Look first, so that nothing but a regular file is ever opened; the
    // descriptor is checked again below in case the path changed meanwhile.
    struct stat before {};
    // A failing stat is not reported here: the open below meets the path again and supplies the
    // reason.
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
        return notRegular(before.st_mode);

    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the path since the
    // check, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) return fail(std::strerror(errno));
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > maxBytes) return fail("larger than " + sizeText(maxBytes));
    std::string content;
    content.reserve(size);
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
            return fail("larger than " + sizeText(maxBytes));
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    return content;
}

bool makeDirectories(const std::string& path, mode_t mode, std::string* error) {
    if (path.empty()) {
        if (error) *error = "no directory named (an empty path)";
        return false;
    }
    // For "/a/b" the rounds make "/a" and then "/a/b", the last one with slash at npos. The search
    // starts at 1 so that a leading slash does not yield an empty name.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string partial = path.substr(0, slash);
        if (::mkdir(partial.c_str(), mode) == 0) {
            ::chmod(partial.c_str(), mode);  // the umask may have taken bits away
        } else if (errno != EEXIST) {
            if (error) *error = "cannot create directory " + partial + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos) break;
    }
    // EEXIST also comes back when a plain file has the name, so only this check proves that the
    // path is a directory.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = path + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace tallyra
