// ReadablePalette: keeps every text of a window readable in the desktop's
// palette, light or dark. Styles paint disabled text and placeholders in a
// faint shade (the stored user name of a registered queue, a disabled
// field, came out at 1.6:1 against its field), so keepTextReadable raises
// each text colour that falls short of a contrast of 4.5:1 against what it
// is painted on, toward the palette's ordinary text colour, only as far as
// needed: disabled text still looks dimmer than the rest. It follows the
// desktop when its palette changes. MainInterface sets it up for the window
// and the re-enter-password sheet; the window's link button takes the link
// colour through paintAsLink.
#pragma once

#include <QPalette>

class QAbstractButton;
class QWidget;

namespace tallyra::app {

// The contrast ratio of two colours, from 1 (the same) to 21 (black on
// white), as the web content accessibility guidelines define it.
double contrastRatio(const QColor& a, const QColor& b);

// `palette` with every text colour that needs it raised to at least 4.5:1.
QPalette readablePalette(const QPalette& palette);

// From now on `window` uses the readable form of the application's palette.
void keepTextReadable(QWidget* window);

// From now on `button`'s title is painted in the palette's link colour,
// readable on the window's background.
void paintAsLink(QAbstractButton* button);

}  // namespace tallyra::app
