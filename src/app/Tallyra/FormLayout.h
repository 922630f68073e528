// FormLayout: what keeps the setup window's form laid out at every size the
// user can give it. A window's minimum height does not follow the text that
// wraps inside it (the introduction, the line that says why this user may
// not save the account), so fitHeightToWidth keeps the view's minimum height
// at what its layout needs for the width it has, and no control is squeezed
// below its size. keepButtonsApart gives a row of buttons the style's own
// spacing where its layout inherits none (a row inside a grid whose two
// spacings differ). MainInterface sets them up when it builds the window.
#pragma once

class QBoxLayout;
class QWidget;

namespace tallyra::app {

// From now on, `view`'s minimum height is what its layout needs at its width.
void fitHeightToWidth(QWidget* view);

// Gives `row` the style's horizontal spacing between controls, when it has
// none of its own.
void keepButtonsApart(QBoxLayout* row);

}  // namespace tallyra::app
