// NamedComboBox: how assistive tools see the window's pop-ups. On this
// platform Qt names a non-editable combo box by its current item, so a
// screen reader would announce "Medium (4)" with nothing to say what it
// chooses. The interface installed here for non-editable combo boxes names
// one by its accessible name when it has one (MainWindow.ui gives each
// pop-up the words of its caption) and gives the current item as its value,
// with its list as its one child and the press and show-menu actions that
// open the list.
// MainInterface installs it once, before the window is built.
#pragma once

namespace tallyra::app {

// Installs the interface for every combo box created from now on; more
// calls do nothing.
void installNamedComboBoxAccessibility();

}  // namespace tallyra::app
