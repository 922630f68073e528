// Feeds bytes as the service's answer to an upload. Only a JSON object
// without an "error" member may accept a receipt (and so let it be deleted).
// Whether the bytes are that is decided a second time by another route, the
// strict reading of StrictJson.h, and the verdict must agree with it in all
// four kinds: not JSON (nor a number a double cannot hold), not an object,
// rejected by its "error" member, accepted. Every answer but an acceptance
// comes with a short report for the log. The pass's fast check
// (ReceiptScanner::acceptsUpload) may accept only what the full
// classification accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Json.h"
#include "ReceiptScanner.h"
#include "StrictJson.h"
#include "TallyraManager.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Verdict = tallyra::ferryd::TallyraManager::ResponseVerdict;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const Verdict verdict = tallyra::ferryd::TallyraManager::classifyResponse(200, body);

    const tallyra::fuzz::StrictJson strict = tallyra::fuzz::readStrictJson(body);
    Verdict::Kind expected = Verdict::kAccepted;
    if (!strict.readable()) {
        expected = Verdict::kNotJson;
    } else if (!strict.object) {
        expected = Verdict::kNotObject;
    } else if (strict.hasName("error")) {
        expected = Verdict::kRejected;
    }
    if (verdict.kind != expected) __builtin_trap();

    const bool accepted = verdict.kind == Verdict::kAccepted;
    if (accepted != verdict.report.empty()) __builtin_trap();
    if (verdict.report.size() > 4096) __builtin_trap();  // a log line, not the whole answer
    static tallyra::ReceiptScanner scanner(512);
    if (scanner.acceptsUpload(body) && !accepted) __builtin_trap();
    return 0;
}
