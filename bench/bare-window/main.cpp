// The baseline of bench_window_start: a bare Qt program that shows the setup
// window's widgets, built from the same MainWindow.ui, and does nothing else.
#include <QApplication>
#include <QMainWindow>

#include "ui_MainWindow.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    window.show();
    return QApplication::exec();
}
