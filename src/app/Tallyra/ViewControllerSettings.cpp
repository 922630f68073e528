// The three per-printer settings (upload, QR code size, micro receipt
// setting): a change goes into the record at once and the whole account
// dictionary is saved in the background, one save after another in the
// order of the changes. The control stays usable and keeps the keyboard
// focus meanwhile: a disabled control would hand the focus on, and the next
// arrow key would change the control after it. A change made while an
// earlier save runs is simply the next change of the same control, saved
// after it, so the last choice is the one the file keeps. "Saved" says when a
// save has ended well; a second after an upload change's save the two
// pop-ups follow the check box.
#include <unistd.h>

#include <QAbstractButton>
#include <QComboBox>

#include "ViewController.h"
#include "WindowAlerts.h"

namespace tallyra::app {

namespace {

// The pop-ups follow an upload change this long after its save.
constexpr useconds_t kSettingPause = 1000000;

// What the busy row says for a while after a save of a setting ended well.
constexpr char kSavedLine[] = "Saved";

}  // namespace

void ViewController::changedUploadSetting(QAbstractButton* sender) {
    if (!sender) return;
    changeSetting(sender, "upload", sender->isChecked() ? 1 : 0, true);
}

void ViewController::changedQRCodePrintSize(QComboBox* sender) {
    if (!sender) return;
    const int item = sender->currentIndex();
    changeSetting(sender, "qr_code_size",
                  item >= 0 && item <= 2 ? std::optional<int>(item + 3) : std::nullopt, false);
}

void ViewController::changeMicroReceiptSetting(QComboBox* sender) {
    if (!sender) return;
    const int item = sender->currentIndex();
    changeSetting(sender, "micro_receipt_setting",
                  item >= 0 && item <= 2 ? std::optional<int>(item) : std::nullopt, false);
}

void ViewController::changeSetting(QWidget* /*sender*/, const char* key, std::optional<int> value,
                                   bool refreshView) {
    // The change goes into the record at once, on this thread, under the
    // queue it was made for: a later change copies a record that already
    // holds it, and no save can drop it.
    const std::string printerID = selectedPrinterID_;
    withPrinterSettings([&](json::Value& settings) {
        const auto it = settings.find(printerID);
        if (value && it != settings.end() && it->is_object()) (*it)[key] = *value;
    });

    // Every action saves, also when nothing changed. The save writes the
    // dictionary as it is when the save runs, so it holds every change made
    // so far.
    saveInOrder([this, refreshView, printerID](bool saved, const Error& failure) {
        if (saved && busyFeedback_) busyFeedback_->sayDone(QString::fromUtf8(kSavedLine));
        if (refreshView) {
            // The pause runs apart from the saves, so the next save need not
            // wait for it, and it starts before a failure's alert holds
            // this thread.
            dispatchGlobal([self = QPointer<ViewController>(this), printerID] {
                ::usleep(kSettingPause);
                mainQueue().post([self, printerID] {
                    if (self) self->settingDidComeBack(printerID);
                });
            });
        }
        if (!saved) alerts::saveFailed(failure).runModal(window_);
    });
}

void ViewController::settingDidComeBack(const std::string& printerID) {
    // After an upload change the view follows the check box; but when the
    // user has chosen another queue meanwhile, its view is already shown and
    // a refresh would empty what they may be typing there.
    if (printerID == selectedPrinterID_) showNeededView();
}

}  // namespace tallyra::app
