#include "BusyFeedback.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

namespace tallyra::app {

BusyFeedback::BusyFeedback(QWidget* parent)
    : QWidget(parent), indicator_(new QProgressBar(this)), line_(new QLabel(this)) {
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
}

void BusyFeedback::setActivity(const QString& line) {
    line_->setText(line);
    setAccessibleDescription(line);
    setVisible(!line.isEmpty());
    if (!line.isEmpty()) {
        // Screen readers hear the new step, as they would a status bar.
        QAccessibleEvent event(line_, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

QString BusyFeedback::activity() const { return isHidden() ? QString() : line_->text(); }

}  // namespace tallyra::app
