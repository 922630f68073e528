#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "AppDelegate.h"
#include "MainInterface.h"
#include "ViewController.h"
#include "WinDelegate.h"

namespace tallyra::test {

namespace {

std::vector<std::string> gAnnounced;
QAccessible::UpdateHandler gPreviousHandler = nullptr;
bool gWasActive = false;

void recordAnnouncement(QAccessibleEvent* event) {
    if (event->type() != QAccessible::NameChanged) return;
    if (QAccessibleInterface* iface = event->accessibleInterface()) {
        gAnnounced.push_back(iface->text(QAccessible::Name).toStdString());
    }
}

}  // namespace

Announcements::Announcements() {
    gAnnounced.clear();
    gWasActive = QAccessible::isActive();
    // Events are only sent while assistive tools are said to be listening.
    QAccessible::setActive(true);
    gPreviousHandler = QAccessible::installUpdateHandler(recordAnnouncement);
}

Announcements::~Announcements() {
    QAccessible::installUpdateHandler(gPreviousHandler);
    QAccessible::setActive(gWasActive);
    gAnnounced.clear();
}

std::vector<std::string> Announcements::names() const { return gAnnounced; }

// Qt keeps one handler per scheme for the whole application and calls it by the method's name, so
// "open" must stay invokable under that name. Only one catcher can be in use at a time.
UrlCatcher::UrlCatcher() {
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
}

// Gives both schemes back to Qt's default handling, so addresses are caught only while the catcher
// lives.
UrlCatcher::~UrlCatcher() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

// The fully encoded form gives one spelling to compare with: a space, for instance, would appear
// as %20.
void UrlCatcher::open(const QUrl& url) {
    opened_.push_back(url.toString(QUrl::FullyEncoded).toStdString());
}

// Returns the status the loop ended with, or kEventLoopTimedOut if nothing ended it within the
// limit, so a quit that never comes fails the test instead of hanging it. The guard is local:
// after a timely end it cannot fire into a later loop.
int runEventLoopUntilQuit(std::chrono::milliseconds limit) {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kEventLoopTimedOut); });
    guard.start(limit);
    const int status = QApplication::exec();
    // Clears the request for the next run; a caller therefore cannot read it after this function
    // returns.
    app::AppDelegate::resetTerminationRequest();
    return status;
}

// Moves by keys, as a user does, so the box's signals come as in real use. From item 3 to item 1
// it presses Home (0) and Down once; from 1 to 3, Down twice; for the current item, nothing.
void chooseItem(QComboBox* box, int index) {
    box->setFocus();
    if (index < box->currentIndex()) {
        QTest::keyClick(box, Qt::Key_Home);
    }
    while (box->currentIndex() < index) {
        const int before = box->currentIndex();
        QTest::keyClick(box, Qt::Key_Down);
        // A key that moves nothing, as at the end of the list, would repeat for ever. The box then
        // stays where it is, so an index past the end ends on the last item reachable.
        if (box->currentIndex() == before) break;
    }
}

// The limit counts from here, not from the moment the alert is asked for. The timer's callback
// holds this object's address, so the object must stay in place while it is armed.
MessageBoxAnswer::MessageBoxAnswer(std::string what, std::function<void(QMessageBox*)> answer,
                                   std::function<bool(QMessageBox*)> accept,
                                   std::chrono::milliseconds limit)
    : what_(std::move(what)),
      answer_(std::move(answer)),
      accept_(std::move(accept)),
      limit_(limit),
      deadline_(std::chrono::steady_clock::now() + limit),
      timer_(std::make_unique<QTimer>()) {
    // Single-shot, because look() arms it again itself. No second look can start while the answer
    // runs, even if that answer opens an event loop of its own.
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { look(); });
    timer_->start(0);
}

MessageBoxAnswer::~MessageBoxAnswer() { timer_->stop(); }

void MessageBoxAnswer::look() {
    // Null when no modal widget is up, and the cast also gives null for one that is not a message
    // box; both count as "not yet". An empty accept_ takes any message box.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box && (!accept_ || accept_(box))) {
        if (late_) {
            // The test has failed already; the box goes as a user's Esc.
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            // Set before the callback, which may end the box or run further events. Returning
            // without arming the timer is what limits the answer to one.
            answered_ = true;
            answer_(box);
            return;
        }
    } else if (!late_ && std::chrono::steady_clock::now() >= deadline_) {
        // Reports the failure once only. A box found at the same look as the deadline is still
        // answered, as the time is checked only when there is none.
        late_ = true;
        ADD_FAILURE() << what_ << " did not appear within " << limit_.count() << " ms";
    }
    // Again soon while the box may still come; after the limit, only to close it.
    timer_->start(late_ ? 50 : 5);
}

UnansweredAlertGuard::UnansweredAlertGuard(std::chrono::milliseconds limit)
    : limit_(limit), timer_(std::make_unique<QTimer>()) {
    // A timer runs inside a modal box's own event loop too.
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { look(); });
    timer_->start(100);
}

UnansweredAlertGuard::~UnansweredAlertGuard() = default;

void UnansweredAlertGuard::look() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    const auto now = std::chrono::steady_clock::now();
    if (box != seen_) {
        seen_ = box;
        since_ = now;
        return;
    }
    if (!box || now - since_ < limit_) return;
    ADD_FAILURE() << "a message box nobody answered was up for "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count()
                  << " ms; closed with Esc. On screen: " << describeScreen();
    seen_ = nullptr;
    QTest::keyClick(box, Qt::Key_Escape);
}

std::string describeScreen() {
    std::string out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        if (!out.empty()) out += "; ";
        out += nameOf(w);
        if (!w->windowTitle().isEmpty()) out += " \"" + w->windowTitle().toStdString() + "\"";
        if (w == QApplication::activeModalWidget()) out += " (modal)";
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            out += ": \"" + box->text().toStdString() + "\" / \"" +
                   box->informativeText().toStdString() + "\", buttons";
            for (QAbstractButton* b : box->buttons()) out += " [" + b->text().toStdString() + "]";
        }
    }
    return out.empty() ? std::string("no window") : out;
}

namespace {
std::string text(const QString& s) { return s.toStdString(); }
}  // namespace

// "Shown" is the widget's own flag, !isHidden(), and not isVisible(), so it holds even while the
// window itself is not up. The password is read from the delegate and from both fields separately,
// so a broken binding shows as a difference.
ViewState captureViewState(app::MainInterface& ui) {
    app::ViewController& vc = ui.viewController();
    ViewState s;
    s.comboShown = !vc.printerComboBox()->isHidden();
    s.retailerName = text(vc.retailerNameLabel()->text());
    s.deviceName = text(vc.deviceNameLabel()->text());
    s.deviceId = text(vc.deviceIDLabel()->text());
    s.usernameEnabled = vc.usernameTextField()->isEnabled();
    s.username = text(vc.usernameTextField()->text());
    s.password = vc.winDelegate()->password();
    s.secureText = text(vc.passwordTextField()->text());
    s.insecureText = text(vc.insecurePasswordTextField()->text());
    s.secureShown = !vc.passwordTextField()->isHidden();
    s.secureEnabled = vc.passwordTextField()->isEnabled();
    s.insecureShown = !vc.insecurePasswordTextField()->isHidden();
    s.insecureEnabled = vc.insecurePasswordTextField()->isEnabled();
    s.showPasswordEnabled = vc.showPasswordButton()->isEnabled();
    s.showPasswordOn = vc.showPasswordButton()->isChecked();
    s.registerEnabled = vc.registerButton()->isEnabled();
    s.reloadShown = !vc.reloadButton()->isHidden();
    s.reloadEnabled = vc.reloadButton()->isEnabled();
    s.uploadEnabled = vc.printDataUploadButton()->isEnabled();
    s.uploadOn = vc.printDataUploadButton()->isChecked();
    s.qrEnabled = vc.qrCodePrintSizeButton()->isEnabled();
    s.qrItem = vc.qrCodePrintSizeButton()->currentIndex();
    s.microEnabled = vc.microReceiptSettingButton()->isEnabled();
    s.microItem = vc.microReceiptSettingButton()->currentIndex();
    s.selectedPrinterID = vc.selectedPrinterID();
    return s;
}

// googletest finds this by its name in the namespace of ViewState and uses it in failure messages.
// It prints every field that captureViewState fills; a new one has to be added in both, or a
// difference in it would not be seen in the message.
void PrintTo(const ViewState& s, std::ostream* out) {
    *out << "{combo " << (s.comboShown ? "shown" : "hidden") << ", labels '" << s.retailerName
         << "' '" << s.deviceName << "' '" << s.deviceId << "', user '" << s.username << "' "
         << (s.usernameEnabled ? "enabled" : "disabled") << ", password '" << s.password
         << "' fields '" << s.secureText << "'/'" << s.insecureText << "', secure "
         << (s.secureShown ? "shown" : "hidden") << "/"
         << (s.secureEnabled ? "enabled" : "disabled") << ", plain "
         << (s.insecureShown ? "shown" : "hidden") << "/"
         << (s.insecureEnabled ? "enabled" : "disabled") << ", show-password "
         << (s.showPasswordOn ? "on" : "off") << "/"
         << (s.showPasswordEnabled ? "enabled" : "disabled") << ", register "
         << (s.registerEnabled ? "enabled" : "disabled") << ", reload "
         << (s.reloadShown ? "shown" : "hidden") << "/"
         << (s.reloadEnabled ? "enabled" : "disabled") << ", upload " << (s.uploadOn ? "on" : "off")
         << "/" << (s.uploadEnabled ? "enabled" : "disabled") << ", qr item " << s.qrItem << "/"
         << (s.qrEnabled ? "enabled" : "disabled") << ", micro item " << s.microItem << "/"
         << (s.microEnabled ? "enabled" : "disabled") << ", selected '" << s.selectedPrinterID
         << "'}";
}

// Texts not set here stay empty. Hidden or disabled widgets count too: the reload button is
// enabled though hidden, and upload is on though it cannot be changed.
ViewState unregisteredState(const std::string& printerId) {
    ViewState s;
    s.comboShown = true;
    s.usernameEnabled = true;
    s.secureShown = true;
    s.secureEnabled = true;
    s.insecureShown = false;
    s.insecureEnabled = true;
    s.showPasswordEnabled = true;
    s.showPasswordOn = false;
    s.registerEnabled = true;
    s.reloadShown = false;
    s.reloadEnabled = true;
    s.uploadEnabled = false;
    s.uploadOn = true;
    s.qrEnabled = false;
    s.qrItem = 1;
    s.microEnabled = false;
    s.microItem = 0;
    s.selectedPrinterID = printerId;
    return s;
}

// upload decides three values: the switch itself and whether the two choices below it are enabled.
// With false they are disabled but still show qrItem and microItem. The password is eight
// asterisks in the delegate and in both fields.
ViewState registeredState(const std::string& printerId, const std::string& retailer,
                          const std::string& deviceName, const std::string& deviceId,
                          const std::string& username, bool upload, int qrItem, int microItem) {
    ViewState s;
    s.comboShown = true;
    s.retailerName = retailer;
    s.deviceName = deviceName;
    s.deviceId = deviceId;
    s.usernameEnabled = false;
    s.username = username;
    s.password = s.secureText = s.insecureText = "********";
    s.secureShown = true;
    s.secureEnabled = false;
    s.insecureShown = false;
    s.insecureEnabled = false;
    s.showPasswordEnabled = false;
    s.showPasswordOn = false;
    s.registerEnabled = false;
    s.reloadShown = true;
    s.reloadEnabled = true;
    s.uploadEnabled = true;
    s.uploadOn = upload;
    s.qrEnabled = upload;
    s.qrItem = qrItem;
    s.microEnabled = upload;
    s.microItem = microItem;
    s.selectedPrinterID = printerId;
    return s;
}

// Rows first, then left to right, in screen coordinates because the widgets may have different
// parents. With a at 10 to 29, its centre is 19: a b starting at 30 is in a later row, while one
// of the same height starting at 15 shares the row, and the left edges decide.
bool readsBefore(const QWidget* a, const QWidget* b) {
    const QRect ra(a->mapToGlobal(QPoint(0, 0)), a->size());
    const QRect rb(b->mapToGlobal(QPoint(0, 0)), b->size());
    if (ra.center().y() < rb.top()) return true;
    if (rb.center().y() < ra.top()) return false;
    return ra.left() < rb.left();
}

std::string nameOf(const QObject* object) {
    return object->objectName().toStdString() + " (" + object->metaObject()->className() + ")";
}

// The names of the widgets that Tab should reach, in the order they are read. The window must be
// shown, since isVisible() is false for everything in a hidden one and the list would be empty.
std::vector<std::string> stopsInReadingOrder(QWidget& window) {
    std::vector<QWidget*> stops;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        // findChildren also goes into dialogs owned by the window, which the first test leaves
        // out. The focus test is on one bit, so a strong focus policy counts and a click-only one
        // does not. A widget with a focus proxy passes the focus on and is no stop itself.
        if (w->window() == &window && w->isVisible() && w->isEnabled() &&
            (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
            stops.push_back(w);
        }
    }
    std::sort(stops.begin(), stops.end(), readsBefore);
    std::vector<std::string> names;
    for (QWidget* w : stops) names.push_back(nameOf(w));
    return names;
}

}  // namespace tallyra::test
