// Alert: a modal message of the setup application (a message line, an
// informative text, a style and its buttons, and an optional detailed text
// with the technical cause, shown behind the box's "Show Details" button). ViewController builds
// its two shared login alerts once and the flows run them; main() shows a bad configuration file
// with one.
//
// Every alert runs through runModalAlert(), the one place where the
// application blocks for the user. The window tests queue answers in advance
// (answerNextAlert) and read back what was shown (takeShownAlerts); without a
// queued answer a real QMessageBox runs.
#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

class QWidget;

namespace tallyra::app {

class Alert {
  public:
    enum Style { kWarningStyle, kInformationalStyle, kCriticalStyle };

    // Without buttons the alert offers a single "OK".
    Alert(QString messageText, QString informativeText, Style style = kWarningStyle,
          QStringList buttons = {});

    const QString& messageText() const { return messageText_; }
    const QString& informativeText() const { return informativeText_; }
    Style style() const { return style_; }
    // The buttons as shown, first (the default button) to last.
    QStringList buttons() const;

    // The technical cause behind the message (an error's own description),
    // for a reader who wants to know more or reports the fault; empty for
    // none. Never a password, a session or a key.
    const QString& detailedText() const { return detailedText_; }
    Alert& setDetailedText(QString text) {
        detailedText_ = std::move(text);
        return *this;
    }
    // The button that Esc presses; the last one unless set. A question
    // whose last button is not the harmless answer names the harmless one.
    int escapeButton() const;
    Alert& setEscapeButton(int index) {
        escapeButton_ = index;
        return *this;
    }

    // Runs the alert application-modally over `parent` and returns the index
    // of the button the user pressed (0 is the first).
    int runModal(QWidget* parent = nullptr) const;

  private:
    QString messageText_;
    QString informativeText_;
    Style style_;
    QStringList buttons_;
    QString detailedText_;
    int escapeButton_ = -1;
};

// How many characters a text from outside may take in a label or an alert.
inline constexpr int kOneLineTextLength = 80;

// A text from outside (the service's retailer and device names, a device
// ID) as the window shows it inside its own texts: on one line, so that it
// cannot add lines of its own to a message or stretch a label, and at most
// `maxLength` characters, the last of them "…" when it was cut. Each line
// break becomes a visible "↵", a tab a space; other control characters and
// the bidirectional overrides, which could reorder what is shown around the
// text, are dropped. A character outside the basic plane is never split.
QString oneLineText(const QString& text, int maxLength = kOneLineTextLength);

// Runs `alert` modally: answers it from the queue of prepared answers when
// one is waiting, else with a real QMessageBox, during which the main queue's
// tasks wait. Records the alert with the answer either way. Main thread only.
int runModalAlert(const Alert& alert, QWidget* parent = nullptr);

// An alert as it was shown, with the index of the button that answered it.
struct ShownAlert {
    QString messageText;
    QString informativeText;
    Alert::Style style;
    QStringList buttons;
    int answer;
    QString detailedText;
};

// Test seam: the next alert is answered with `buttonIndex` instead of waiting
// for the user. Answers are used in the order they were queued.
void answerNextAlert(int buttonIndex);
// The alerts shown since the last call, oldest first; clears the record.
std::vector<ShownAlert> takeShownAlerts();
// Drops queued answers that no alert used; returns how many there were.
int discardAlertAnswers();

}  // namespace tallyra::app
