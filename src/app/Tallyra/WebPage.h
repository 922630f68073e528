// WebPage: hands an address of the service's web pages to the user's
// browser, and says so in an alert when no browser took it (none installed,
// or none the desktop can start), with the address to open by hand. The
// window's two link actions (the service site, the web dashboard) call it.
#pragma once

#include <QUrl>

class QWidget;

namespace tallyra::app {

class Alert;

// The alert for `url` that no browser took.
Alert noBrowserAlert(const QUrl& url);

// Opens `url` in the browser; when the hand-over fails, runs noBrowserAlert
// over `parent` and returns false.
bool openWebPage(const QUrl& url, QWidget* parent);

}  // namespace tallyra::app
