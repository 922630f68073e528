// tallyra-spool-receipt: hands one receipt image to the upload daemon. It
// writes a receipt spool file for a printer queue into this installation's
// spool directory and then posts the upload notification, so that ferryd runs
// a pass. Whatever produces receipts runs it once per receipt.
//
// The file is written the way every receipt producer of the product writes
// one (ReceiptSpool): under a temporary name, flushed, then renamed into
// place without replacing another receipt.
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

#include "CommandLine.h"
#include "Installation.h"
#include "Notify.h"
#include "ReceiptSpool.h"
#include "UniqueFd.h"

namespace {

// Turns a queue name and an image file into one spool file and then wakes the daemon. The
// arguments are checked first, a fresh name is made and the image is read whole into memory, so a
// failure in any of these steps comes before the spool directory is touched. The fresh name serves
// the spool file and, when no ID was given, the receipt ID too. Once the file is in place its path
// is printed, and the post comes last, so that a failed post costs only the wake-up and not the
// receipt.
constexpr const char kProgram[] = "tallyra-spool-receipt";

constexpr std::size_t kMaxImageBytes = tallyra::kMaxReceiptImageBytes;
// The limit as text for the help and the messages. The assertion below stops the build when the
// shared limit changes and this text does not.
constexpr const char kMaxImageText[] = "12000000 bytes";
static_assert(kMaxImageBytes == 12'000'000, "kMaxImageText names the limit");
constexpr std::size_t kMaxReceiptIdBytes = tallyra::kMaxReceiptIdBytes;

// Statuses 0 and 1 both mean that the receipt is in the spool, while 2 to 4 are returned before a
// path has been printed. A caller that runs the tool again after status 1 spools the same image a
// second time under a new name.
enum ExitStatus : int {
    kExitPosted = 0,
    kExitNotNotified = 1,
    kExitUsage = 2,
    kExitImage = 3,
    kExitSpool = 4,
};

// The image limit is passed twice, for the description and for status 3. The ID limit is a
// std::size_t and therefore needs %zu.
void usage(std::FILE* out) {
    const auto paths = tallyra::InstallationPaths::installed();
    std::fprintf(out,
                 "Usage: tallyra-spool-receipt QUEUE IMAGE [--receipt-id ID]\n"
                 "       tallyra-spool-receipt --help | --version\n"
                 "\n"
                 "Writes one receipt spool file for the printer queue QUEUE (its CUPS queue\n"
                 "name, printable ASCII) holding the image file IMAGE (at most\n"
                 "%s), into the spool directory\n"
                 "  %s\n"
                 "and posts the upload notification\n"
                 "  %s\n"
                 "so that the upload daemon runs a pass. Prints the path of the spool file on\n"
                 "standard output (with exit status 1 as well).\n"
                 "\n"
                 "  --receipt-id ID  the receipt's ID, the name of the image at the cloud:\n"
                 "                   letters, digits, '-', '_' and '.', not starting with '.',\n"
                 "                   at most %zu bytes. Default: the spool file's own\n"
                 "                   name with .png for .json (receipt-<UTC\n"
                 "                   yyyymmddThhmmss>-<16 hex digits>), so that a receipt\n"
                 "                   at the cloud leads back to its file\n"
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
        // Where char is signed, a byte above 0x7F would be negative and the hex output would be
        // sign-extended. As an unsigned value, byte 0xE9 comes out as \xE9.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            // Room for the backslash, the x, two hex digits and the terminator; an unsigned char
            // never needs more than two digits.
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
    return tallyra::cli::usageError(kProgram, message, kExitUsage);
}

// Accepts the same range as printable, 0x20 to 0x7E, so a space is allowed. An empty text passes
// as well, which is why main tests for an empty queue name separately.
bool isPrintableAscii(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

// Why `id` is not a plain file name, empty when it is one.
std::string receiptIdProblem(std::string_view id) {
    // The checks run in order and the first that fails gives the reason. This one must precede the
    // look at the first character, since front() on an empty view is undefined.
    if (id.empty()) return "it is empty";
    if (id.size() > kMaxReceiptIdBytes)
        return "it is longer than " + std::to_string(kMaxReceiptIdBytes) + " bytes";
    // Rules out "." and ".." along with hidden names; dots further on, as in "a.png", are fine.
    if (id.front() == '.') return "it starts with '.'";
    for (const char c : id) {
        // Spelled out as ranges so that the locale has no say, as it would with isalnum. The slash
        // is not in the set, so an ID cannot name another directory. A UTF-8 é is refused at its
        // first byte and shown as \xC3.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) return "it holds '" + printable(std::string_view(&c, 1)) + "'";
    }
    return {};
}

// "<prefix>-<UTC yyyymmddThhmmss>-<16 random hex digits>": the one random
// name of a receipt, its spool file's and its default ID's alike.
std::optional<std::string> freshName(const char* prefix) {
    const std::string stamp = tallyra::utcStamp(std::time(nullptr));
    const std::string hex = tallyra::randomHex16();
    // Either helper signals failure with an empty string. Giving up here keeps a name without its
    // time or its random part from being used.
    if (stamp.empty() || hex.empty()) return std::nullopt;
    return std::string(prefix) + "-" + stamp + "-" + hex;
}

// Reads the image: a regular file of 1 to kMaxImageBytes bytes. On failure
// prints what is wrong and returns nothing.
std::optional<std::vector<std::uint8_t>> readImage(const std::string& path) {
    // For messages only; the file is opened by the path exactly as given.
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
    // Borrowed from image, which stays in scope for the whole function, so no return path below
    // closes it by hand.
    const int fd = image.get();
    struct stat st {};
    // Asks the open descriptor and not the path, so the type and size belong to the file that is
    // read even if the path is replaced in the meantime.
    if (::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "%s: cannot read image '%s': %s\n", kProgram, shown.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    // Opening a directory for reading succeeds on Linux, so it has to be caught here. It gets a
    // message of its own, ahead of the general test for regular files.
    if (S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: image '%s' is a directory\n", kProgram, shown.c_str());
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: image '%s' is not a regular file\n", kProgram, shown.c_str());
        return std::nullopt;
    }
    // Used for the early size check and again while reading, so both give the same message. The
    // nullopt it returns converts to the function's empty result.
    const auto tooLarge = [&] {
        std::fprintf(stderr, "%s: image '%s' is larger than the limit of %s\n", kProgram,
                     shown.c_str(), kMaxImageText);
        return std::nullopt;
    };
    // Refuses by the reported size before any memory is reserved. Exactly 12000000 bytes pass;
    // 12000001 do not.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxImageBytes) return tooLarge();

    std::vector<std::uint8_t> bytes;
    // Only saves reallocation, and is bounded by the check above. The loop below reads until end
    // of file, whatever size was reported.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        // May deliver less than a full chunk, so n and not the buffer size decides how much is
        // kept.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A signal that interrupts the read is no error of the file; the same read is tried
            // again.
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: cannot read image '%s': %s\n", kProgram, shown.c_str(),
                         std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxImageBytes) return tooLarge();
        // Appended only after the size check, so the buffer never exceeds the limit. With full
        // chunks, 183 of them make 11993088 bytes; a 184th would make 12058624 and is refused
        // before it is copied.
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // Tests what was read and not the reported size, so a file cut to nothing after fstat is
    // caught as well.
    if (bytes.empty()) {
        std::fprintf(stderr, "%s: image '%s' is empty\n", kProgram, shown.c_str());
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = tallyra::cli::helpOrVersion(argc, argv, kProgram, usage)) {
        return *answered;
    }
    std::vector<std::string> operands;
    std::optional<std::string> receiptId;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An empty argument counts as an operand, which keeps arg[0] within bounds and lets an
        // empty queue name get its own message below. A lone "-" is refused as an unknown option;
        // it does not stand for standard input.
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            operands.emplace_back(arg);
        } else if (arg == "--") {
            // Everything after it is an operand, which allows a queue name with a leading '-': "--
            // -lab a.png" gives the queue "-lab".
            optionsEnded = true;
        } else if (arg == "--receipt-id") {
            if (i + 1 >= argc) return usageError("option '--receipt-id' needs a value");
            // Takes the next argument as the value even if it starts with '-', and the increment
            // keeps the loop from seeing it again. When the option is repeated, the last value
            // wins.
            receiptId = argv[++i];
        } else if (arg.starts_with("--receipt-id=")) {
            // With nothing after the '=' the ID is present but empty, so it is refused below and
            // not replaced by the default.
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
    // Only an ID from the command line is checked; the default is built further down from
    // characters of the same set.
    if (receiptId) {
        if (const auto problem = receiptIdProblem(*receiptId); !problem.empty()) {
            return usageError("receipt ID '" + printable(*receiptId) +
                              "' is not a plain file name (letters, digits, '-', '_' and '.', "
                              "not starting with '.', at most " +
                              std::to_string(kMaxReceiptIdBytes) + " bytes): " + problem);
        }
    }
    // Made before the image is read, so the time in the name is that of the start of the run and
    // not of the write.
    const auto receiptName = freshName("receipt");
    if (!receiptName) {
        std::fprintf(stderr, "%s: cannot make a receipt name: %s\n", kProgram,
                     std::strerror(errno));
        return kExitSpool;
    }
    if (!receiptId) receiptId = *receiptName + ".png";

    // Read completely before the spool is touched, so status 3 leaves no spool file. The message
    // has been printed by readImage already.
    const auto image = readImage(imagePath);
    if (!image) return kExitImage;

    const auto paths = tallyra::InstallationPaths::installed();
    std::string error;
    const auto spoolPath = tallyra::writeReceiptSpoolFile(
        paths.spoolDirectory, tallyra::receiptSpoolText(queue, *receiptId, *image),
        // A name taken already (64 random bits make it all but impossible)
        // keeps the random part, numbered.
        [&receiptName](int attempt) {
            // Attempt 0 gives the fresh name with .json and attempt 1 the same name with -1.json.
            // A default receipt ID is part of the spool text by then and keeps the unnumbered
            // name.
            return std::optional<std::string>(attempt == 0 ? *receiptName + ".json"
                                                           : *receiptName + "-" +
                                                                 std::to_string(attempt) + ".json");
        },
        &error);
    if (!spoolPath) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return kExitSpool;
    }
    // The path goes out as soon as the file is in place, whether or not the
    // post succeeds: the receipt is spooled either way.
    std::printf("%s\n", spoolPath->c_str());
    // Standard output is fully buffered when it goes to a pipe or a file. The flush hands the path
    // to the caller before the post begins, and ahead of any message about it on stderr.
    std::fflush(stdout);

    // Points into paths, which lives until main returns, so it stays valid for the post and the
    // messages.
    const char* name = paths.notificationName.c_str();
    const std::string socketPath = tallyra::notifySocketPath(paths.notifyDirectory, name);
    const int status = tallyra::notify_post(paths.notifyDirectory, name);
    // Saved before the switch, as printing may change errno.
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
        // Covers an invalid notification name too. That gives 1 here and not the usage status,
        // because the name comes from the installation and the receipt is already written.
        default:
            std::fprintf(stderr,
                         "%s: cannot post '%s' to socket %s: %s; the receipt stays in the "
                         "spool for the daemon's next pass\n",
                         kProgram, name, socketPath.c_str(), std::strerror(err));
            return kExitNotNotified;
    }
}
