/*
 * Cuts the chosen item's text to the edit field's width whenever the style option is filled, so
 * painting and shownText() agree. Hovering compares that cut text with currentText() to decide
 * whether the whole name needs a tooltip. Nothing is cached, so each call measures the box as it
 * is now.
 */
#include "ElidedComboBox.h"

#include <QHelpEvent>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolTip>
#include <algorithm>

namespace tallyra::app {

ElidedComboBox::ElidedComboBox(QWidget* parent) : QComboBox(parent) {}

int ElidedComboBox::textWidth(const QStyleOptionComboBox& option) const {
    QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    int width = field.width() - 2;  // the style keeps a pixel free on each side
    // An icon costs its width and a 4-pixel gap: a 100-pixel field with a 16-pixel icon leaves 100
    // - 2 - 20 = 78.
    if (!option.currentIcon.isNull()) width -= option.iconSize.width() + 4;
    return std::max(0, width);
}

int ElidedComboBox::textWidth() const {
    QStyleOptionComboBox option;
    QComboBox::initStyleOption(&option);
    return textWidth(option);
}

void ElidedComboBox::initStyleOption(QStyleOptionComboBox* option) const {
    QComboBox::initStyleOption(option);
    if (isEditable()) return;  // the line edit shows the text
    // Only the option's copy is cut; currentText() stays whole, and event() relies on that
    // difference.
    option->currentText =
        fontMetrics().elidedText(option->currentText, Qt::ElideRight, textWidth(*option));
}

QString ElidedComboBox::shownText() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return option.currentText;
}

bool ElidedComboBox::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && shownText() != currentText()) {
        // The box's own tooltip, then the whole name it cannot show.
        const QString whole = currentText();
        const QString tip = toolTip().isEmpty() ? whole : toolTip() + u'\n' + whole;
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
        return true;
    }
    return QComboBox::event(event);
}

}  // namespace tallyra::app
