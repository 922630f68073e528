#include "ReceiptSpool.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Base64.h"
#include "Json.h"
#include "UniqueFd.h"

namespace tallyra {

namespace {

constexpr const char kTemporaryPrefix[] = ".tallyra-spool-";
constexpr int kNameAttempts = 100;

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Moves `from` to `to` in the directory `dirFd` unless `to` exists (then
// fails with EEXIST). renameat2 does it in one step; on a file system
// without RENAME_NOREPLACE a hard link does the same, then the temporary
// name goes.
bool renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return false;
    ::unlinkat(dirFd, from.c_str(), 0);
    return true;
}

}  // namespace

std::string receiptSpoolText(std::string_view queue, std::string_view receiptId,
                             std::span<const std::uint8_t> image) {
    // Base64 on one line, not in the MIME habit of CR LF every 64
    // characters: the content is a JSON string handed on as the upload's
    // "Content", not a mail body. One unbroken line is what the cloud stores,
    // every Base64 decoder reads it, and the daemon copies such a string into
    // its request as it stands instead of escaping each break.
    std::string content = base64::encodeUnbroken(image);

    json::Value receipt = json::Value::object();
    receipt["receipt_id"] = std::string(receiptId);
    receipt["content"] = std::move(content);
    json::Value file = json::Value::object();
    file[std::string(queue)] = std::move(receipt);
    // json::compact writes non-ASCII characters as UTF-8, which the daemon
    // refuses; ensure_ascii writes them as \u escapes. Callers check their
    // strings ASCII already, so this only guards the rule.
    return file.dump(-1, ' ', true);
}

std::string utcStamp(std::time_t now) {
    std::tm utc{};
    char stamp[32];
    if (!::gmtime_r(&now, &utc) || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc) == 0)
        return {};
    return stamp;
}

std::string randomHex16() {
    std::uint8_t bytes[8];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::optional<std::string> writeReceiptSpoolFile(
    const std::string& directory, const std::string& text,
    const std::function<std::optional<std::string>(int attempt)>& nameForAttempt,
    std::string* error) {
    const auto fail = [&](const char* what) {
        if (error) {
            *error = std::string("cannot ") + what + " in the spool directory " + directory + ": " +
                     std::strerror(errno);
        }
        return std::nullopt;
    };
    const UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int dirFd = directoryFd.get();
    if (dirFd < 0) {
        const int err = errno;
        if (error) {
            if (err == ENOENT) {
                *error = "the spool directory " + directory + " does not exist";
            } else if (err == ENOTDIR) {
                *error = "the spool directory " + directory + " is not a directory";
            } else {
                *error = "cannot open the spool directory " + directory + ": " + std::strerror(err);
            }
        }
        return std::nullopt;
    }
    std::string temporary = directory + kTemporaryPrefix + "XXXXXX";
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) return fail("create a temporary file");
    const int fd = file.get();
    const std::string temporaryName = temporary.substr(directory.size());
    struct Remover {
        int dirFd;
        const std::string& name;
        bool keep = false;
        ~Remover() {
            if (!keep) ::unlinkat(dirFd, name.c_str(), 0);
        }
    } remover{dirFd, temporaryName};

    // mkostemp makes the file 0600; receipts are not secret and the spool's
    // other readers expect the usual 0644.
    const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const int writeErr = errno;
    if (file.close() != 0 && written) return fail("write the receipt file");
    if (!written) {
        errno = writeErr;
        return fail("write the receipt file");
    }

    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto name = nameForAttempt(attempt);
        if (!name) return fail("make a name for the receipt file");
        if (renameNoReplace(dirFd, temporaryName, *name)) {
            remover.keep = true;
            // The new name itself must survive a crash as well.
            ::fsync(dirFd);
            return directory + *name;
        }
        if (errno != EEXIST) return fail("move the receipt file into place");
    }
    errno = EEXIST;
    return fail("find a free name for the receipt file");
}

}  // namespace tallyra
