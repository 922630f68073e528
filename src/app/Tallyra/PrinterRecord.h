// PrinterRecord: reading and making the printer record of one queue, as the
// window's flows store it in the account dictionary (the twelve members:
// the user name and password, the service's nine values and the three
// per-printer settings).
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "Json.h"

namespace tallyra::app {

class TallyraManager;

// The text of a record's string member; empty when absent or not a string.
QString recordText(const json::Value& record, const char* key);

// The integer value of a record's number member, truncated toward zero as an
// integer reading of a number would be; nothing for absent members, other
// types and numbers beyond the integer range.
std::optional<long long> recordInteger(const json::Value& record, const char* key);

// Whether the member is the number 1 (1 and 1.0 alike; true, "1" and the
// rest are not).
bool isNumberOne(const json::Value& record, const char* key);

}  // namespace tallyra::app
