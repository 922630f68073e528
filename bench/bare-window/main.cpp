// The baseline of bench_window_start: a bare Qt program that shows the setup
// window's widgets, built from the same MainWindow.ui, and does nothing else.
// It links the libraries the setup application links (libcurl, libcups,
// libcrypto), so that loading them at start is in both figures and the ratio
// is of the application's own work.
#include <cups/cups.h>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <QApplication>
#include <QMainWindow>

#include "ui_MainWindow.h"

namespace {

// One function of each library, never called: the reference is what makes
// the linker keep the library (it drops those a program does not use).
[[maybe_unused]] void* const kLinked[] = {reinterpret_cast<void*>(&curl_version),
                                          reinterpret_cast<void*>(&cupsLastError),
                                          reinterpret_cast<void*>(&OpenSSL_version)};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    window.show();
    return QApplication::exec();
}
