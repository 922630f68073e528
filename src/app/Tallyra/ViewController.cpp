#include "ViewController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QPalette>
#include <QUrl>
#include <cmath>
#include <limits>

#include "AppDelegate.h"
#include "DiagnosticLog.h"
#include "PrinterManager.h"
#include "TallyraManager.h"

namespace tallyra {

namespace {

constexpr char kPasswordMask[] = "********";

// The text of a record's string member; empty when absent or not a string.
QString recordText(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return QString();
    return QString::fromStdString(it->get<std::string>());
}

// The integer value of a record's number member, truncated toward zero as an
// integer reading of a number would be; nothing for absent members, other
// types and numbers beyond the integer range.
std::optional<long long> recordInteger(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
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
        if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    return std::nullopt;
}

// Whether the member is the number 1 (1 and 1.0 alike; true, "1" and the
// rest are not).
bool isNumberOne(const json::Value& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return false;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>() == 1;
    if (it->is_number_float()) return it->get<double>() == 1.0;
    return false;
}

}  // namespace

ViewController::ViewController(Installation installation, QObject* parent)
    : QObject(parent), installation_(std::move(installation)) {}

ViewController::~ViewController() = default;

json::Value ViewController::printerSettings() const {
    std::lock_guard lock(printerSettingsMutex_);
    return printerSettings_;
}

void ViewController::setPrinterSettings(json::Value settings) {
    std::lock_guard lock(printerSettingsMutex_);
    printerSettings_ = std::move(settings);
}

void ViewController::awakeFromNib() {
    // The link button: its title in the desktop's link colour, nothing else.
    QPalette herePalette = hereButton_->palette();
    const QColor linkColour = QApplication::palette().color(QPalette::Link);
    herePalette.setColor(QPalette::ButtonText, linkColour);
    herePalette.setColor(QPalette::WindowText, linkColour);
    hereButton_->setPalette(herePalette);
    hereButton_->setText(QStringLiteral("Here"));

    setPrinterSettings(json::Value::object());
    setPrinterIDs(PrinterManager::sharedManager().printerIDs());

    if (printerIDs_.empty()) {
        Alert(QStringLiteral("Error"),
              QStringLiteral(
                  "Please create the printer queue of Corvel printer, first.Close application."),
              Alert::kWarningStyle, {QStringLiteral("OK")})
            .runModal(window_);
        AppDelegate::terminate();
        // The request ends the event loop at its next turn; until then the
        // remaining steps run and are harmless with an empty list.
    }

    QPalette viewPalette = view_->palette();
    viewPalette.setColor(QPalette::Window, Qt::white);
    view_->setPalette(viewPalette);
    view_->setAutoFillBackground(true);

    loadPrinters();

    commonAlert_.emplace(QStringLiteral("Register Device"),
                         QStringLiteral("Unable to login to Corvel Cloud Services\n\n"
                                        "Username(E-mail) and/or Password is incorrect.\n"
                                        "Please try again or confirm them on your dashboard."),
                         Alert::kWarningStyle, QStringList{QStringLiteral("OK")});
    internetOfflineAlert_.emplace(
        QStringLiteral("Register Device"),
        QStringLiteral("Unable to login to Corvel Cloud Services\n\n"
                       "You are not connected to the internet or Corvel Cloud Services is "
                       "down.Please check your internet connection or try again later."),
        Alert::kWarningStyle, QStringList{QStringLiteral("OK")});

    // The listing just made is fresh: no second one at start-up.
    showNeededView(!printerIDs_.empty());
}

void ViewController::loadPrinters() {
    printerComboBox_->clear();
    if (printerIDs_.empty()) return;
    QStringList names;
    for (const std::string& id : printerIDs_) {
        // Items are matched to printer IDs by index, so a queue whose name
        // cannot be found still gets its item: its queue name.
        const std::optional<std::string> name =
            PrinterManager::sharedManager().printerNameWithPrinterID(id);
        names << QString::fromStdString(name.value_or(id));
    }
    printerComboBox_->addItems(names);
    printerComboBox_->setCurrentIndex(0);
    setPrinterSettings(TallyraManager::settings(installation_));
}

void ViewController::showNeededView() {
    // A fresh listing only tells whether any supported queue is left; the
    // combo box keeps the queues loaded at launch.
    showNeededView(!PrinterManager::sharedManager().printerIDs().empty());
}

void ViewController::showNeededView(bool anyQueueListed) {
    printerComboBox_->hide();
    if (!anyQueueListed) {
        diagnosticLog("No printer queue");
        return;
    }
    const int index = printerComboBox_->currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= printerIDs_.size()) {
        // Only when no queue was listed at launch (the application is
        // ending): there is no item to show.
        return;
    }
    setSelectedPrinterID(printerIDs_[static_cast<std::size_t>(index)]);

    std::optional<json::Value> record = withPrinterSettings([&](const json::Value& settings) {
        std::optional<json::Value> found;
        const auto it = settings.find(selectedPrinterID_);
        // Only an object is a printer record; anything else stored under
        // the ID cannot be shown and the queue can be registered anew.
        if (it != settings.end() && it->is_object()) found = *it;
        return found;
    });

    printerComboBox_->show();
    if (record) {
        showRegisteredView(*record);
    } else {
        showUnregisteredView();
    }
    reloadButton_->setEnabled(true);
}

void ViewController::showRegisteredView(const json::Value& record) {
    retailerNameLabel_->setText(recordText(record, "retailer_name"));
    deviceNameLabel_->setText(recordText(record, "device_name"));
    deviceIDLabel_->setText(recordText(record, "device_id"));

    usernameTextField_->setEnabled(false);
    usernameTextField_->setText(recordText(record, "username"));

    showPasswordButton_->setEnabled(false);
    showPasswordButton_->setChecked(false);

    passwordTextField_->show();
    passwordTextField_->setEnabled(false);
    insecurePasswordTextField_->hide();
    insecurePasswordTextField_->setEnabled(false);

    // The stored password is never shown: the fields show a mask.
    winDelegate_->setPassword(kPasswordMask);

    registerButton_->setEnabled(false);
    reloadButton_->show();

    const bool upload = isNumberOne(record, "upload");
    printDataUploadButton_->setEnabled(true);
    printDataUploadButton_->setChecked(upload);

    qrCodePrintSizeButton_->setEnabled(upload);
    if (const auto size = recordInteger(record, "qr_code_size"); size && *size >= 3 && *size <= 5) {
        qrCodePrintSizeButton_->setCurrentIndex(static_cast<int>(*size - 3));
    }

    microReceiptSettingButton_->setEnabled(upload);
    if (const auto micro = recordInteger(record, "micro_receipt_setting");
        micro && *micro >= 0 && *micro <= 2) {
        microReceiptSettingButton_->setCurrentIndex(static_cast<int>(*micro));
    }
}

void ViewController::showUnregisteredView() {
    retailerNameLabel_->clear();
    deviceNameLabel_->clear();
    deviceIDLabel_->clear();

    usernameTextField_->setEnabled(true);
    usernameTextField_->clear();

    passwordTextField_->setEnabled(true);
    insecurePasswordTextField_->setEnabled(true);

    winDelegate_->setPassword(std::string());

    showPasswordButton_->setEnabled(true);
    registerButton_->setEnabled(true);

    reloadButton_->hide();

    // What a new registration stores: upload on, QR code size 4, micro
    // receipt setting 0.
    printDataUploadButton_->setEnabled(false);
    printDataUploadButton_->setChecked(true);
    qrCodePrintSizeButton_->setEnabled(false);
    qrCodePrintSizeButton_->setCurrentIndex(1);
    microReceiptSettingButton_->setEnabled(false);
    microReceiptSettingButton_->setCurrentIndex(0);

    usernameTextField_->setFocus(Qt::OtherFocusReason);
}

void ViewController::changedSelectedPrinter(QObject* /*sender*/) {
    showPasswordButton_->setChecked(false);
    passwordTextField_->show();
    insecurePasswordTextField_->hide();
    showNeededView();
}

void ViewController::changePasswordVisibility(QAbstractButton* sender) {
    // Only the visibility changes: both fields show the one password text.
    const bool on = sender && sender->isChecked();
    passwordTextField_->setVisible(!on);
    insecurePasswordTextField_->setVisible(on);
}

void ViewController::showCorvelCloudServicesSite(QObject* /*sender*/) {
    const QUrl url(QString::fromStdString(installation_.config.serviceSiteUrl), QUrl::StrictMode);
    if (!url.isValid()) return;
    QDesktopServices::openUrl(url);
}

void ViewController::showWebDashboard(QObject* /*sender*/) {
    // The user name goes in as typed, without escaping; a text that does not
    // make a valid address (a space, for instance) opens nothing.
    const QString text = QString::fromStdString(installation_.config.dashboardOrigin) +
                         QStringLiteral("/login?login=") +
                         usernameTextField_->text();
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return;
    QDesktopServices::openUrl(url);
}

void ViewController::registerDevice(QObject* /*sender*/) {}

void ViewController::reload(QObject* /*sender*/) {}

void ViewController::changedUploadSetting(QAbstractButton* /*sender*/) {}

void ViewController::changedQRCodePrintSize(QComboBox* /*sender*/) {}

void ViewController::changeMicroReceiptSetting(QComboBox* /*sender*/) {}

void ViewController::enteredPassword(QObject* /*sender*/) {}

void ViewController::canceledReEnterpassword(QObject* /*sender*/) {}

void ViewController::changedReEnteredPasswordVisibility(QAbstractButton* /*sender*/) {}

}  // namespace tallyra
