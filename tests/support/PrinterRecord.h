// The printer record of one queue in the account file, as the tests build it.
#pragma once

#include "Json.h"

namespace tallyra::test {

// A record with all twelve members that a registration stores (username,
// password, device_id, device_session, device_name, retailer_name,
// retailer_session, retailer_key, retailer_id, upload, qr_code_size,
// micro_receipt_setting), the settings at a registration's values (upload 1,
// QR code size 4, micro receipt setting 0). Each member of `overrides`
// replaces the member of that name (or is added); a test names there every
// value that it checks. The default password, sessions and retailer key are
// registered with the log check of every test executable (forbidInLogs).
json::Value printerRecord(const json::Value& overrides = json::Value::object());

}  // namespace tallyra::test
