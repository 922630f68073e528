/*
 * Builds the record to store for a queue from the client's answers, the given user name and
 * password, and three settings, and returns either a full record or nothing.
 */
#include "Registration.h"

#include "TallyraManager.h"

namespace tallyra {

std::optional<json::Value> newDeviceRecord(const app::TallyraManager& client,
                                           const std::string& username, const std::string& password,
                                           const json::Value* kept) {
    const std::optional<std::string>* values[] = {
        &client.deviceId(),     &client.deviceSession(),   &client.deviceName(),
        &client.retailerName(), &client.retailerSession(), &client.retailerKey(),
        &client.retailerId()};
    // Must stay ahead of the assignments below, which dereference these optionals untested. An
    // empty string counts as set.
    for (const auto* value : values) {
        if (!value->has_value()) return std::nullopt;
    }
    // A kept value is copied as it is, with no check of type or range: a kept record holding only
    // upload 0 gives upload 0, QR code size 4 and micro receipt setting 0.
    const auto setting = [kept](const char* key, int fresh) -> json::Value {
        if (kept && kept->is_object()) {
            if (const auto it = kept->find(key); it != kept->end()) return *it;
        }
        return fresh;
    };
    json::Value record = json::Value::object();
    record["username"] = username;
    record["password"] = password;
    record["device_id"] = *client.deviceId();
    record["device_session"] = *client.deviceSession();
    record["device_name"] = *client.deviceName();
    record["retailer_name"] = *client.retailerName();
    record["retailer_session"] = *client.retailerSession();
    record["retailer_key"] = *client.retailerKey();
    record["retailer_id"] = *client.retailerId();
    record["upload"] = setting("upload", kNewUploadSetting);
    record["qr_code_size"] = setting("qr_code_size", kNewQrCodeSize);
    record["micro_receipt_setting"] = setting("micro_receipt_setting", kNewMicroReceiptSetting);
    return record;
}

}  // namespace tallyra
