// ElidedLabel: a one-line label for a text of the service (retailer name,
// device name, device ID) that may be longer than the room the window has.
// It keeps the whole text (text() and what assistive tools read stay whole),
// paints it cut with "…" to its width whenever it does not fit, at every
// size the window takes, and then shows the whole text as its tooltip.
// Its size hints ask for little width, so a long text never widens the
// window. MainWindow.ui makes the three labels of this class; ViewController
// sets their texts as on any QLabel.
#pragma once

#include <QLabel>
#include <QString>

namespace tallyra::app {

class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // The text as it is painted at the label's width now: the whole text
    // when it fits, else its start followed by "…".
    QString shownText() const;
    // Whether shownText() is cut.
    bool isElided() const;
    // The width the text is painted in.
    int textWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

}  // namespace tallyra::app
