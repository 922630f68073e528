#include "FormLayout.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLayout>
#include <QPointer>
#include <QStyle>
#include <QWidget>

namespace tallyra::app {

namespace {

class HeightForWidth : public QObject {
  public:
    explicit HeightForWidth(QWidget* view) : QObject(view), view_(view) {
        view->installEventFilter(this);
        fit();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // A new width, or contents that ask for another height (a line shown
        // or hidden, a longer text).
        if (watched == view_ &&
            (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
            fit();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    void fit() {
        QLayout* layout = view_ ? view_->layout() : nullptr;
        if (!layout || !layout->hasHeightForWidth()) return;
        const int needed = layout->totalMinimumHeightForWidth(view_->width());
        // The height depends on the width alone, so this settles at once.
        if (needed != view_->minimumHeight()) view_->setMinimumHeight(needed);
    }

    QPointer<QWidget> view_;
};

}  // namespace

void fitHeightToWidth(QWidget* view) {
    if (view) new HeightForWidth(view);
}

void keepButtonsApart(QBoxLayout* row) {
    if (!row || row->spacing() > 0) return;
    QWidget* parent = row->parentWidget();
    const QStyle* style = parent ? parent->style() : nullptr;
    if (!style) return;
    int spacing = style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, parent);
    // A style that leaves the spacing to each pair of controls.
    if (spacing < 0) {
        spacing = style->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton,
                                       Qt::Horizontal, nullptr, parent);
    }
    row->setSpacing(spacing > 0 ? spacing : 6);
}

}  // namespace tallyra::app
