// Reading a job of many pages: readReceiptRaster looks for the copies of a
// job's pages among all its pages, and anyone who may print can send a job of
// as many pages as the reader takes, so that work must grow with the pages
// and no faster. The figure: the time a page of a job of 65,536 distinct
// one-row pages (the most rows a receipt image takes) against the time a
// page of a job of 1,000 of them (goal: at most 1.5). Beside it, without a
// goal, the same for two collated copies (every page of the second copy
// found again), and the whole of the largest job, reading and PNG, against
// the receipt side's five seconds.
//
// The pages are 80 mm of 8-bit gray at 203 dpi (576 pixels), uncompressed
// version 3 as the rasteriser writes them, in a memfd as the receipt child
// reads them. The receipt child reads one job and exits, so each reading here
// runs in a process of its own too (this program again, with --one-reading),
// which writes the job, reads a one-page job (so that what a process sets up
// once is set up), then times the reading of the job alone: readings one
// after the other in one process would reuse the memory of the one before,
// which the small jobs' blocks can and the large ones' cannot. Seven rounds,
// each the median of nine small readings and one large one; a figure is the
// median of the rounds' own ratios, so that a change of load between rounds
// does not move it.
#include <cups/raster.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ReceiptImage.h"
#include "UniqueFd.h"

namespace {

using tallyra::producer::ReceiptImage;

constexpr int kRounds = 7;
constexpr int kSmallReadings = 9;
constexpr std::uint32_t kWidth = 576;
constexpr std::size_t kLargest = tallyra::producer::kMaxReceiptHeight;  // 65,536

// The row of page `index`: a gray ramp that is never white, its first two
// bytes the page's number, so that no two pages are alike.
std::vector<std::uint8_t> rowOf(std::size_t index) {
    std::vector<std::uint8_t> row(kWidth);
    for (std::uint32_t x = 0; x < kWidth; ++x) row[x] = static_cast<std::uint8_t>((x * 7) % 251);
    row[0] = static_cast<std::uint8_t>(index >> 8);
    row[1] = static_cast<std::uint8_t>(index);
    return row;
}

// `distinct` one-row pages, `copies` times over, collated.
tallyra::UniqueFd jobOf(std::size_t distinct, int copies) {
    tallyra::UniqueFd fd(::memfd_create("bench-raster", MFD_CLOEXEC));
    cups_raster_t* raster = cupsRasterOpen(fd.get(), CUPS_RASTER_WRITE);
    if (!raster) bench::fail("cannot write a raster stream");
    cups_page_header2_t header;
    std::memset(&header, 0, sizeof header);
    header.cupsWidth = kWidth;
    header.cupsHeight = 1;
    header.cupsColorSpace = CUPS_CSPACE_SW;
    header.cupsBitsPerColor = 8;
    header.cupsBitsPerPixel = 8;
    header.cupsBytesPerLine = kWidth;
    header.cupsNumColors = 1;
    header.HWResolution[0] = header.HWResolution[1] = 203;
    header.NumCopies = 1;
    bool written = true;
    for (int copy = 0; copy < copies && written; ++copy) {
        for (std::size_t i = 0; i < distinct && written; ++i) {
            std::vector<std::uint8_t> row = rowOf(i);
            written = cupsRasterWriteHeader2(raster, &header) &&
                      cupsRasterWritePixels(raster, row.data(), kWidth) == kWidth;
        }
    }
    cupsRasterClose(raster);
    if (!written || ::lseek(fd.get(), 0, SEEK_SET) != 0)
        bench::fail("cannot write a raster stream");
    return fd;
}

ReceiptImage readJob(int fd, int copies) {
    std::string error;
    auto image = tallyra::producer::readReceiptRaster(fd, copies, &error);
    if (!image) bench::fail("readReceiptRaster: " + error);
    return std::move(*image);
}

// The image of a job must be its distinct pages in order, once.
void checkImage(const ReceiptImage& image, std::size_t distinct) {
    if (image.width != kWidth || image.height != distinct || image.channels != 1 ||
        image.bitDepth != 8 || image.pixels.size() != distinct * kWidth) {
        bench::fail("the image of " + std::to_string(distinct) + " pages has " +
                    std::to_string(image.height) + " rows");
    }
    for (std::size_t i = 0; i < distinct; ++i) {
        if (std::memcmp(image.pixels.data() + i * kWidth, rowOf(i).data(), kWidth) != 0) {
            bench::fail("row " + std::to_string(i) + " of the image is not page " +
                        std::to_string(i + 1));
        }
    }
}

// The child: one reading of the job (and its PNG), timed, then checked;
// prints the seconds of the reading and of the PNG.
int oneReading(std::size_t distinct, int copies) {
    const tallyra::UniqueFd warmUp = jobOf(1, 1);
    readJob(warmUp.get(), 1);
    const tallyra::UniqueFd job = jobOf(distinct, copies);
    const auto start = bench::Clock::now();
    const ReceiptImage image = readJob(job.get(), copies);
    const double reading = bench::secondsSince(start);
    const auto pngStart = bench::Clock::now();
    std::string error;
    if (!tallyra::producer::encodePng(image, &error)) bench::fail("encodePng: " + error);
    const double png = bench::secondsSince(pngStart);
    checkImage(image, distinct);
    std::printf("%.9f %.9f\n", reading, png);
    return 0;
}

std::string self() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) bench::fail("cannot find this program");
    return std::string(path, static_cast<std::size_t>(n));
}

struct Reading {
    double reading = 0;  // seconds
    double png = 0;
};

Reading childReading(const bench::TempDir& dir, std::size_t distinct, int copies) {
    const std::string out = dir.file("reading");
    const pid_t pid =
        bench::spawn({self(), "--one-reading", std::to_string(distinct), std::to_string(copies)},
                     out, dir.file("errors"));
    if (bench::waitExit(pid) != 0) {
        bench::fail("the reading of " + std::to_string(distinct) +
                    " pages failed: " + bench::readFile(dir.file("errors")));
    }
    Reading r;
    if (std::sscanf(bench::readFile(out).c_str(), "%lf %lf", &r.reading, &r.png) != 2) {
        bench::fail("the reading of " + std::to_string(distinct) + " pages said nothing");
    }
    return r;
}

struct Figure {
    double smallPage = 0;  // median seconds a page
    double largePage = 0;
    double largeJob = 0;  // median seconds of the large job, reading and PNG
    double ratio = 0;     // median of the rounds' ratios
};

// Per page of `small` and of `large` distinct pages, `copies` times over.
Figure compare(const bench::TempDir& dir, std::size_t small, std::size_t large, int copies) {
    const double smallPages = static_cast<double>(small) * copies;
    const double largePages = static_cast<double>(large) * copies;
    std::vector<double> smallTimes, largeTimes, jobTimes, ratios;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> readings(kSmallReadings);
        for (double& r : readings) r = childReading(dir, small, copies).reading;
        const double s = bench::median(readings) / smallPages;
        const Reading job = childReading(dir, large, copies);
        smallTimes.push_back(s);
        largeTimes.push_back(job.reading / largePages);
        jobTimes.push_back(job.reading + job.png);
        ratios.push_back(job.reading / largePages / s);
    }
    return {bench::median(smallTimes), bench::median(largeTimes), bench::median(jobTimes),
            bench::median(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
    return bench::runBenchmark([&] {
        if (argc == 4 && std::strcmp(argv[1], "--one-reading") == 0) {
            return oneReading(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
        }
        const bench::TempDir dir("tly-bench");
        std::printf(
            "Reading a job of distinct one-row pages (%u pixels of gray, uncompressed), time a "
            "page at 65,536 pages against at 1,000, a process a reading\n",
            kWidth);
        const Figure one = compare(dir, 1000, kLargest, 1);
        std::printf(
            "  one copy      %6.3f us a page at 1,000  %6.3f us at 65,536  ratio %5.2f   "
            "(goal <= 1.5)\n",
            one.smallPage * 1e6, one.largePage * 1e6, one.ratio);
        const Figure two = compare(dir, 500, kLargest / 2, 2);
        std::printf("  two copies    %6.3f us a page at 1,000  %6.3f us at 65,536  ratio %5.2f\n",
                    two.smallPage * 1e6, two.largePage * 1e6, two.ratio);
        std::printf(
            "  the job of 65,536 pages, reading and PNG: %.1f ms (one copy), %.1f ms (two)\n",
            one.largeJob * 1e3, two.largeJob * 1e3);
        return 0;
    });
}
