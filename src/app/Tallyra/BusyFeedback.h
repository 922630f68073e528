// BusyFeedback: the setup window's sign of work in progress, an indeterminate
// progress bar with one line that says what runs ("Signing in to Corvel Cloud
// Services…", "Saving the account file…"). ViewController builds it into the
// view below the form, shows it while a registration, a re-login or a save
// runs and hides it when the window is idle; the window's wait cursor goes
// with it (set by ViewController on the window, never as an override cursor,
// so that the alerts keep their own). When work has ended well it says so in
// the same row for a few seconds ("Saved", "Signed in again"), without the
// indicator, and then clears by itself; work that starts meanwhile takes the
// row at once. Both lines are announced to assistive tools.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QTimer;

namespace tallyra::app {

class BusyFeedback : public QWidget {
    Q_OBJECT

  public:
    explicit BusyFeedback(QWidget* parent = nullptr);

    // Shows the indicator with `line`; an empty line hides both (or leaves
    // a passing line that still has time to show).
    void setActivity(const QString& line);
    // What is shown now; empty while hidden.
    QString activity() const;
    // Says `line` for kPassingTime, without the indicator, while no work is
    // shown; a later one replaces it.
    void sayDone(const QString& line);
    // How long a passing line stays.
    static constexpr int kPassingTimeMs = 4000;

    QProgressBar* indicator() const { return indicator_; }
    QLabel* line() const { return line_; }

  private:
    // Shows the activity, else the passing line, else nothing.
    void update();
    // Tells assistive tools that the row now says `text`.
    void announce(const QString& text);

    QProgressBar* indicator_;
    QLabel* line_;
    QTimer* passingTimer_;
    QString activity_;
    QString passing_;
};

}  // namespace tallyra::app
