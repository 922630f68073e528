#include "EscPosReceipts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EscPosInterpreter.h"
#include "RawJobs.h"
#include "ReceiptImage.h"

namespace tallyra::producer {

MakeReceipts escPosReceipts(std::uint32_t paperWidth) {
    return [paperWidth](
               int copy,
               std::string* error) -> std::optional<std::vector<std::vector<std::uint8_t>>> {
        struct stat st {};
        if (::fstat(copy, &st) != 0) {
            *error = std::string("cannot read the kept job back: ") + std::strerror(errno);
            return std::nullopt;
        }
        const auto size =
            std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), kMaxRawJobBytes);
        std::vector<std::uint8_t> stream(size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(copy, stream.data() + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        stream.resize(got);

        escpos::Options options;
        options.paperWidth = std::clamp(paperWidth, escpos::kMinPaperWidth, escpos::kMaxPaperWidth);
        escpos::RenderError failure;
        const auto receipts = escpos::renderEscPos(stream, options, &failure);
        if (!receipts) {
            *error = "the raw job is not ESC/POS that can be rendered (byte " +
                     std::to_string(failure.offset) + ": " + failure.reason + ")";
            return std::nullopt;
        }
        std::vector<std::vector<std::uint8_t>> pngs;
        pngs.reserve(receipts->size());
        for (std::size_t i = 0; i < receipts->size(); ++i) {
            auto png = encodePng((*receipts)[i].image, error);
            if (!png) {
                *error = "receipt " + std::to_string(i + 1) + " of the job: " + *error;
                return std::nullopt;
            }
            pngs.push_back(std::move(*png));
        }
        return pngs;
    };
}

std::unique_ptr<ReceiptSide> rawReceiptSide(const char* program, const char* jobId,
                                            const char* options, const char* queueWhenUnnamed) {
    const char* contentType = std::getenv("CONTENT_TYPE");
    if (!isRawContentType(contentType ? contentType : "")) return nullptr;
    ReceiptJob job;
    job.program = program;
    const char* printer = std::getenv("PRINTER");
    job.queue = printer && *printer ? printer : queueWhenUnnamed;
    job.id = jobId;
    job.options = options;
    return std::make_unique<ReceiptSide>(
        std::move(job), escPosReceipts(paperWidthOfPpdFile(std::getenv("PPD"))), kMaxRawJobBytes);
}

std::unique_ptr<ReceiptSide> startRawReceiptSide(const char* program, const char* jobId,
                                                 const char* options,
                                                 const char* queueWhenUnnamed) {
    auto side = rawReceiptSide(program, jobId, options, queueWhenUnnamed);
    if (side) side->start();
    return side;
}

}  // namespace tallyra::producer
