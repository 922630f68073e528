/*
 * Builds a fresh JSON object of default members on each call and lays the caller's members over
 * it, so no test can change another's record.
 */
#include "PrinterRecord.h"

namespace tallyra::test {

json::Value printerRecord(const json::Value& overrides) {
    json::Value record{{"username", "shop@example.test"},
                       {"password", "rec&pw=+ 9%"},
                       {"device_id", "D-100"},
                       {"device_session", "device-session-S100"},
                       {"device_name", "Front till"},
                       {"retailer_name", "Example Shop"},
                       {"retailer_session", "retailer-session-RS1"},
                       {"retailer_key", "retailer-key-K1"},
                       {"retailer_id", "R-1"},
                       {"upload", 1},
                       {"qr_code_size", 4},
                       {"micro_receipt_setting", 0}};
    // The merge is shallow: {"upload", 0} changes that member and leaves the other eleven, and a
    // null value is stored as null instead of removing the member.
    for (const auto& [name, value] : overrides.items()) record[name] = value;
    return record;
}

}  // namespace tallyra::test
