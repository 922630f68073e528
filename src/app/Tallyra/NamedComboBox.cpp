#include "NamedComboBox.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <mutex>

namespace tallyra::app {

namespace {

class NamedComboBoxAccessible : public QAccessibleWidget {
  public:
    explicit NamedComboBoxAccessible(QComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox) {}

    int childCount() const override { return 1; }

    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == box()->view() ? 0 : -1;
    }

    QString text(QAccessible::Text t) const override {
        // Named by its accessible name; without one by the item shown, as
        // Qt does here. The item shown is the value.
        if (t == QAccessible::Name && box()->accessibleName().isEmpty()) {
            return box()->currentText();
        }
        if (t == QAccessible::Value) return box()->currentText();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = box()->view()->isVisible();
        return s;
    }

    QStringList actionNames() const override {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& actionName) override {
        if (actionName == showMenuAction() || actionName == pressAction()) {
            if (box()->view()->isVisible()) {
                box()->hidePopup();
            } else {
                box()->showPopup();
            }
            return;
        }
        QAccessibleWidget::doAction(actionName);
    }

  private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

QAccessibleInterface* namedComboBoxFactory(const QString& key, QObject* object) {
    if (key != QLatin1String("QComboBox")) return nullptr;
    auto* box = qobject_cast<QComboBox*>(object);
    // The interface may be asked for before the interface file has set the
    // name, so the name is looked up when it is read. An editable combo box
    // is named by its line edit and keeps Qt's own interface.
    if (!box || box->isEditable()) return nullptr;
    return new NamedComboBoxAccessible(box);
}

}  // namespace

void installNamedComboBoxAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(namedComboBoxFactory); });
}

}  // namespace tallyra::app
