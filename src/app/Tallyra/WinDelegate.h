// WinDelegate: the setup window's delegate. It holds the one password text
// that both password pairs show (the window's masked and plain fields and the
// re-enter-password sheet's), tied to the four fields both ways, and it ends
// the application when the window is closed, once the close question (set
// by ViewController: work still running or not saved) lets it. MainInterface
// creates it with the window; ViewController and the flows set the password
// through it.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <string>

#include "ThreadSafety.h"

class QLineEdit;
class QWidget;

namespace tallyra::app {

class WinDelegate : public QObject {
    Q_OBJECT

  public:
    explicit WinDelegate(QObject* parent = nullptr);

    // Atomic accessors: safe from any thread. The bound fields follow a new
    // value on the GUI thread.
    std::string password() const;
    void setPassword(std::string password);

    // Ties `field` to password(): typing into it sets the password, setting
    // the password changes its text. A field is only written when its text
    // differs, so no edit echoes back.
    void bindPasswordField(QLineEdit* field);

    // Makes this object the delegate of `window`: a close of the window asks
    // windowShouldClose() first.
    void setWindow(QWidget* window);
    QWidget* window() const { return window_; }

    // Asked before the window closes; false keeps it open. Without one the
    // window always closes.
    void setCloseQuestion(std::function<bool()> question) { closeQuestion_ = std::move(question); }

    // Asks the close question (unless termination is already under way:
    // quitting closes the window once more, and the user has answered), then
    // asks the application to terminate and answers yes: closing the setup
    // window ends the application.
    bool windowShouldClose(QWidget* window);

  signals:
    void passwordChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    mutable Mutex mutex_;
    std::string password_ TALLYRA_GUARDED_BY(mutex_);
    QPointer<QWidget> window_;
    std::function<bool()> closeQuestion_;
};

}  // namespace tallyra::app
