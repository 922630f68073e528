// ReceiptSpool: writing receipt spool files, the one way that every receipt
// producer of this product uses (tallyra-spool-receipt and the print filter).
//
// The upload daemon lists the spool directory and takes every name ending
// ".json", so a receipt is written under a temporary name without that
// ending, flushed to disk and only then renamed into place, never over an
// existing file: the daemon reads either nothing or the whole receipt, and no
// other receipt is ever replaced. The caller posts the upload notification
// once the file is in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Installation.h"

namespace tallyra {

// The largest receipt image a producer hands on. Receipt images are a few
// kilobytes; anything past this is not a receipt, and its Base64 text would
// make an upload request no cloud accepts. Base64 makes four characters of
// three bytes, and the queue name, the receipt ID and the JSON around them
// take the rest of what the upload daemon reads.
constexpr std::size_t kMaxReceiptImageBytes = 12'000'000;
static_assert((kMaxReceiptImageBytes + 2) / 3 * 4 + std::size_t{512} * 1024 <= kMaxReceiptFileBytes,
              "the largest image must make a receipt file that the upload daemon reads");

// The longest receipt ID: it becomes the file name of the image at the cloud
// (NAME_MAX).
constexpr std::size_t kMaxReceiptIdBytes = 255;

// The spool file text: {QUEUE: {"receipt_id": ID, "content": BASE64}},
// compact, 7-bit ASCII (the daemon refuses anything else). `queue` and
// `receiptId` must be printable ASCII.
std::string receiptSpoolText(std::string_view queue, std::string_view receiptId,
                             std::span<const std::uint8_t> image);

// "yyyymmddThhmmss" of `now` in UTC; empty when the time cannot be shown.
std::string utcStamp(std::time_t now);

// 16 lower-case hex digits from the kernel's random source; empty on failure.
std::string randomHex16();

// Writes `text` as a new receipt file in `directory` (with trailing slash).
// Its name is nameForAttempt(0); while that name is taken, nameForAttempt(1),
// (2), ... up to a hundred attempts (nothing from the callback: give up).
// Returns the final path, or nothing with `error` naming the directory and
// the cause ("cannot write the receipt file in the spool directory /x/: No
// space left on device", "the spool directory /x/ does not exist"); no
// temporary file is left behind either way.
std::optional<std::string> writeReceiptSpoolFile(
    const std::string& directory, const std::string& text,
    const std::function<std::optional<std::string>(int attempt)>& nameForAttempt,
    std::string* error);

}  // namespace tallyra
