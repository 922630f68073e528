// Feeds bytes as the service's answer to an upload. Only a JSON object
// without an "error" member may accept a receipt (and so let it be deleted);
// every other answer must come with a short report for the log. The pass's
// fast check (ReceiptScanner::acceptsUpload) may accept only what the full
// classification accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Json.h"
#include "ReceiptScanner.h"
#include "TallyraManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto verdict = tallyra::TallyraManager::classifyResponse(200, body);
    const auto parsed = tallyra::json::parse(body);
    const bool accepts = parsed && parsed->is_object() && !parsed->contains("error");
    const bool accepted = verdict.kind == tallyra::TallyraManager::ResponseVerdict::kAccepted;
    if (accepted != accepts) __builtin_trap();
    if (accepted != verdict.report.empty()) __builtin_trap();
    if (verdict.report.size() > 4096) __builtin_trap();  // a log line, not the whole answer
    static tallyra::ReceiptScanner scanner(512);
    if (scanner.acceptsUpload(body) && !accepted) __builtin_trap();
    return 0;
}
