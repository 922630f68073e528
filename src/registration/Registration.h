// Registration: what the setup window's flows and tallyra-register share
// about the printer record they store for a queue.
#pragma once

#include <optional>
#include <string>

#include "Json.h"

namespace tallyra::app {
class TallyraManager;
}

namespace tallyra {

// The settings a new registration stores: upload on, QR code size 4, micro
// receipt setting 0.
inline constexpr int kNewUploadSetting = 1;
inline constexpr int kNewQrCodeSize = 4;
inline constexpr int kNewMicroReceiptSetting = 0;

// The ranges of the window's controls: the QR code size pop-up gives 3 to 5,
// the micro receipt pop-up 0 to 2, the upload checkbox 0 or 1.
inline constexpr int kMinQrCodeSize = 3;
inline constexpr int kMaxQrCodeSize = 5;
inline constexpr int kMinMicroReceiptSetting = 0;
inline constexpr int kMaxMicroReceiptSetting = 2;

// The record of a queue registered as a new cloud device (Register Device,
// Register Again, tallyra-register and its --again), or re-connected to its
// device (Sign In Again, --relogin: the record keeps all three settings):
// the twelve members, the
// user name and password of the attempt, the client's seven values from the
// sign-in and the device creation, and the three settings. The settings are
// those of `kept` (the queue's record before, which Register Again and
// --again keep), each where it has one, else those of a new registration.
// Nothing when the answers left one of the client's values unset.
std::optional<json::Value> newDeviceRecord(const app::TallyraManager& client,
                                           const std::string& username, const std::string& password,
                                           const json::Value* kept);

}  // namespace tallyra
