#include "MainInterface.h"

#include <QAction>
#include <QDialog>
#include <QMainWindow>

#include "AppDelegate.h"
#include "FormLayout.h"
#include "KeyboardAccess.h"
#include "NamedComboBox.h"
#include "ReadablePalette.h"
#include "ViewController.h"
#include "WinDelegate.h"
#include "ui_MainWindow.h"
#include "ui_ReEnterPasswordSheet.h"

namespace tallyra::app {

MainInterface::MainInterface(const Installation& installation)
    : window_(std::make_unique<QMainWindow>()),
      windowUi_(std::make_unique<Ui::MainWindow>()),
      sheetUi_(std::make_unique<Ui::ReEnterPasswordSheet>()),
      winDelegate_(std::make_unique<WinDelegate>()),
      appDelegate_(std::make_unique<AppDelegate>()),
      viewController_(std::make_unique<ViewController>(installation)) {
    // Before any combo box is asked for its interface.
    installNamedComboBoxAccessibility();
    windowUi_->setupUi(window_.get());
    // The sheet belongs to the window and is shown over it (window-modal).
    sheet_ = new QDialog(window_.get());
    sheetUi_->setupUi(sheet_);

    const Ui::MainWindow& w = *windowUi_;
    const Ui::ReEnterPasswordSheet& s = *sheetUi_;
    ViewController& vc = *viewController_;

    // Disabled fields and placeholders as readable as the rest, in the
    // desktop's palette.
    keepTextReadable(window_.get());
    keepTextReadable(sheet_);
    // Wrapped texts (the introduction, the access line) take the height they
    // need, never the form's; the account's buttons keep apart.
    fitHeightToWidth(w.view);
    keepButtonsApart(w.accountButtonLayout);

    // The plain password fields start hidden: the masked ones show first.
    w.insecurePasswordTextField->hide();
    s.insecureReEnterPasswordTextField->hide();
    // The printer list offers only its items: an item index is always an
    // index into the printer IDs.
    w.printerComboBox->setEditable(false);
    // A queue name too long for the list shows whole over its item.
    showWholeItemTexts(w.printerComboBox);

    // Each password caption's mnemonic leads into the password field shown.
    new PasswordBuddy(w.passwordCaption, w.passwordTextField, w.insecurePasswordTextField);
    new PasswordBuddy(s.reEnterPasswordCaption, s.reEnterPasswordTextField,
                      s.insecureReEnterPasswordTextField);
    // The link reads first and is first in the tab order, but the form
    // starts on its first control.
    focusAtStart(window_.get(), w.printerComboBox);

    vc.setView(w.view);
    vc.setHereButton(w.hereButton);
    vc.setPrinterComboBox(w.printerComboBox);
    vc.setRetailerNameLabel(w.retailerNameLabel);
    vc.setDeviceNameLabel(w.deviceNameLabel);
    vc.setDeviceIDLabel(w.deviceIDLabel);
    vc.setUsernameTextField(w.usernameTextField);
    vc.setPasswordTextField(w.passwordTextField);
    vc.setInsecurePasswordTextField(w.insecurePasswordTextField);
    vc.setRegisterButton(w.registerButton);
    vc.setReloadButton(w.reloadButton);
    vc.setPrintDataUploadButton(w.printDataUploadButton);
    vc.setQrCodePrintSizeButton(w.qrCodePrintSizeButton);
    vc.setMicroReceiptSettingButton(w.microReceiptSettingButton);
    vc.setWindow(window_.get());
    vc.setReEnterPasswordWindow(sheet_);
    vc.setReEnterPasswordTextField(s.reEnterPasswordTextField);
    vc.setInsecureReEnterPasswordTextField(s.insecureReEnterPasswordTextField);
    vc.setWinDelegate(winDelegate_.get());
    vc.setShowPasswordButton(w.showPasswordButton);
    vc.setRegisterAgainAction(w.registerAgainAction);
    vc.setForgetPrinterAction(w.forgetPrinterAction);

    // The four password fields show and edit the delegate's one password.
    for (QLineEdit* field : {w.passwordTextField, w.insecurePasswordTextField,
                             s.reEnterPasswordTextField, s.insecureReEnterPasswordTextField}) {
        winDelegate_->bindPasswordField(field);
    }
    winDelegate_->setWindow(window_.get());

    // Actions: user choices only (activated, clicked), never the changes the
    // controller makes itself.
    QObject::connect(w.printerComboBox, &QComboBox::activated, &vc,
                     [&vc, c = w.printerComboBox] { vc.changedSelectedPrinter(c); });
    QObject::connect(w.showPasswordButton, &QCheckBox::clicked, &vc,
                     [&vc, b = w.showPasswordButton] { vc.changePasswordVisibility(b); });
    QObject::connect(w.hereButton, &QPushButton::clicked, &vc,
                     [&vc, b = w.hereButton] { vc.showCorvelCloudServicesSite(b); });
    QObject::connect(w.showServiceSiteAction, &QAction::triggered, &vc,
                     [&vc, a = w.showServiceSiteAction] { vc.showCorvelCloudServicesSite(a); });
    QObject::connect(w.dashboardButton, &QPushButton::clicked, &vc,
                     [&vc, b = w.dashboardButton] { vc.showWebDashboard(b); });
    QObject::connect(w.showWebDashboardAction, &QAction::triggered, &vc,
                     [&vc, a = w.showWebDashboardAction] { vc.showWebDashboard(a); });
    QObject::connect(w.aboutAction, &QAction::triggered, &vc, [&vc, window = window_.get()] {
        AppDelegate::aboutAlert(vc.installation()).runModal(window);
    });
    QObject::connect(w.registerAgainAction, &QAction::triggered, &vc,
                     [&vc, a = w.registerAgainAction] { vc.registerAgain(a); });
    QObject::connect(w.forgetPrinterAction, &QAction::triggered, &vc,
                     [&vc, a = w.forgetPrinterAction] { vc.forgetPrinter(a); });
    QObject::connect(w.registerButton, &QPushButton::clicked, &vc,
                     [&vc, b = w.registerButton] { vc.registerDevice(b); });
    QObject::connect(w.reloadButton, &QPushButton::clicked, &vc,
                     [&vc, b = w.reloadButton] { vc.reload(b); });
    QObject::connect(w.printDataUploadButton, &QCheckBox::clicked, &vc,
                     [&vc, b = w.printDataUploadButton] { vc.changedUploadSetting(b); });
    QObject::connect(w.qrCodePrintSizeButton, &QComboBox::activated, &vc,
                     [&vc, c = w.qrCodePrintSizeButton] { vc.changedQRCodePrintSize(c); });
    QObject::connect(w.microReceiptSettingButton, &QComboBox::activated, &vc,
                     [&vc, c = w.microReceiptSettingButton] { vc.changeMicroReceiptSetting(c); });
    QObject::connect(s.okButton, &QPushButton::clicked, &vc,
                     [&vc, b = s.okButton] { vc.enteredPassword(b); });
    QObject::connect(s.cancelButton, &QPushButton::clicked, &vc,
                     [&vc, b = s.cancelButton] { vc.canceledReEnterpassword(b); });
    QObject::connect(
        s.showReEnteredPasswordButton, &QCheckBox::clicked, &vc,
        [&vc, b = s.showReEnteredPasswordButton] { vc.changedReEnteredPasswordVisibility(b); });
}

MainInterface::~MainInterface() {
    // The controller and the delegate reach into the window: they go first.
    viewController_.reset();
    winDelegate_.reset();
    window_.reset();
}

QPushButton* MainInterface::dashboardButton() const { return windowUi_->dashboardButton; }
QAction* MainInterface::showServiceSiteAction() const { return windowUi_->showServiceSiteAction; }
QAction* MainInterface::showWebDashboardAction() const { return windowUi_->showWebDashboardAction; }
QAction* MainInterface::quitAction() const { return windowUi_->quitAction; }
QAction* MainInterface::aboutAction() const { return windowUi_->aboutAction; }

}  // namespace tallyra::app
