// BusyFeedback: the setup window's sign of work in progress, an indeterminate
// progress bar with one line that says what runs ("Signing in to Corvel Cloud
// Services…", "Saving the account file…"). ViewController builds it into the
// view below the form, shows it while a registration, a re-login or a save
// runs and hides it when the window is idle; the window's wait cursor goes
// with it (set by ViewController on the window, never as an override cursor,
// so that the alerts keep their own).
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace tallyra::app {

class BusyFeedback : public QWidget {
    Q_OBJECT

  public:
    explicit BusyFeedback(QWidget* parent = nullptr);

    // Shows the indicator with `line`; an empty line hides both.
    void setActivity(const QString& line);
    // What is shown now; empty while hidden.
    QString activity() const;

    QProgressBar* indicator() const { return indicator_; }
    QLabel* line() const { return line_; }

  private:
    QProgressBar* indicator_;
    QLabel* line_;
};

}  // namespace tallyra::app
