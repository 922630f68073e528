#include "ProducerTestSupport.h"

#include <InstallationConstants.h>
#include <dirent.h>
#include <grp.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "Programs.h"
#include "TestSupport.h"

namespace tallyra::test {

namespace {

using namespace std::chrono_literals;

constexpr const char kLp[] = "/usr/bin/lp";
constexpr const char kLpadmin[] = "/usr/sbin/lpadmin";
constexpr const char kLpstat[] = "/usr/bin/lpstat";

// Each call gets a scratch directory of its own and a limit of 30 seconds, so the scheduler
// scripts and the CUPS tools all run under the same terms. The caller must look at exitCode
// itself.
ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
    const TempDir scratch;
    return runProgram(program, args, scratch, std::chrono::seconds(30));
}

// The fields of a version 3 raster page header that the reader needs (the
// header is 1796 bytes; these are its 32-bit values at these offsets).
constexpr std::size_t kHeaderBytes = 1796;
// Offsets count from the start of a page header, not of the file. The first header follows the 4
// sync bytes, so its width sits at byte 4 + 372 = 376.
constexpr std::size_t kWidthAt = 372;
constexpr std::size_t kHeightAt = 376;
constexpr std::size_t kBitsPerColorAt = 384;
constexpr std::size_t kBytesPerLineAt = 392;
constexpr std::size_t kColorOrderAt = 396;
constexpr std::size_t kColorSpaceAt = 400;

// Copies the value instead of casting the pointer because page data of arbitrary length can leave
// a later header unaligned. There is no bounds check: the caller must first know that the whole
// header lies within `bytes`.
std::uint32_t field(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);  // "3SaR": little-endian, as this machine
    return v;
}

}  // namespace

std::string rasterQueuePpd(bool withProducer) {
    std::string ppd = readFile(sourcePath("tests/fixtures/receipt-raster.ppd"));
    if (withProducer) {
        const std::string driver =
            "*cupsFilter: \"application/vnd.cups-raster 0 passthrough-driver\"\n";
        // The searched text includes its newline, so the insertion point is the start of the next
        // line and the prefilter becomes a line of its own. If the fixture has no such line, the
        // PPD comes back as it was read.
        const auto at = ppd.find(driver);
        if (at != std::string::npos) {
            ppd.insert(
                at + driver.size(),
                "*cupsPreFilter: \"application/vnd.cups-raster 0 tallyra-receipt-filter\"\n");
        }
    }
    return ppd;
}

::testing::AssertionResult OwnScheduler::start(const std::string& dir,
                                               const std::vector<std::string>& extra) {
    // Set before the script runs, while address_ is set only after success. stop() needs both, so
    // it does nothing after a first start that failed.
    dir_ = dir;
    std::vector<std::string> args{"start",    dir,
                                  "--filter", buildPath("src/producer/tallyra-receipt-filter"),
                                  "--filter", sourcePath("tests/fixtures/passthrough-driver"),
                                  "--watch",  std::to_string(::getpid())};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto started = run(sourcePath("scripts/private-cupsd"), args);
    if (started.exitCode != 0) {
        return ::testing::AssertionFailure() << "private-cupsd start failed: " << started.err;
    }
    // The script's first output line is the address. Without a newline, find() gives npos and
    // substr() takes the whole output.
    address_ = started.out.substr(0, started.out.find('\n'));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult OwnScheduler::stop() {
    if (dir_.empty() || address_.empty()) return ::testing::AssertionSuccess();
    const auto stopped = run(sourcePath("scripts/private-cupsd"), {"stop", dir_});
    // Cleared before the exit code is checked, so a second stop(), such as the destructor's, does
    // not run the script again even when this one failed. dir_ stays, which keeps outputPath() and
    // jobLog() usable after the stop.
    address_.clear();
    if (stopped.exitCode != 0) {
        return ::testing::AssertionFailure() << "private-cupsd stop failed: " << stopped.err;
    }
    return ::testing::AssertionSuccess();
}

std::string OwnScheduler::outputPath(const std::string& queue) const {
    return dir_ + "/out-" + queue + ".prn";
}

::testing::AssertionResult OwnScheduler::addQueue(const std::string& name, const std::string& ppd) {
    const std::string ppdPath = dir_ + "/" + name + ".ppd";
    writeFile(ppdPath, ppd);
    // The position of -E matters: after -p it enables the queue and lets it accept jobs, whereas
    // before -p it would ask for encryption.
    const auto added = run(kLpadmin, {"-h", address_, "-p", name, "-E", "-v",
                                      "file:" + outputPath(name), "-P", ppdPath});
    if (added.exitCode != 0) {
        return ::testing::AssertionFailure() << "lpadmin -p " << name << ": " << added.err;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult OwnScheduler::addQueueOn(const std::string& name, const std::string& ppd,
                                                    const std::string& deviceUri,
                                                    const std::vector<std::string>& options) {
    std::vector<std::string> args{"-h", address_, "-p", name, "-E", "-v", deviceUri};
    if (ppd.empty()) {
        args.insert(args.end(), {"-m", "raw"});
    } else {
        const std::string ppdPath = dir_ + "/" + name + ".ppd";
        writeFile(ppdPath, ppd);
        args.insert(args.end(), {"-P", ppdPath});
    }
    const auto added = run(kLpadmin, args);
    if (added.exitCode != 0) {
        return ::testing::AssertionFailure() << "lpadmin -p " << name << ": " << added.err;
    }
    for (const auto& option : options) {
        const auto set = run(kLpadmin, {"-h", address_, "-p", name, "-o", option});
        if (set.exitCode != 0) {
            return ::testing::AssertionFailure()
                   << "lpadmin -p " << name << " -o " << option << ": " << set.err;
        }
    }
    return ::testing::AssertionSuccess();
}

std::optional<int> OwnScheduler::print(const std::string& queue, const std::string& file,
                                       const std::vector<std::string>& lpOptions) {
    return printDocuments(queue, {file}, lpOptions);
}

std::optional<int> OwnScheduler::printDocuments(const std::string& queue,
                                                const std::vector<std::string>& files,
                                                const std::vector<std::string>& lpOptions) {
    std::vector<std::string> args{"-h", address_, "-d", queue};
    args.insert(args.end(), lpOptions.begin(), lpOptions.end());
    args.insert(args.end(), files.begin(), files.end());
    const auto printed = run(kLp, args);
    std::smatch match;
    const std::regex requestId("request id is " + queue + "-([0-9]+)");
    if (printed.exitCode != 0 || !std::regex_search(printed.out, match, requestId)) {
        ADD_FAILURE() << "lp on " << queue << " failed: " << printed.out << printed.err;
        return std::nullopt;
    }
    const int job = std::stoi(match[1]);
    const std::string name = queue + "-" + std::to_string(job);
    const bool left = waitFor(
        [&] {
            const auto pending = run(kLpstat, {"-h", address_, "-o", queue});
            return pending.exitCode == 0 && pending.out.find(name + " ") == std::string::npos;
        },
        30s);
    const auto completed = run(kLpstat, {"-h", address_, "-W", "completed", "-o", queue});
    if (!left || completed.out.find(name + " ") == std::string::npos) {
        std::string log;
        for (const auto& line : jobLog(job)) log += line + "\n";
        ADD_FAILURE() << "job " << name << " did not complete; its log:\n" << log;
        return std::nullopt;
    }
    return job;
}

std::vector<std::string> OwnScheduler::jobLog(int job) const {
    std::istringstream log(readFile(dir_ + "/log/error_log"));
    // The closing bracket is part of the tag, so job 1 does not pick up the lines of job 12.
    const std::string tag = "[Job " + std::to_string(job) + "] ";
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        if (line.find(tag) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

void prepareReceiptSpool() {
    const std::string spool = constants::kSpoolDirectory;
    removeTree(spool);
    makeDirectories(spool);
    const group* lp = ::getgrnam(constants::kSpoolerUser);
    ASSERT_NE(lp, nullptr) << "no group " << constants::kSpoolerUser;
    ASSERT_EQ(::chown(spool.c_str(), 0, lp->gr_gid), 0);
    ASSERT_EQ(::chmod(spool.c_str(), 01770), 0);
}

std::set<std::string> receiptSpoolEntries() { return directoryEntries(constants::kSpoolDirectory); }

std::set<std::string> directoryEntries(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    while (dir) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    if (dir) ::closedir(dir);
    return names;
}

struct UploadQueryService::Process {
    ChildProcess child;
};

UploadQueryService::UploadQueryService()
    : log_(dir_.file("query.log")),
      process_(new Process{
          ChildProcess({buildPath("src/tools/tallyra-upload-query")}, {.stderrPath = log_})}) {}

UploadQueryService::~UploadQueryService() = default;

bool UploadQueryService::waitUntilListening() const {
    return waitFor([&] { return readFile(log_).find("listening on") != std::string::npos; });
}

std::string UploadQueryService::log() const { return readFile(log_); }

std::size_t rasterPageCount(const std::string& bytes) {
    if (bytes.size() < 4 || bytes.compare(0, 4, "3SaR") != 0) return 0;
    std::size_t at = 4;
    std::size_t pages = 0;
    while (at + kHeaderBytes <= bytes.size()) {
        // Widened before multiplying, so the product is not cut to 32 bits. With 72 bytes per line
        // and 100 lines, the next header is 1796 + 7200 = 8996 bytes further on.
        const std::size_t size =
            std::size_t{field(bytes, at + kBytesPerLineAt)} * field(bytes, at + kHeightAt);
        at += kHeaderBytes + size;
        // A page counts only when its data is complete; a truncated last page is left out.
        if (at > bytes.size()) break;
        ++pages;
    }
    return pages;
}

// `error` must not be null, and is written only on failure. Asking for more pages than exist is no
// error: the ones present are returned.
std::optional<PlainImage> readPlainRaster(const std::string& bytes, std::size_t pages,
                                          std::string* error) {
    if (bytes.size() < 4 || bytes.compare(0, 4, "3SaR") != 0) {
        *error = "not an uncompressed version 3 raster";
        return std::nullopt;
    }
    PlainImage image;
    std::vector<std::vector<std::uint8_t>> rows;
    std::size_t at = 4;
    for (std::size_t page = 0; (pages == 0 || page < pages) && at < bytes.size(); ++page) {
        if (at + kHeaderBytes > bytes.size()) {
            *error = "a page header is cut short";
            return std::nullopt;
        }
        const std::uint32_t width = field(bytes, at + kWidthAt);
        const std::uint32_t height = field(bytes, at + kHeightAt);
        const std::uint32_t bits = field(bytes, at + kBitsPerColorAt);
        const std::uint32_t bytesPerLine = field(bytes, at + kBytesPerLineAt);
        const std::uint32_t order = field(bytes, at + kColorOrderAt);
        const std::uint32_t space = field(bytes, at + kColorSpaceAt);
        at += kHeaderBytes;
        if (order != 0 || (bits != 1 && bits != 8)) {
            *error = "only chunked 1- and 8-bit pages are read here";
            return std::nullopt;
        }
        const bool rgb = space == 1 || space == 19;
        const bool inverted = space == 3;  // K: 1 is black
        if (!rgb && space != 0 && space != 18 && space != 3) {
            *error = "colour space " + std::to_string(space) + " is not read here";
            return std::nullopt;
        }
        // Must precede the row loop, which reads through raw pointers without further checks.
        if (at + std::size_t{bytesPerLine} * height > bytes.size()) {
            *error = "page data is cut short";
            return std::nullopt;
        }
        image.channels = rgb ? 3 : 1;
        image.width = std::max(image.width, width);
        for (std::uint32_t y = 0; y < height; ++y) {
            const auto* line = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at +
                               std::size_t{y} * bytesPerLine;
            std::vector<std::uint8_t> row;
            for (std::uint32_t x = 0; x < width; ++x) {
                if (rgb) {
                    row.insert(row.end(), line + std::size_t{3} * x, line + std::size_t{3} * x + 3);
                } else if (bits == 8) {
                    row.push_back(inverted ? 255 - line[x] : line[x]);
                } else {
                    // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted by 5.
                    // For colour space 3 a set bit gives 0, for the gray spaces 255.
                    const bool set = (line[x / 8] >> (7 - x % 8)) & 1;
                    row.push_back((set != inverted) ? 255 : 0);
                }
            }
            rows.push_back(std::move(row));
        }
        at += std::size_t{bytesPerLine} * height;
    }
    // Computed after the last page because image.width is the widest page's. Trimming can still
    // use the unpadded rows, as padding is white and cannot change whether a row is blank.
    const std::size_t rowSize = std::size_t{image.width} * image.channels;
    const auto blank = [](const std::vector<std::uint8_t>& row) {
        for (const auto v : row) {
            if (v != 255) return false;
        }
        return true;
    };
    std::size_t first = 0;
    // Both loops stop where the bounds meet, so an all-white image ends with height 0 and no
    // samples.
    std::size_t end = rows.size();
    while (first < end && blank(rows[first])) ++first;
    while (end > first && blank(rows[end - 1])) --end;
    for (std::size_t y = first; y < end; ++y) {
        auto& row = rows[y];
        row.resize(rowSize, 255);  // narrower pages are padded white
        image.samples.insert(image.samples.end(), row.begin(), row.end());
    }
    image.height = static_cast<std::uint32_t>(end - first);
    return image;
}

std::optional<PlainImage> decodePng(const std::vector<std::uint8_t>& png, int channels) {
    png_image reader;
    std::memset(&reader, 0, sizeof reader);
    reader.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&reader, png.data(), png.size())) return std::nullopt;
    // The format must be chosen between the two read calls: the first fills in the size, and
    // PNG_IMAGE_SIZE below depends on the format. An RGB image of 10 by 2 pixels needs 60 bytes, a
    // gray one 20.
    reader.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    PlainImage image;
    image.width = reader.width;
    image.height = reader.height;
    image.channels = channels;
    image.samples.resize(PNG_IMAGE_SIZE(reader));
    if (!png_image_finish_read(&reader, nullptr, image.samples.data(), 0, nullptr)) {
        png_image_free(&reader);
        return std::nullopt;
    }
    return image;
}

}  // namespace tallyra::test
