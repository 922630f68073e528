// RawJobs: what the raw receipt capture (the port monitor and the backend
// wrapper) decides about a job before its receipt side renders it: whether
// the job is raw data at all, and how wide the paper is that it prints on.
// Both read only the environment the scheduler gives and the queue's PPD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallyra::producer {

// Whether a job of this CONTENT_TYPE reaches the printer as the client sent
// it (application/vnd.cups-raw: `lp -o raw` or data that starts with ESC @;
// application/octet-stream). A rendered job (a PDF, page images) is not raw:
// the print filter makes its receipt.
// Inline, for the backend wrapper, which links nothing of this library.
inline bool isRawContentType(std::string_view contentType) {
    return contentType == "application/vnd.cups-raw" || contentType == "application/octet-stream";
}

// Set by the backend wrapper of a raw queue when it starts the receipt
// monitor on a job given as a file, which the wrapped backend prints itself:
// the number of the descriptor on which the monitor, the job's receipt side
// then, says it has finished. It copies nothing.
inline constexpr char kReceiptsOnlyVariable[] = "TALLYRA_RECEIPTS_ONLY";

// The width in dots of what a receipt printer prints on the paper that the
// PPD text `ppd` describes: the paper of *DefaultPageSize (else
// *DefaultPaperDimension) by its *PaperDimension, at the resolution of
// *DefaultResolution (203 dpi when none). A roll prints narrower than it is:
// the printable width is the *ImageableArea where that is narrower than the
// paper, else that of the usual rolls (72 mm of an 80 mm roll, 48 mm of a
// 58 mm one, 8 mm less than the paper otherwise). The dots are rounded to
// whole bytes (multiples of 8) and kept between 64 and 2048; a PPD that says
// nothing usable gives 576 (80 mm at 203 dpi).
std::uint32_t paperWidthFromPpd(std::string_view ppd);

// paperWidthFromPpd of the PPD file at `path` (the scheduler's PPD variable;
// null or empty for a queue without one: 576). A file that cannot be read,
// or is larger than a PPD would be, gives 576 too.
std::uint32_t paperWidthOfPpdFile(const char* path);

}  // namespace tallyra::producer
