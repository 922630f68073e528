// tallyra-spool-receipt: hands one receipt image to the upload daemon. It
// writes a receipt spool file for a printer queue into this installation's
// spool directory and then posts the upload notification, so that ferryd runs
// a pass. Whatever produces receipts runs it once per receipt.
//
// The daemon lists the spool directory and takes every name ending ".json",
// so the file is written under a temporary name without that ending, flushed
// to disk and only then renamed into place, never over an existing file: the
// daemon reads either nothing or the whole receipt, and no other receipt is
// ever replaced.
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base64.h"
#include "Installation.h"
#include "Json.h"
#include "Notify.h"
#include "UniqueFd.h"

namespace {

constexpr const char kProgram[] = "tallyra-spool-receipt";

// Receipt images are a few kilobytes; anything past this is not a receipt,
// and its Base64 text would make an upload request no cloud accepts.
// Its receipt file must fit what the upload daemon reads: Base64 makes four
// characters of three bytes, and the queue name, the receipt ID and the JSON
// around them take the rest (a queue name would have to be hundreds of
// kilobytes to use up the margin).
constexpr std::size_t kMaxImageBytes = 12'000'000;
constexpr const char kMaxImageText[] = "12000000 bytes";
static_assert((kMaxImageBytes + 2) / 3 * 4 + std::size_t{512} * 1024 <=
                  tallyra::kMaxReceiptFileBytes,
              "the largest image must make a receipt file that the upload daemon reads");

// The receipt ID becomes the file name of the image at the cloud (NAME_MAX).
constexpr std::size_t kMaxReceiptIdBytes = 255;

constexpr const char kTemporaryPrefix[] = ".tallyra-spool-";
constexpr const char kReceiptSuffix[] = ".json";
// Attempts at a final name that is not taken yet; with 64 random bits per
// name a second attempt is already next to impossible.
constexpr int kNameAttempts = 100;

enum ExitStatus : int {
    kExitPosted = 0,
    kExitNotNotified = 1,
    kExitUsage = 2,
    kExitImage = 3,
    kExitSpool = 4,
};

void usage(std::FILE* out) {
    const auto paths = tallyra::InstallationPaths::installed();
    std::fprintf(out,
                 "Usage: tallyra-spool-receipt QUEUE IMAGE [--receipt-id ID]\n"
                 "       tallyra-spool-receipt --help\n"
                 "\n"
                 "Writes one receipt spool file for the printer queue QUEUE (its CUPS queue\n"
                 "name, printable ASCII) holding the image file IMAGE (at most %s), into the\n"
                 "spool directory\n"
                 "  %s\n"
                 "and posts the upload notification\n"
                 "  %s\n"
                 "so that the upload daemon runs a pass. Prints the path of the spool file on\n"
                 "standard output (with exit status 1 as well).\n"
                 "\n"
                 "  --receipt-id ID  the receipt's ID, the name of the image at the cloud:\n"
                 "                   letters, digits, '-', '_' and '.', not starting with '.',\n"
                 "                   at most %zu bytes. Default: a fresh\n"
                 "                   receipt-<UTC yyyymmddThhmmss>-<16 hex digits>.png\n"
                 "\n"
                 "Exit status:\n"
                 "  0  the receipt was written and the daemon notified\n"
                 "  1  the receipt was written, but the daemon could not be notified (it is not\n"
                 "     running, or the post failed); it stays in the spool for the next pass\n"
                 "  2  usage error (arguments, option, queue name or receipt ID)\n"
                 "  3  the image cannot be read (missing, not a regular file, unreadable,\n"
                 "     empty or larger than %s)\n"
                 "  4  the spool directory cannot be written (missing, not a directory, no\n"
                 "     permission, disk full)\n",
                 kMaxImageText, paths.spoolDirectory.c_str(), paths.notificationName.c_str(),
                 kMaxReceiptIdBytes, kMaxImageText);
}

// Outside text for a message: bytes outside printable ASCII are written as
// \xNN, so that a bad argument is shown exactly and cannot garble the terminal.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgram);
    return kExitUsage;
}

bool isPrintableAscii(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

// Why `id` is not a plain file name, empty when it is one.
std::string receiptIdProblem(std::string_view id) {
    if (id.empty()) return "it is empty";
    if (id.size() > kMaxReceiptIdBytes)
        return "it is longer than " + std::to_string(kMaxReceiptIdBytes) + " bytes";
    if (id.front() == '.') return "it starts with '.'";
    for (const char c : id) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) return "it holds '" + printable(std::string_view(&c, 1)) + "'";
    }
    return {};
}

bool randomHex(std::string& out) {
    std::uint8_t bytes[8];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.clear();
    for (const std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return true;
}

// "<prefix>-<UTC yyyymmddThhmmss>-<16 random hex digits><suffix>".
std::optional<std::string> freshName(const char* prefix, const char* suffix) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32];
    std::string hex;
    if (!::gmtime_r(&now, &utc) || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc) == 0 ||
        !randomHex(hex)) {
        return std::nullopt;
    }
    return std::string(prefix) + "-" + stamp + "-" + hex + suffix;
}

// Reads the image: a regular file of 1 to kMaxImageBytes bytes. On failure
// prints what is wrong and returns nothing.
std::optional<std::vector<std::uint8_t>> readImage(const std::string& path) {
    const std::string shown = printable(path);
    // O_NONBLOCK: a FIFO left at the path is refused below instead of
    // stalling the producer.
    const tallyra::UniqueFd image(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!image.valid()) {
        std::fprintf(stderr, "%s: cannot open image '%s': %s\n", kProgram, shown.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    const int fd = image.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "%s: cannot read image '%s': %s\n", kProgram, shown.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: image '%s' is a directory\n", kProgram, shown.c_str());
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: image '%s' is not a regular file\n", kProgram, shown.c_str());
        return std::nullopt;
    }
    const auto tooLarge = [&] {
        std::fprintf(stderr, "%s: image '%s' is larger than the limit of %s\n", kProgram,
                     shown.c_str(), kMaxImageText);
        return std::nullopt;
    };
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxImageBytes) return tooLarge();

    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: cannot read image '%s': %s\n", kProgram, shown.c_str(),
                         std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxImageBytes) return tooLarge();
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (bytes.empty()) {
        std::fprintf(stderr, "%s: image '%s' is empty\n", kProgram, shown.c_str());
        return std::nullopt;
    }
    return bytes;
}

// The spool file text: {QUEUE: {"receipt_id": ID, "content": BASE64}},
// compact, 7-bit ASCII.
std::string receiptText(const std::string& queue, const std::string& receiptId,
                        const std::vector<std::uint8_t>& image) {
    // The encoder breaks its text with CR LF every 64 characters, a MIME
    // habit. The content is a JSON string handed on as the upload's
    // "Content", not a mail body: one unbroken line is what the cloud stores,
    // every Base64 decoder reads it, and the daemon copies such a string into
    // its request as it stands instead of escaping each break.
    std::string content = tallyra::base64::encode(image);
    std::erase_if(content, [](char c) { return c == '\r' || c == '\n'; });

    tallyra::json::Value receipt = tallyra::json::Value::object();
    receipt["receipt_id"] = receiptId;
    receipt["content"] = std::move(content);
    tallyra::json::Value file = tallyra::json::Value::object();
    file[queue] = std::move(receipt);
    // json::compact writes non-ASCII characters as UTF-8, which the daemon
    // refuses; ensure_ascii writes them as \u escapes. Every string here is
    // checked ASCII already, so this only guards the rule.
    return file.dump(-1, ' ', true);
}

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

// Writes `text` as a new receipt file in `directory` (with trailing slash).
// Returns the final path, or nothing after printing what went wrong; no
// temporary file is left behind either way.
std::optional<std::string> writeSpoolFile(const std::string& directory, const std::string& text) {
    const auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s: cannot %s in the spool directory %s: %s\n", kProgram, what,
                     directory.c_str(), std::strerror(errno));
        return std::nullopt;
    };
    const tallyra::UniqueFd directoryFd(
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int dirFd = directoryFd.get();
    if (dirFd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            std::fprintf(stderr, "%s: the spool directory %s does not exist\n", kProgram,
                         directory.c_str());
        } else if (err == ENOTDIR) {
            std::fprintf(stderr, "%s: the spool directory %s is not a directory\n", kProgram,
                         directory.c_str());
        } else {
            std::fprintf(stderr, "%s: cannot open the spool directory %s: %s\n", kProgram,
                         directory.c_str(), std::strerror(err));
        }
        return std::nullopt;
    }
    std::string temporary = directory + kTemporaryPrefix + "XXXXXX";
    tallyra::UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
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
        const auto name = freshName("receipt", kReceiptSuffix);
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> operands;
    std::optional<std::string> receiptId;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            operands.emplace_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitPosted;
        } else if (arg == "--receipt-id") {
            if (i + 1 >= argc) return usageError("option '--receipt-id' needs a value");
            receiptId = argv[++i];
        } else if (arg.starts_with("--receipt-id=")) {
            receiptId = std::string(arg.substr(std::strlen("--receipt-id=")));
        } else {
            return usageError("unknown option '" + printable(arg) + "'");
        }
    }
    if (operands.size() != 2) {
        return usageError("expected a queue name and an image file, got " +
                          std::to_string(operands.size()) + " argument" +
                          (operands.size() == 1 ? "" : "s"));
    }
    const std::string& queue = operands[0];
    const std::string& imagePath = operands[1];
    if (queue.empty()) return usageError("the queue name is empty");
    if (!isPrintableAscii(queue)) {
        return usageError("queue name '" + printable(queue) +
                          "' is not printable ASCII (control characters and bytes beyond "
                          "7 bits are not allowed)");
    }
    if (receiptId) {
        if (const auto problem = receiptIdProblem(*receiptId); !problem.empty()) {
            return usageError("receipt ID '" + printable(*receiptId) +
                              "' is not a plain file name (letters, digits, '-', '_' and '.', "
                              "not starting with '.', at most " +
                              std::to_string(kMaxReceiptIdBytes) + " bytes): " + problem);
        }
    } else {
        receiptId = freshName("receipt", ".png");
        if (!receiptId) {
            std::fprintf(stderr, "%s: cannot make a receipt ID: %s\n", kProgram,
                         std::strerror(errno));
            return kExitSpool;
        }
    }

    const auto image = readImage(imagePath);
    if (!image) return kExitImage;

    const auto paths = tallyra::InstallationPaths::installed();
    const auto spoolPath =
        writeSpoolFile(paths.spoolDirectory, receiptText(queue, *receiptId, *image));
    if (!spoolPath) return kExitSpool;
    // The path goes out as soon as the file is in place, whether or not the
    // post succeeds: the receipt is spooled either way.
    std::printf("%s\n", spoolPath->c_str());
    std::fflush(stdout);

    const char* name = paths.notificationName.c_str();
    const std::string socketPath = tallyra::notifySocketPath(paths.notifyDirectory, name);
    const int status = tallyra::notify_post(paths.notifyDirectory, name);
    const int err = errno;
    switch (status) {
        case tallyra::kNotifyStatusOK:
            return kExitPosted;
        case tallyra::kNotifyStatusNoReceiver:
            std::fprintf(stderr,
                         "%s: nobody is registered for '%s' (no listener at socket %s: %s); "
                         "the upload daemon is not running, the receipt stays in the spool "
                         "for its next pass\n",
                         kProgram, name, socketPath.c_str(), std::strerror(err));
            return kExitNotNotified;
        default:
            std::fprintf(stderr,
                         "%s: cannot post '%s' to socket %s: %s; the receipt stays in the "
                         "spool for the daemon's next pass\n",
                         kProgram, name, socketPath.c_str(), std::strerror(err));
            return kExitNotNotified;
    }
}
