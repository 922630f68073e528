// ElidedComboBox: the window's list of printer queues. A queue's display
// name comes from the scheduler and may be longer than the box: the box
// paints the chosen name cut with "…" to its width (its list shows each
// item's whole name as the item's tooltip, see showWholeItemTexts), and
// hovering the box shows the whole chosen name under the box's own tooltip
// while it is cut. MainWindow.ui makes the printer list of this class;
// ViewController fills it as any QComboBox.
#pragma once

#include <QComboBox>
#include <QString>

namespace tallyra::app {

class ElidedComboBox : public QComboBox {
    Q_OBJECT

  public:
    explicit ElidedComboBox(QWidget* parent = nullptr);

    // The chosen item's text as it is painted at the box's width now.
    QString shownText() const;
    // The width the chosen item's text is painted in.
    int textWidth() const;

  protected:
    void initStyleOption(QStyleOptionComboBox* option) const override;
    bool event(QEvent* event) override;

  private:
    int textWidth(const QStyleOptionComboBox& option) const;
};

}  // namespace tallyra::app
