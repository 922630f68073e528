// EscPosReceipts: the receipts of a raw job, for the receipt side of the port
// monitor and the backend wrapper (ReceiptSide.h): the kept copy of the
// job's ESC/POS bytes rendered at the paper's width by the product's own
// interpreter (EscPosInterpreter.h), one PNG for each receipt (each cut ends
// one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ReceiptSide.h"

namespace tallyra::producer {

// A raw job larger than this prints, but makes no receipt: the ESC/POS of a
// receipt, logo and codes included, is some kilobytes.
constexpr std::size_t kMaxRawJobBytes = std::size_t{32} << 20;

// The receipts of the raw job in the kept copy, `paperWidth` dots wide. A
// stream that is not ESC/POS, or that the interpreter cannot render, makes
// no receipt: the error names the byte and the reason.
MakeReceipts escPosReceipts(std::uint32_t paperWidth);

// The receipt side of the job the scheduler runs this program for, when its
// content (CONTENT_TYPE) is raw: its queue from PRINTER (else
// `queueWhenUnnamed`), its paper's width from the PPD (PPD). Nothing for a
// rendered job, which the receipt filter captures. Not started.
std::unique_ptr<ReceiptSide> rawReceiptSide(const char* program, const char* jobId,
                                            const char* options, const char* queueWhenUnnamed);

// rawReceiptSide, started (ReceiptSide::start).
std::unique_ptr<ReceiptSide> startRawReceiptSide(const char* program, const char* jobId,
                                                 const char* options, const char* queueWhenUnnamed);

}  // namespace tallyra::producer
