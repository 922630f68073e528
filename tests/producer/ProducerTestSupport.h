// What the receipt producer's tests share: a CUPS scheduler of the test's own
// (scripts/private-cupsd) that runs this build's receipt filter and the
// pass-through driver of tests/fixtures, real `lp` jobs on it, and an
// independent reader of the page images that the printer received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TempDir.h"

namespace tallyra::test {

// Whether this build's receipt side has its fault hook (tests/CMakeLists.txt
// reads it from the receipt filter's own compile definitions; the filter, the
// monitor and the backend have it or lack it alike).
#ifndef TALLYRA_TEST_RECEIPT_FAULTS
#error "TALLYRA_TEST_RECEIPT_FAULTS must say whether the receipt side has its fault hook"
#endif
inline constexpr bool kFaultHookBuilt = TALLYRA_TEST_RECEIPT_FAULTS != 0;

// The PPD of a receipt queue that rasterises its jobs, with or without the
// producer's prefilter line.
std::string rasterQueuePpd(bool withProducer);

class OwnScheduler {
  public:
    OwnScheduler() = default;
    ~OwnScheduler() { stop(); }
    OwnScheduler(const OwnScheduler&) = delete;
    OwnScheduler& operator=(const OwnScheduler&) = delete;

    // Starts the scheduler in `dir` with the receipt filter and the
    // pass-through driver, and the further private-cupsd options `extra`.
    ::testing::AssertionResult start(const std::string& dir,
                                     const std::vector<std::string>& extra = {});
    ::testing::AssertionResult stop();
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }

    // A queue on a file device (outputPath(name)) with the given PPD text.
    ::testing::AssertionResult addQueue(const std::string& name, const std::string& ppd);
    std::string outputPath(const std::string& queue) const;
    // A queue on device `deviceUri` with the given PPD text, or a raw queue
    // (no PPD) when `ppd` is empty; then the printer options `options`
    // ("port-monitor=NAME"), each with its own lpadmin -o.
    ::testing::AssertionResult addQueueOn(const std::string& name, const std::string& ppd,
                                          const std::string& deviceUri,
                                          const std::vector<std::string>& options = {});
    // The directory of the scheduler's backends (with --backend and the
    // like: its own ServerBin).
    std::string backendDirectory() const { return dir_ + "/serverbin/backend"; }

    // Prints `file` with `lp` and waits until the job has left the queue;
    // the job ID, or nothing (with a failure) when it was not accepted or
    // did not complete within 30 s (a stopped job does not).
    std::optional<int> print(const std::string& queue, const std::string& file,
                             const std::vector<std::string>& lpOptions = {});
    // The same for one job of several documents (`lp ... FILE1 FILE2`),
    // which the scheduler filters one document at a time.
    std::optional<int> printDocuments(const std::string& queue,
                                      const std::vector<std::string>& files,
                                      const std::vector<std::string>& lpOptions = {});
    // The scheduler's log lines of job `job`.
    std::vector<std::string> jobLog(int job) const;

  private:
    std::string dir_;
    std::string address_;
};

// The receipt spool of the sandbox build, as the package makes it (root:lp
// 1770, emptied), and the names it holds.
void prepareReceiptSpool();
std::set<std::string> receiptSpoolEntries();
// The names in the directory `path` ("." and ".." left out).
std::set<std::string> directoryEntries(const std::string& path);

// The upload-setting service of this build (tallyra-upload-query) at the
// sandbox's socket, for as long as the object lives.
class UploadQueryService {
  public:
    UploadQueryService();
    ~UploadQueryService();
    UploadQueryService(const UploadQueryService&) = delete;
    UploadQueryService& operator=(const UploadQueryService&) = delete;
    bool waitUntilListening() const;
    std::string log() const;

  private:
    TempDir dir_;
    std::string log_;
    struct Process;
    std::unique_ptr<Process> process_;
};

// A page image as the printer got it, read without libcups: 8 bits per
// sample, gray (channels 1, 0 = black) or RGB.
struct PlainImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 1;
    std::vector<std::uint8_t> samples;
};

// Reads an uncompressed CUPS raster (version 3, as the rasteriser writes it
// here) of chunked 1-bit or 8-bit gray or 8-bit RGB pages; stacks the first
// `pages` pages (all when 0), trims white rows at top and bottom.
std::optional<PlainImage> readPlainRaster(const std::string& bytes, std::size_t pages,
                                          std::string* error);
// How many pages such a raster holds.
std::size_t rasterPageCount(const std::string& bytes);

// Decodes a PNG with libpng's simplified reader into gray or RGB samples.
std::optional<PlainImage> decodePng(const std::vector<std::uint8_t>& png, int channels);

}  // namespace tallyra::test
