#include "BusyFeedback.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

namespace tallyra::app {

BusyFeedback::BusyFeedback(QWidget* parent)
    : QWidget(parent),
      indicator_(new QProgressBar(this)),
      line_(new QLabel(this)),
      passingTimer_(new QTimer(this)) {
    setObjectName(QStringLiteral("busyFeedback"));
    setAccessibleName(QStringLiteral("Activity"));
    // No range: the bar moves without claiming how far the work is.
    indicator_->setRange(0, 0);
    indicator_->setTextVisible(false);
    indicator_->setMaximumWidth(120);
    indicator_->setAccessibleName(QStringLiteral("Working"));
    // The line comes from this application alone, yet plain text costs nothing.
    line_->setTextFormat(Qt::PlainText);
    line_->setAccessibleName(QStringLiteral("Activity"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(indicator_);
    layout->addWidget(line_, 1);
    // Its row stays reserved while it is hidden, so that the window does not
    // grow and shrink with every attempt and save.
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    hide();
    passingTimer_->setSingleShot(true);
    passingTimer_->setInterval(kPassingTimeMs);
    connect(passingTimer_, &QTimer::timeout, this, [this] {
        passing_.clear();
        update();
    });
}

void BusyFeedback::setActivity(const QString& line) {
    if (line == activity_) return;
    activity_ = line;
    // Work that starts ends what was said of the work before.
    if (!line.isEmpty()) {
        passing_.clear();
        passingTimer_->stop();
    }
    update();
    if (!line.isEmpty()) announce(line);
}

void BusyFeedback::sayDone(const QString& line) {
    passing_ = line;
    passingTimer_->start();
    update();
    if (activity_.isEmpty()) announce(line);
}

void BusyFeedback::update() {
    const QString shown = activity_.isEmpty() ? passing_ : activity_;
    line_->setText(shown);
    setAccessibleDescription(shown);
    indicator_->setVisible(!activity_.isEmpty());
    setVisible(!shown.isEmpty());
}

void BusyFeedback::announce(const QString& text) {
    // Screen readers hear the new line, as they would a status bar's.
    line_->setAccessibleName(text);
    QAccessibleEvent event(line_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

QString BusyFeedback::activity() const { return isHidden() ? QString() : line_->text(); }

}  // namespace tallyra::app
