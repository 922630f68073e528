// tallyra-render-escpos: shows the paper that an ESC/POS stream prints, as
// the raw receipt capture sees it. Integrators run it on what their till
// program sends to the printer: it renders the stream with the capture's own
// interpreter (EscPosInterpreter) and writes the receipts as PNG, the way a
// receipt spool file carries them (encodePng), all of them one under the
// other on standard output or one file each into a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "EscPosInterpreter.h"
#include "Files.h"
#include "Loggable.h"
#include "ReceiptImage.h"
#include "UniqueFd.h"

namespace {

namespace escpos = tallyra::escpos;

constexpr const char kProgram[] = "tallyra-render-escpos";

// The exit statuses of sysexits.h.
enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = tallyra::cli::kExitUsage,
    kExitDataError = 65,
    kExitNoInput = 66,
    kExitCannotCreate = 73,
};

// A print job larger than this is no receipt.
constexpr std::size_t kMaxStreamBytes = std::size_t{64} << 20;
// The wording of kMaxStreamBytes for messages. kHelp spells the limit out once more, so a new
// limit has to be changed in all three places.
constexpr const char kMaxStreamText[] = "64 MiB";

// Between two receipts on standard output: white, a dashed line where the
// paper was cut, white.
constexpr std::uint32_t kCutGap = 24;

// The width range and the exit statuses stand here as plain text, while main checks against
// kMinPaperWidth and kMaxPaperWidth and returns ExitStatus values; changing those does not change
// this text.
const char kHelp[] =
    "Usage: tallyra-render-escpos [--width DOTS] [--split DIR] [--notes] [FILE]\n"
    "       tallyra-render-escpos --help | --version\n"
    "\n"
    "Renders the ESC/POS print job in FILE (standard input when FILE is missing\n"
    "or \"-\") as the paper it prints, with the interpreter that captures raw\n"
    "receipts, and writes it as PNG: every receipt of the job, one under the\n"
    "other with a dashed line where the paper is cut, to standard output. A cut\n"
    "command ends a receipt; blank paper at the end of each is left out.\n"
    "\n"
    "  --width DOTS  the paper's width in dots: 576 for 80 mm (the default), 384\n"
    "                for 58 mm, at 203 dpi; from 64 to 2048\n"
    "  --split DIR   one PNG per receipt into the directory DIR (made when\n"
    "                missing), named receipt-001.png, receipt-002.png, ... in the\n"
    "                order of the job (more digits past 999), replacing files of\n"
    "                those names; prints each file's path\n"
    "  --notes       tells on standard error each command that printed nothing\n"
    "                or a placeholder (status requests, the cash drawer, images\n"
    "                stored in the printer), with its byte offset\n"
    "\n"
    "Exit status:\n"
    "  0   the receipts were written\n"
    "  64  usage error (also when standard output is a terminal)\n"
    "  65  the job is not ESC/POS, breaks a limit, ends inside a command or\n"
    "      prints nothing: the message names the byte offset and the reason\n"
    "  66  FILE cannot be read (missing, a directory, larger than 64 MiB)\n"
    "  73  the PNG cannot be written\n";

int usageError(const std::string& message) { return tallyra::cli::usageError(kProgram, message); }

// The whole stream, or nothing after saying why.
std::optional<std::vector<std::uint8_t>> readStream(const std::string& path) {
    // main passes an empty path when no FILE was given, so empty and "-" both mean standard input.
    const bool standardInput = path.empty() || path == "-";
    const std::string shown = standardInput ? "standard input" : tallyra::loggable(path);
    // Declared outside the branch below so that an opened file stays open through the read loop.
    // Standard input is only used by number and never handed to this owner.
    tallyra::UniqueFd opened;
    int fd = STDIN_FILENO;
    if (!standardInput) {
        opened = tallyra::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!opened.valid()) {
            std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, shown.c_str(),
                         std::strerror(errno));
            return std::nullopt;
        }
        fd = opened.get();
    }
    struct stat st {};
    // Opening a directory read-only succeeds, and only the later read would fail, so it is caught
    // here with a plainer message. A failing fstat is not fatal: the read loop then finds out
    // whether the input is usable.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: %s is a directory\n", kProgram, shown.c_str());
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, shown.c_str(),
                         std::strerror(errno));
            return std::nullopt;
        }
        // Zero is the end of the input. An empty input therefore returns an empty vector, not
        // nullopt, and it is left to the interpreter to judge it.
        if (n == 0) break;
        // Checked before the chunk is appended, so the buffer never grows past the limit; a stream
        // of exactly 67108864 bytes still passes. Counting while reading also covers pipes, whose
        // size is not known beforehand.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxStreamBytes) {
            std::fprintf(stderr, "%s: %s is larger than %s, which no receipt job is\n", kProgram,
                         shown.c_str(), kMaxStreamText);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
}

// The receipts one under the other, the cuts between them marked.
tallyra::producer::ReceiptImage stacked(const std::vector<escpos::Receipt>& receipts) {
    // Needs at least one receipt, since front() of an empty vector is undefined. The copy keeps
    // the first receipt's width, and the others are appended as raw rows, so all must have that
    // same width; main renders them with a single paperWidth.
    tallyra::producer::ReceiptImage image = receipts.front().image;
    // One bit per dot, each row padded to a whole byte: 576 dots take 72 bytes, 580 dots take 73.
    const std::size_t rowBytes = (std::size_t{image.width} + 7) / 8;
    for (std::size_t i = 1; i < receipts.size(); ++i) {
        // Set bits are white, so the block starts as 49 blank rows: 24 white, the dashed one, 24
        // white. At 576 dots that is 3528 bytes.
        std::vector<std::uint8_t> cut(rowBytes * (2 * kCutGap + 1), 0xFF);
        std::uint8_t* dashes = cut.data() + rowBytes * kCutGap;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Eight black dots, then eight white. The leftmost dot is the highest bit of its byte,
            // so x = 18 clears 0x20 in byte 2, while dots 8 to 15 leave byte 1 at 0xFF.
            if (x % 16 < 8) dashes[x / 8] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
        }
        image.pixels.insert(image.pixels.end(), cut.begin(), cut.end());
        const auto& next = receipts[i].image.pixels;
        image.pixels.insert(image.pixels.end(), next.begin(), next.end());
        // Must count exactly the rows appended above, or height and pixels disagree when the image
        // is encoded: receipts of 300 and 200 rows give 300 + 49 + 200 = 549.
        image.height += 2 * kCutGap + 1 + receipts[i].image.height;
    }
    return image;
}

// One write may take only part of the data, as on a pipe, so this goes on from where the last one
// stopped. Callers read errno right after a false result to say why.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The PNG into DIR/NAME: written under a temporary name, then renamed.
bool writePngFile(const std::string& directory, const std::string& name,
                  const std::vector<std::uint8_t>& png) {
    const std::string path = directory + "/" + name;
    // Placed in the target directory itself because rename cannot move a file across file systems.
    // mkostemp replaces the X's in place, which is why the string is not const and the later steps
    // can use it as the real name.
    std::string temporary = directory + "/.tallyra-render-XXXXXX";
    const tallyra::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        std::fprintf(stderr, "%s: cannot write into %s: %s\n", kProgram,
                     tallyra::loggable(directory).c_str(), std::strerror(errno));
        return false;
    }
    // mkostemp creates the file readable by its owner only; fchmod opens it for reading by others,
    // whatever the umask.
    const bool written = writeAll(fd.get(), png) && ::fchmod(fd.get(), 0644) == 0;
    // Saved at once because the calls made for the message may overwrite errno. It is used when
    // writing or fchmod failed; after a failed rename the current errno counts.
    const int err = errno;
    // The rename runs only after a complete write and replaces an older file of that name in one
    // step, so a reader of the final name sees the old PNG or the whole new one. On failure the
    // temporary file is removed.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, tallyra::loggable(path).c_str(),
                     std::strerror(written ? errno : err));
        ::unlink(temporary.c_str());
        return false;
    }
    // Printed only after the rename, so each path listed names a finished file.
    std::printf("%s\n", path.c_str());
    return true;
}

// Reports a failed encoding itself, so callers only have to choose the exit status.
std::optional<std::vector<std::uint8_t>> pngOf(const tallyra::producer::ReceiptImage& image) {
    std::string error;
    auto png = tallyra::producer::encodePng(image, &error);
    if (!png) std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return png;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = tallyra::cli::helpOrVersion(argc, argv, kProgram, kHelp)) {
        return *answered;
    }
    escpos::Options options;
    std::optional<std::string> splitDirectory;
    std::optional<std::string> file;
    bool notes = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string_view> value;
        std::string_view option = arg;
        // Splits at the first '=' only: "--width=384" gives "--width" and "384", and "--split=a=b"
        // gives the directory "a=b".
        if (!optionsEnded && arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
            option = arg.substr(0, arg.find('='));
            value = arg.substr(arg.find('=') + 1);
        }
        // An attached value wins; otherwise this takes the next argument and moves i past it, so
        // it may be called only once per option. The next argument is taken whatever it looks
        // like: "--split --notes" names a directory "--notes".
        const auto valueOf = [&]() -> std::optional<std::string_view> {
            if (value) return value;
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        // The empty test has to come before arg[0], which an empty view does not have. After "--"
        // everything lands here, even a second "--" or a name starting with a dash.
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            if (file) return usageError("more than one FILE given");
            file = std::string(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (option == "--width") {
            const auto text = valueOf();
            if (!text) return usageError("option '--width' needs a value");
            const std::string digits(*text);
            char* end = nullptr;
            errno = 0;
            const unsigned long width = std::strtoul(digits.c_str(), &end, 10);
            // strtoul alone is too lenient: it stops quietly at the x of "384x", reports overflow
            // only through errno, and wraps negative numbers around, so that with 64-bit longs
            // "-18446744073709551040" would come out as 576.
            if (digits.empty() || *end != '\0' || errno != 0 || digits[0] == '-' ||
                width < escpos::kMinPaperWidth || width > escpos::kMaxPaperWidth) {
                return usageError("the width '" + tallyra::loggable(digits) +
                                  "' is not a number of dots from " +
                                  std::to_string(escpos::kMinPaperWidth) + " to " +
                                  std::to_string(escpos::kMaxPaperWidth));
            }
            options.paperWidth = static_cast<std::uint32_t>(width);
        } else if (option == "--split") {
            const auto text = valueOf();
            if (!text || text->empty()) return usageError("option '--split' needs a directory");
            splitDirectory = std::string(*text);
        } else if (arg == "--notes") {
            // The whole argument is compared here, not the part before '=', so "--notes=1" is
            // refused as unknown.
            notes = true;
        } else {
            return tallyra::cli::unknownArgument(kProgram, arg);
        }
    }
    // Tested before any input is read. With --split, standard output carries only the file paths,
    // so a terminal is fine there.
    if (!splitDirectory && ::isatty(STDOUT_FILENO)) {
        return usageError("standard output is a terminal; send the PNG to a file or use --split");
    }

    const auto stream = readStream(file.value_or(""));
    if (!stream) return kExitNoInput;
    if (notes) {
        options.note = [](std::size_t offset, std::string_view note) {
            std::fprintf(stderr, "%s: byte %zu: %s\n", kProgram, offset,
                         tallyra::loggable(note).c_str());
        };
    }
    escpos::RenderError error;
    // The whole job is rendered before anything is written, so a job refused here leaves standard
    // output empty and creates no directory.
    const auto receipts = escpos::renderEscPos(*stream, options, &error);
    if (!receipts) {
        const std::string shown =
            !file || *file == "-" ? "standard input" : tallyra::loggable(*file);
        std::fprintf(stderr, "%s: %s: byte %zu: %s\n", kProgram, shown.c_str(), error.offset,
                     error.reason.c_str());
        return kExitDataError;
    }

    if (!splitDirectory) {
        const auto png = pngOf(stacked(*receipts));
        if (!png) return kExitDataError;
        if (!writeAll(STDOUT_FILENO, *png)) {
            std::fprintf(stderr, "%s: cannot write the PNG to standard output: %s\n", kProgram,
                         std::strerror(errno));
            return kExitCannotCreate;
        }
        return kExitOk;
    }
    std::string why;
    if (!tallyra::makeDirectories(*splitDirectory, 0755, &why)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, tallyra::loggable(why).c_str());
        return kExitCannotCreate;
    }
    // Files are finished one by one: if the third fails, the first two stay in place with their
    // paths already printed.
    for (std::size_t i = 0; i < receipts->size(); ++i) {
        const auto png = pngOf((*receipts)[i].image);
        if (!png) return kExitDataError;
        std::string number = std::to_string(i + 1);
        // Pads "7" to "007". The size test also keeps the unsigned subtraction from wrapping once
        // there are four digits, as in "1000".
        if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
        if (!writePngFile(*splitDirectory, "receipt-" + number + ".png", *png)) {
            return kExitCannotCreate;
        }
    }
    // The printed paths may still sit in the stdio buffer; flushing here lets a failed write, such
    // as on a full disk, show in the exit status.
    return std::fflush(stdout) == 0 ? kExitOk : kExitCannotCreate;
}
