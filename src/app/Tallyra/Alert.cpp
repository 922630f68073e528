#include "Alert.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <deque>
#include <optional>
#include <utility>

#include "QtMainQueue.h"
#include "ThreadSafety.h"

namespace tallyra::app {

namespace {

Mutex gSeamMutex;
std::deque<int> gAnswers TALLYRA_GUARDED_BY(gSeamMutex);
std::vector<ShownAlert> gShown TALLYRA_GUARDED_BY(gSeamMutex);

QMessageBox::Icon iconFor(Alert::Style style) {
    switch (style) {
        case Alert::kInformationalStyle:
            return QMessageBox::Information;
        case Alert::kCriticalStyle:
            return QMessageBox::Critical;
        case Alert::kWarningStyle:
            break;
    }
    return QMessageBox::Warning;
}

int runMessageBox(const Alert& alert, QWidget* parent) {
    QMessageBox box(parent);
    box.setWindowTitle(QGuiApplication::applicationDisplayName());
    box.setIcon(iconFor(alert.style()));
    // Alert texts carry outside text (file names, server answers): never let
    // the box read them as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(alert.messageText());
    box.setInformativeText(alert.informativeText());
    if (auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    const QStringList titles = alert.buttons();
    std::vector<QPushButton*> buttons;
    buttons.reserve(static_cast<std::size_t>(titles.size()));
    for (int i = 0; i < titles.size(); ++i) {
        buttons.push_back(
            box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box.setDefaultButton(buttons.front());
    // Escape answers with the last button, as a cancel button would, unless
    // the alert names another.
    box.setEscapeButton(buttons[static_cast<std::size_t>(alert.escapeButton())]);
    // Plain text too: a QMessageBox shows its detailed text in a plain text
    // editor.
    if (!alert.detailedText().isEmpty()) box.setDetailedText(alert.detailedText());
    // A box of a few words would be narrower than its own title, which the
    // window manager then cuts: the box keeps room for the whole title
    // beside an icon and three window buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int titleWidth = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 160;
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.setWindowModality(Qt::ApplicationModal);
    {
        // The box's own event loop must not run the main queue's tasks: a
        // completion that arrives meanwhile runs after the alert returns.
        QtMainQueue::ModalScope modal;
        box.exec();
    }
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    }
    return static_cast<int>(buttons.size()) - 1;
}

}  // namespace

// Line breaks become a visible sign, with CR LF counted once, and tabs become spaces: "a", CR, LF,
// "b", tab, "c" gives "a↵b c". Other control characters go, as do the bidirectional controls,
// which could display the line in another order than it is stored. maxLength counts UTF-16 units
// including the ellipsis; below 1 it sets no limit.
QString oneLineText(const QString& text, int maxLength) {
    constexpr char16_t kLineBreakSign = u'\u21b5';
    constexpr char16_t kEllipsis = u'\u2026';
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t ch = text[i].unicode();
        if (ch == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
        if (ch == u'\n' || ch == u'\r' || ch == u'\v' || ch == u'\f' || ch == u'\u0085' ||
            ch == u'\u2028' || ch == u'\u2029') {
            line += QChar(kLineBreakSign);
        } else if (ch == u'\t') {
            line += QLatin1Char(' ');
        } else if (text[i].category() == QChar::Other_Control ||
                   (ch >= u'\u202a' && ch <= u'\u202e') || (ch >= u'\u2066' && ch <= u'\u2069')) {
            // Dropped: nothing a reader could make sense of.
        } else {
            line += text[i];
        }
    }
    if (maxLength < 1 || line.size() <= maxLength) return line;
    // One unit is kept for the ellipsis: "abcdefg" with a limit of 5 becomes "abcd…". If a
    // surrogate pair sits across that cut, only three units stay before the ellipsis.
    qsizetype keep = maxLength - 1;
    // The cut falls between the two halves of a pair: the pair goes whole.
    if (keep > 0 && line[keep].isLowSurrogate() && line[keep - 1].isHighSurrogate()) --keep;
    return line.left(keep) + QChar(kEllipsis);
}

Alert::Alert(QString messageText, QString informativeText, Style style, QStringList buttons)
    : messageText_(std::move(messageText)),
      informativeText_(std::move(informativeText)),
      style_(style),
      buttons_(std::move(buttons)) {}

// Never empty, which runMessageBox relies on when it takes the first button as default and indexes
// the escape button.
QStringList Alert::buttons() const {
    return buttons_.isEmpty() ? QStringList{QStringLiteral("OK")} : buttons_;
}

// An index outside the list falls back to the last button: with two buttons, both -1 and 2 give 1.
int Alert::escapeButton() const {
    const int count = static_cast<int>(buttons().size());
    return escapeButton_ >= 0 && escapeButton_ < count ? escapeButton_ : count - 1;
}

int Alert::runModal(QWidget* parent) const { return runModalAlert(*this, parent); }

// The mutex is held only to take the answer and again to record it, not while the box is open. The
// box runs its own event loop, and a nested alert or a call to the functions below would otherwise
// block on the lock. Alerts are therefore recorded in the order they are answered, not opened.
int runModalAlert(const Alert& alert, QWidget* parent) {
    std::optional<int> prepared;
    {
        MutexLock lock(gSeamMutex);
        if (!gAnswers.empty()) {
            prepared = gAnswers.front();
            gAnswers.pop_front();
        }
    }
    const int answer = prepared ? *prepared : runMessageBox(alert, parent);
    MutexLock lock(gSeamMutex);
    gShown.push_back(ShownAlert{alert.messageText(), alert.informativeText(), alert.style(),
                                alert.buttons(), answer, alert.detailedText()});
    return answer;
}

void answerNextAlert(int buttonIndex) {
    MutexLock lock(gSeamMutex);
    gAnswers.push_back(buttonIndex);
}

std::vector<ShownAlert> takeShownAlerts() {
    MutexLock lock(gSeamMutex);
    // The exchange leaves the record empty, so each alert is handed out once.
    return std::exchange(gShown, {});
}

// The count tells the caller how many prepared answers no alert had used.
int discardAlertAnswers() {
    MutexLock lock(gSeamMutex);
    const int n = static_cast<int>(gAnswers.size());
    gAnswers.clear();
    return n;
}

}  // namespace tallyra::app
