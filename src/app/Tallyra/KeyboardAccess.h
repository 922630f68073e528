// KeyboardAccess: what keeps the setup window and the re-enter-password
// sheet usable from the keyboard and readable while their controls change.
// A password caption's mnemonic must lead into the password field the user
// sees: the masked and the plain field take turns, so PasswordBuddy moves
// the caption's buddy to whichever of the two is shown, whoever shows or
// hides them. focusAtStart puts the focus on the window's first control when
// the window comes up without one (the view decides otherwise when it wants
// typing to start in a field). showWholeItemTexts gives the queue list's
// items their whole names as tooltips. MainInterface sets them up when it
// builds the interface.
#pragma once

#include <QObject>
#include <QPointer>

class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace tallyra::app {

class PasswordBuddy : public QObject {
    Q_OBJECT

  public:
    // Owned by `caption`; follows `masked` and `plain` from now on.
    PasswordBuddy(QLabel* caption, QLineEdit* masked, QLineEdit* plain);

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void follow();

    QPointer<QLabel> caption_;
    QPointer<QLineEdit> masked_;
    QPointer<QLineEdit> plain_;
};

// Gives `first` the focus each time `window` is shown while nothing in it
// has the focus.
void focusAtStart(QWidget* window, QWidget* first);

// Keeps every item of `box` with its whole text as its tooltip, for the
// names too long for the box and its list.
void showWholeItemTexts(QComboBox* box);

}  // namespace tallyra::app
