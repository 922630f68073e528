#include "ReadablePalette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace tallyra::app {

namespace {

constexpr double kLeastContrast = 4.5;
// What a raised colour aims at: a little more, so that rounding it to the
// screen's 8-bit channels cannot take it below the least.
constexpr double kAimedContrast = 4.6;

double channel(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double luminance(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
           0.0722 * channel(rgb.blueF());
}

// `over` painted over `under` with its own opacity, as the style paints it.
QColor blended(const QColor& over, const QColor& under) {
    const double a = over.alphaF();
    return QColor::fromRgbF(static_cast<float>(over.redF() * a + under.redF() * (1 - a)),
                            static_cast<float>(over.greenF() * a + under.greenF() * (1 - a)),
                            static_cast<float>(over.blueF() * a + under.blueF() * (1 - a)));
}

// The colour between `from` (t = 0) and `to` (t = 1).
QColor between(const QColor& from, const QColor& to, double t) {
    return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * t),
                            static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * t),
                            static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * t));
}

// `text` as painted on `background`, moved toward `strong` (then, should
// that not do, toward black or white) just far enough to be readable.
QColor readableOn(const QColor& text, const QColor& background, const QColor& strong) {
    const QColor shown = blended(text, background);
    if (contrastRatio(shown, background) >= kLeastContrast) return text;
    const bool darkBackground = luminance(background) < 0.18;
    for (const QColor& goal :
         {blended(strong, background), darkBackground ? QColor(Qt::white) : QColor(Qt::black)}) {
        if (contrastRatio(goal, background) < kAimedContrast) continue;
        // The least step that reaches the contrast, to a hundredth.
        double low = 0, high = 1;
        for (int i = 0; i < 12; ++i) {
            const double mid = (low + high) / 2;
            (contrastRatio(between(shown, goal, mid), background) >= kAimedContrast ? high : low) =
                mid;
        }
        return between(shown, goal, high);
    }
    return darkBackground ? QColor(Qt::white) : QColor(Qt::black);
}

// Calls `apply` now and again whenever the application's palette changes,
// for as long as `owner` lives. The change is sent to the application object
// (the widgets hear of it only while the event loop runs its own exec()), so
// the filter sits there and lets every other event pass at the cost of one
// comparison.
class OnDesktopPalette : public QObject {
  public:
    OnDesktopPalette(QObject* owner, std::function<void()> apply)
        : QObject(owner), apply_(std::move(apply)) {
        qApp->installEventFilter(this);
        apply_();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ApplicationPaletteChange && watched == qApp) apply_();
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> apply_;
};

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QPalette readablePalette(const QPalette& palette) {
    QPalette readable = palette;
    struct Pair {
        QPalette::ColorRole text;
        QPalette::ColorRole background;
        QPalette::ColorRole strong;  // the ordinary colour of such text
    };
    // Labels and check boxes on the window, field text and placeholders on
    // the field, button and list text on the button.
    const Pair pairs[] = {
        {QPalette::WindowText, QPalette::Window, QPalette::WindowText},
        {QPalette::Text, QPalette::Base, QPalette::Text},
        {QPalette::PlaceholderText, QPalette::Base, QPalette::Text},
        {QPalette::ButtonText, QPalette::Button, QPalette::ButtonText},
    };
    for (const QPalette::ColorGroup group :
         {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (const Pair& pair : pairs) {
            const QColor text = palette.color(group, pair.text);
            const QColor background = palette.color(group, pair.background);
            const QColor strong = palette.color(QPalette::Active, pair.strong);
            const QColor fixed = readableOn(text, background, strong);
            if (fixed != text) readable.setColor(group, pair.text, fixed);
        }
    }
    return readable;
}

void keepTextReadable(QWidget* window) {
    if (!window) return;
    new OnDesktopPalette(
        window, [window] { window->setPalette(readablePalette(QApplication::palette())); });
}

void paintAsLink(QAbstractButton* button) {
    if (!button) return;
    new OnDesktopPalette(button, [button] {
        const QPalette desktop = QApplication::palette();
        const QColor link =
            readableOn(desktop.color(QPalette::Link), desktop.color(QPalette::Window),
                       desktop.color(QPalette::WindowText));
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, link);
        palette.setColor(QPalette::WindowText, link);
        button->setPalette(palette);
    });
}

}  // namespace tallyra::app
