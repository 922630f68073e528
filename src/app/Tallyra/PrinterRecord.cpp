/*
 * Reads single members of a JSON printer record by their type, so that a missing or mistyped
 * member gives an empty text, nothing or false instead of an exception.
 */
#include "PrinterRecord.h"

#include <cmath>
#include <limits>

#include "TallyraManager.h"

namespace tallyra::app {

QString recordText(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return QString();
    return QString::fromStdString(it->get<std::string>());
}

std::optional<long long> recordInteger(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    // Tested first because is_number_integer() is also true of unsigned values; one above the long
    // long maximum would turn negative in the cast.
    if (it->is_number_unsigned()) {
        const auto v = it->get<unsigned long long>();
        if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
            return std::nullopt;
        }
        return static_cast<long long>(v);
    }
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // The bound lies below 2^63, about 9.22e18, so the cast below cannot overflow; -2.7 gives
        // -2.
        if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    return std::nullopt;
}

bool isNumberOne(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return false;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>() == 1;
    if (it->is_number_float()) return it->get<double>() == 1.0;
    return false;
}

}  // namespace tallyra::app
