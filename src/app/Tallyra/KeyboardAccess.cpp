/*
 * Keeps focus, caption buddy and item tooltips right by reacting to events and model signals, so
 * callers set each helper up once. The two event filters are children of the caption or window
 * they serve and end with it. Both only watch: every event still reaches its widget.
 */
#include "KeyboardAccess.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>

namespace tallyra::app {

PasswordBuddy::PasswordBuddy(QLabel* caption, QLineEdit* masked, QLineEdit* plain)
    : QObject(caption), caption_(caption), masked_(masked), plain_(plain) {
    masked_->installEventFilter(this);
    plain_->installEventFilter(this);
    // The fields may already be shown or hidden, and no event will report that.
    follow();
}

bool PasswordBuddy::eventFilter(QObject* watched, QEvent* event) {
    // Sent on every show and hide, also while the window itself is hidden.
    if ((watched == masked_ || watched == plain_) &&
        (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)) {
        follow();
    }
    return QObject::eventFilter(watched, event);
}

void PasswordBuddy::follow() {
    // The guarded pointers turn null when a widget is destroyed, which may happen while another
    // still sends events. isHidden() is used below because isVisible() is false for both fields
    // until the window shows.
    if (!caption_ || !masked_ || !plain_) return;
    // The masked field unless the plain one is the one shown.
    const bool plainShown = !plain_->isHidden() && masked_->isHidden();
    caption_->setBuddy(plainShown ? plain_.data() : masked_.data());
}

namespace {

class StartFocus : public QObject {
  public:
    StartFocus(QWidget* window, QWidget* first) : QObject(window), first_(first) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWidget*>(watched);
        // A window shown again remembers its focus widget and keeps it; a disabled or hidden first
        // control is skipped.
        if (event->type() == QEvent::Show && window && first_ && !window->focusWidget() &&
            first_->isEnabled() && !first_->isHidden()) {
            first_->setFocus(Qt::OtherFocusReason);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<QWidget> first_;
};

}  // namespace

void focusAtStart(QWidget* window, QWidget* first) { new StartFocus(window, first); }

void showWholeItemTexts(QComboBox* box) {
    QAbstractItemModel* model = box->model();
    // Call this before filling the box: rows already present get no tooltip. With the box as
    // context, the connection ends when the box does.
    QObject::connect(model, &QAbstractItemModel::rowsInserted, box,
                     [box, model](const QModelIndex& parent, int first, int last) {
                         // A valid parent means nested rows, which are not items of the list.
                         if (parent.isValid()) return;
                         for (int row = first; row <= last; ++row) {
                             const QModelIndex item = model->index(row, box->modelColumn());
                             model->setData(item, model->data(item, Qt::DisplayRole),
                                            Qt::ToolTipRole);
                         }
                     });
}

}  // namespace tallyra::app
