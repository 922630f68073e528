/*
 * Offers the address to the desktop first and only on a refusal logs it and blocks in an alert
 * that shows it.
 */
#include "WebPage.h"

#include <QDesktopServices>

#include "Alert.h"
#include "DiagnosticLog.h"

namespace tallyra::app {

Alert noBrowserAlert(const QUrl& url) {
    return Alert(QStringLiteral("No web browser could be opened"),
                 QStringLiteral("The page could not be handed to a web browser: none is "
                                "installed, or the desktop cannot start one.\n\nOpen this "
                                "address in a browser yourself:\n") +
                     url.toString(),
                 Alert::kWarningStyle, {QStringLiteral("OK")});
}

bool openWebPage(const QUrl& url, QWidget* parent) {
    // True means the desktop accepted the request; the browser itself may still fail to start or
    // to load the page.
    if (QDesktopServices::openUrl(url)) return true;
    diagnosticLog("No web browser took %s", url.toString().toStdString().c_str());
    noBrowserAlert(url).runModal(parent);
    return false;
}

}  // namespace tallyra::app
