// MainInterface: what the application's interface files make at start-up.
// It builds the setup window (MainWindow.ui) and the re-enter-password sheet
// (ReEnterPasswordSheet.ui), creates ViewController, WinDelegate and
// AppDelegate, and connects every outlet, action and password binding, as an
// interface file's connections would. main() builds the application's
// interface through it and so do the window tests; either then calls
// viewController().awakeFromNib() once.
#pragma once

#include <memory>

#include "Installation.h"

class QDialog;
class QMainWindow;
class QPushButton;
class QAction;

namespace Ui {
class MainWindow;
class ReEnterPasswordSheet;
}  // namespace Ui

namespace tallyra::app {

class AppDelegate;
class ViewController;
class WinDelegate;

class MainInterface {
  public:
    explicit MainInterface(const Installation& installation);
    ~MainInterface();
    MainInterface(const MainInterface&) = delete;
    MainInterface& operator=(const MainInterface&) = delete;

    QMainWindow& window() { return *window_; }
    QDialog& reEnterPasswordWindow() { return *sheet_; }
    ViewController& viewController() { return *viewController_; }
    WinDelegate& winDelegate() { return *winDelegate_; }
    AppDelegate& appDelegate() { return *appDelegate_; }

    // Controls without an outlet of the controller.
    QPushButton* dashboardButton() const;
    QAction* showServiceSiteAction() const;
    QAction* showWebDashboardAction() const;
    QAction* quitAction() const;
    QAction* aboutAction() const;

  private:
    std::unique_ptr<QMainWindow> window_;
    std::unique_ptr<Ui::MainWindow> windowUi_;
    QDialog* sheet_ = nullptr;  // owned by the window
    std::unique_ptr<Ui::ReEnterPasswordSheet> sheetUi_;
    std::unique_ptr<WinDelegate> winDelegate_;
    std::unique_ptr<AppDelegate> appDelegate_;
    std::unique_ptr<ViewController> viewController_;
};

}  // namespace tallyra::app
