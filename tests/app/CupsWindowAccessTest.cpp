// The setup window and the re-enter-password sheet read and used without a
// mouse and with assistive tools, with the real interface files, the real
// ViewController and real queues of the private CUPS scheduler, offscreen:
// text that contrasts with what it is painted on in a light and a dark
// palette, every control named for assistive tools by its caption, password
// mnemonics that lead into the field shown, Tab in reading order, mnemonics
// unique per window, and long service texts cut to their labels with the
// whole text on hover.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Alert.h"
#include "AppDelegate.h"
#include "CupsTestSupport.h"
#include "ElidedComboBox.h"
#include "ElidedLabel.h"
#include "LaunchAccess.h"
#include "MainInterface.h"
#include "PrinterManager.h"
#include "PrinterRecord.h"
#include "TestSupport.h"
#include "ViewController.h"
#include "WinDelegate.h"
#include "WindowTestSupport.h"

namespace tallyra::app {
namespace {

using test::nameOf;
using test::readsBefore;
using test::stopsInReadingOrder;

// The words a text shows: without its mnemonic marks, "&&" is one "&".
QString shownWords(const QString& text) {
    // An "&" with a character after it is skipped and that character is taken as it is, so "Show
    // &password" gives "Show password" and "A && B" gives "A & B". An "&" at the very end has
    // nothing to mark and is kept.
    QString words;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        words += text[i];
    }
    return words;
}

// The mnemonic letter of a text (lower case), or nothing.
std::optional<QChar> mnemonicOf(const QString& text) {
    // Steps over "&&" as a pair, so that its second half is not taken for a mark: "Save && &Print"
    // gives p. The bound i + 1 keeps the look at the next character inside the text. Lower case
    // makes "&P" and "&p" count as the same key.
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&') continue;
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return std::nullopt;
}

// A caption as assistive tools should read it for its control.
QString captionName(const QString& caption) {
    // Trims before looking for the colon, so a trailing space does not hide it. "&Password:"
    // becomes "Password".
    QString name = shownWords(caption).trimmed();
    if (name.endsWith(u':')) name.chop(1);
    return name;
}

// ---- contrast, by the formula of the web content accessibility guidelines ----

double channel(int value) {
    // Turns an sRGB channel of 0 to 255 into linear light from 0 to 1. Values up to 10 take the
    // straight part of the curve (10 / 255 is about 0.0392), higher ones the power part.
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
    // The three weights add up to 1, so black gives 0 and white gives 1.
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.red()) + 0.7152 * channel(rgb.green()) +
           0.0722 * channel(rgb.blue());
}

double contrast(const QColor& a, const QColor& b) {
    // The lighter colour goes on top, so the order of the arguments does not matter. The result
    // runs from 1 for equal colours to 21 for black on white (1.05 / 0.05), and the 0.05 keeps the
    // divisor above zero.
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a widget without a background of its own is painted on: the first
// of it and its parents that fills its background (a window always does).
QColor effectiveBackground(const QWidget* widget) {
    // The climb ends at the window at the latest, so parentWidget() is never null here. Colour
    // group and role are those of the widget that does the filling, not of the one asked about,
    // because that is the brush behind the text.
    const QWidget* w = widget;
    while (!w->isWindow() && !w->autoFillBackground()) w = w->parentWidget();
    const QPalette::ColorGroup group = w->isEnabled() ? QPalette::Active : QPalette::Disabled;
    return w->palette().color(group, w->backgroundRole());
}

QPalette darkPalette() {
    // Roles not set here keep the values of a default QPalette. The text on the window colour has
    // a contrast of about 11 to 1, well above the 4.5 that the test asks for.
    QPalette p;
    const QColor window(0x2d, 0x2d, 0x30);
    const QColor text(0xe6, 0xe6, 0xe6);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3c, 0x3c, 0x40));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xd6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x7a, 0xb8, 0xff));
    // setColor without a group writes all groups, so the disabled greys must come after the
    // general colours or they would be overwritten. This grey on the window colour reaches only
    // about 3.5, so a label painted in it would fail expectReadable().
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    return p;
}

// ---- the fixture ----

class CupsWindowAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the queues are made and before PrinterManager is asked, since it selects
        // the scheduler and empties it.
        ASSERT_TRUE(cups_.connect());
        installation_ = test::installationUnder(dir_.path());
        ASSERT_TRUE(
            cups_.addQueue("Counter", "Corvel RC-80 Receipt", std::string("Front Counter")));
        ASSERT_TRUE(cups_.addQueue("Kitchen", "Corvel", std::string("Kitchen Printer")));
        // Read back in the scheduler's order, so that registerFirst() writes its record for the
        // queue that the window shows first.
        ids_ = PrinterManager::sharedManager().printerIDs();
        ASSERT_EQ(ids_.size(), 2u);
    }

    void TearDown() override {
        ui_.reset();
        EXPECT_EQ(discardAlertAnswers(), 0) << "a prepared answer was not used";
        // No test of this fixture expects an alert, so one that was shown is a failure and not
        // just something to clear away.
        EXPECT_TRUE(takeShownAlerts().empty());
        AppDelegate::resetTerminationRequest();
    }

    // The first queue registered under `retailer`.
    void registerFirst(const std::string& retailer = "Corvel Mart") {
        // Must run before launch(), so that the record is there when the window loads. The second
        // queue gets none.
        test::writeAccountFile(installation_.paths.accountFile,
                               {{ids_[0], test::printerRecord({{"username", "owner@shop.example"},
                                                               {"device_id", "D-100"},
                                                               {"device_name", "Front Till"},
                                                               {"retailer_name", retailer},
                                                               {"upload", 1},
                                                               {"qr_code_size", 4},
                                                               {"micro_receipt_setting", 0}})}});
    }

    // As the application starts: the interface, awakeFromNib, then the
    // window shown and active.
    MainInterface& launch() {
        // The assignment builds the new interface before it destroys an old one, so a test that
        // launches twice resets ui_ in between.
        ui_ = std::make_unique<MainInterface>(installation_);
        ui_->viewController().awakeFromNib();
        ui_->window().show();
        ui_->window().activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&ui_->window()));
        return *ui_;
    }

    // The sheet up over the window, active, as the re-login shows it.
    QDialog& showSheet() {
        // Uses show() and not exec(), so the call returns and the test can work with the sheet.
        // The interface owns the dialog; the caller only closes it with reject().
        QDialog& sheet = ui_->reEnterPasswordWindow();
        sheet.show();
        sheet.activateWindow();
        // The platform reports the activation later than the window
        // takes it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &sheet; }));
        // Without the wait, QApplication::focusWidget() could still name a control of the main
        // window, and keys meant for the sheet would be checked against the wrong form.
        return sheet;
    }

    ViewController& vc() { return ui_->viewController(); }

    void click(QAbstractButton* button) {
        // Clicks near the left edge, where a check box has its indicator; the middle of a wide box
        // can lie beyond the caption, where clicks are ignored.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, button->height() / 2));
    }

    test::PrivateCupsServer cups_;
    test::TempDir dir_;
    Installation installation_;
    std::vector<std::string> ids_;
    test::LogCapture log_;
    std::unique_ptr<MainInterface> ui_;
};

// ---- readable in the desktop's palette, light or dark ----

struct PaletteCase {
    const char* name;
    QPalette (*palette)();
    QPalette (*laterPalette)();  // what the desktop switches to afterwards
};
// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of as
// raw bytes.
void PrintTo(const PaletteCase& c, std::ostream* os) { *os << c.name; }

class CupsWindowAccessPalette : public CupsWindowAccess,
                                public ::testing::WithParamInterface<PaletteCase> {
  protected:
    void SetUp() override {
        // The palette is set before the base class runs, so it is in force before any widget is
        // built.
        previous_ = QApplication::palette();
        QApplication::setPalette(GetParam().palette());
        CupsWindowAccess::SetUp();
    }
    void TearDown() override {
        // The window is destroyed first, under the palette it was tested with; the saved palette
        // is then put back for the other tests in the process.
        CupsWindowAccess::TearDown();
        QApplication::setPalette(previous_);
    }

    // Every shown text of `window`, enabled or not: the labels, the link,
    // the fields (what they hold, or their placeholder while they are
    // empty), the lists, the buttons and the check boxes, each in the colour
    // it is painted in against what it is painted on.
    void expectReadable(QWidget& window) {
        std::size_t disabledSeen = 0;
        for (QWidget* w : window.findChildren<QWidget*>()) {
            if (w->window() != &window || !w->isVisible()) continue;
            auto* field = qobject_cast<QLineEdit*>(w);
            auto* list = qobject_cast<QComboBox*>(w);
            auto* button = qobject_cast<QAbstractButton*>(w);
            const bool label = qobject_cast<QLabel*>(w) != nullptr;
            if (!label && !field && !list && !button) continue;
            if (field && field->text().isEmpty() && field->placeholderText().isEmpty()) continue;
            if (list && list->currentText().isEmpty()) continue;
            if (button && button->text().isEmpty()) continue;
            SCOPED_TRACE(nameOf(w) + (w->isEnabled() ? "" : ", disabled"));
            if (!w->isEnabled()) ++disabledSeen;
            const QPalette::ColorGroup group =
                w->isEnabled() ? QPalette::Active : QPalette::Disabled;
            // Fields, lists and raised buttons paint their own panel; the
            // rest (labels, check boxes, the flat link) the parent's.
            auto* push = qobject_cast<QPushButton*>(w);
            const bool ownPanel =
                field || (list && !list->isEditable()) || (push && !push->isFlat());
            // A list is painted like a button.
            const QPalette::ColorRole panel = list ? QPalette::Button : w->backgroundRole();
            const QColor background =
                ownPanel ? w->palette().color(group, panel) : effectiveBackground(w);
            QColor text =
                w->palette().color(group, list ? QPalette::ButtonText : w->foregroundRole());
            if (field && field->text().isEmpty()) {
                // The placeholder, blended over the field as it is painted.
                const QColor shade = w->palette().color(group, QPalette::PlaceholderText);
                const double a = shade.alphaF();
                text = QColor::fromRgbF(shade.redF() * a + background.redF() * (1 - a),
                                        shade.greenF() * a + background.greenF() * (1 - a),
                                        shade.blueF() * a + background.blueF() * (1 - a));
            }
            EXPECT_GE(contrast(text, background), 4.5)
                << text.name().toStdString() << " on " << background.name().toStdString();
        }
        lastDisabledSeen_ = disabledSeen;
    }

    // How many disabled texts the last expectReadable looked at.
    std::size_t lastDisabledSeen_ = 0;

  private:
    QPalette previous_;
};

TEST_P(CupsWindowAccessPalette, EveryTextContrastsWithWhatItIsPaintedOn) {
    registerFirst();
    launch();
    ASSERT_FALSE(vc().retailerNameLabel()->text().isEmpty());
    {
        SCOPED_TRACE("the registered view");
        expectReadable(ui_->window());
        // The stored user name, the masked password and Register Device are
        // disabled fields here: they are read too.
        EXPECT_GE(lastDisabledSeen_, 3u);
    }
    test::chooseItem(vc().printerComboBox(), 1);
    {
        SCOPED_TRACE("the unregistered view");
        expectReadable(ui_->window());
    }
    {
        SCOPED_TRACE("the sheet");
        expectReadable(showSheet());
        ui_->reEnterPasswordWindow().reject();
    }
    // The desktop changes its palette while the window is open.
    QApplication::setPalette(GetParam().laterPalette());
    QApplication::processEvents();
    test::chooseItem(vc().printerComboBox(), 0);
    SCOPED_TRACE("the registered view after the desktop's palette changed");
    EXPECT_EQ(ui_->window().palette().color(QPalette::Active, QPalette::Window),
              GetParam().laterPalette().color(QPalette::Active, QPalette::Window))
        << "the window kept the palette it started with";
    expectReadable(ui_->window());
    EXPECT_GE(lastDisabledSeen_, 3u);
}

// The style's own palette, which does not depend on the one set for the application.
QPalette lightPalette() { return QApplication::style()->standardPalette(); }

INSTANTIATE_TEST_SUITE_P(Cups, CupsWindowAccessPalette,
                         ::testing::Values(PaletteCase{"light", lightPalette, darkPalette},
                                           PaletteCase{"dark", darkPalette, lightPalette}),
                         test::CaseName());

// ---- laid out at every size a user can give the window ----

enum class WindowSize { kDefault, kMinimum, kLarge };

struct LayoutCase {
    const char* name;
    bool registered;
    bool outsideAdminGroup;  // the launch found this user may not read the account
    WindowSize size;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class CupsWindowAccessLayout : public CupsWindowAccess,
                               public ::testing::WithParamInterface<LayoutCase> {};

std::string sizeText(const QSize& size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

// The shown controls of `window` smaller than they ask to be: not as tall as
// their size hint (for a wrapping text: as its width needs) or narrower than
// they can be made; with their sizes.
std::vector<std::string> crushedControls(QWidget& window) {
    std::vector<std::string> crushed;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w->window() != &window || !w->isVisible()) continue;
        if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) &&
            !qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w)) {
            continue;
        }
        const int height =
            w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
        const QSize least(w->minimumSizeHint().width(), height);
        if (w->height() < least.height() || w->width() < least.width()) {
            crushed.push_back(nameOf(w) + " " + sizeText(w->size()) + " < " + sizeText(least));
        }
    }
    return crushed;
}

// The pairs of shown buttons of `window` side by side in one row with less
// than `spacing` between them.
std::vector<std::string> touchingButtons(QWidget& window, int spacing) {
    std::vector<QPushButton*> buttons;
    for (QPushButton* b : window.findChildren<QPushButton*>()) {
        if (b->window() == &window && b->isVisible() && !b->isFlat()) buttons.push_back(b);
    }
    std::vector<std::string> touching;
    for (QPushButton* a : buttons) {
        for (QPushButton* b : buttons) {
            const QRect ra(a->mapTo(&window, QPoint(0, 0)), a->size());
            const QRect rb(b->mapTo(&window, QPoint(0, 0)), b->size());
            const bool sameRow = ra.top() < rb.bottom() && rb.top() < ra.bottom();
            if (a == b || !sameRow || ra.left() > rb.left()) continue;
            const int gap = rb.left() - ra.right() - 1;
            if (gap < spacing) {
                touching.push_back(nameOf(a) + " and " + nameOf(b) + ": " + std::to_string(gap));
            }
        }
    }
    return touching;
}

// The right edges, in the window, of the captions in the first column of the
// window's form grids, by caption.
std::map<std::string, int> captionEdges(QWidget& window) {
    std::map<std::string, int> edges;
    for (QGridLayout* grid : window.findChildren<QGridLayout*>()) {
        for (int i = 0; i < grid->count(); ++i) {
            int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
            auto* label = qobject_cast<QLabel*>(grid->itemAt(i)->widget());
            if (column != 0 || columnSpan != 1 || !label || !label->isVisible()) continue;
            // Right-aligned: the text ends where the label does.
            edges[nameOf(label)] = label->mapTo(&window, QPoint(label->width(), 0)).x();
        }
    }
    return edges;
}

TEST_P(CupsWindowAccessLayout, NoControlIsSmallerThanItAsksAndTheCaptionsLineUp) {
    if (GetParam().registered) registerFirst();
    ViewController::LaunchState state = ViewController::readLaunchState(installation_);
    if (GetParam().outsideAdminGroup) {
        // What the launch tells a user outside the printer administrators,
        // for an account file of root's alone.
        test::writeAccountFile(installation_.paths.accountFile, json::Value::object());
        ASSERT_EQ(::chmod(installation_.paths.accountFile.c_str(), 0600), 0);
        state.accessProblem =
            launchAccessProblem(installation_.paths, UserIdentity{65534, 65534, {}});
        ASSERT_TRUE(state.accessProblem.has_value());
    }
    ui_ = std::make_unique<MainInterface>(installation_);
    ui_->viewController().awakeFromNib(std::move(state));
    QMainWindow& window = ui_->window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    if (GetParam().size != WindowSize::kDefault) {
        // As small as the user can drag it, or much larger than it comes up.
        const QSize wanted =
            GetParam().size == WindowSize::kMinimum ? QSize(1, 1) : QSize(1400, 1000);
        window.resize(wanted);
        const QSize expected =
            wanted.expandedTo(window.minimumSize()).expandedTo(window.minimumSizeHint());
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == expected; }, 3000))
            << sizeText(window.size()) << " instead of " << sizeText(expected);
    }
    QApplication::processEvents();
    const std::string at = "at " + sizeText(window.size()) + ": ";

    const std::vector<std::string> crushed = crushedControls(window);
    EXPECT_TRUE(crushed.empty()) << at << ::testing::PrintToString(crushed);

    const int spacing = window.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    const std::vector<std::string> touching = touchingButtons(window, std::max(spacing, 1));
    EXPECT_TRUE(touching.empty()) << at << ::testing::PrintToString(touching);

    const std::map<std::string, int> edges = captionEdges(window);
    ASSERT_GE(edges.size(), 4u) << at << "too few captions found";
    const auto [least, most] =
        std::minmax_element(edges.begin(), edges.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_EQ(least->second, most->second) << at << least->first << " ends at " << least->second
                                           << ", " << most->first << " at " << most->second;
}

INSTANTIATE_TEST_SUITE_P(
    Cups, CupsWindowAccessLayout,
    ::testing::Values(
        LayoutCase{"UnregisteredAtTheDefaultSize", false, false, WindowSize::kDefault},
        LayoutCase{"UnregisteredAtTheMinimumSize", false, false, WindowSize::kMinimum},
        LayoutCase{"RegisteredAtTheDefaultSize", true, false, WindowSize::kDefault},
        LayoutCase{"RegisteredAtTheMinimumSize", true, false, WindowSize::kMinimum},
        LayoutCase{"RegisteredLarge", true, false, WindowSize::kLarge},
        LayoutCase{"OutsideTheAdminGroupAtTheDefaultSize", false, true, WindowSize::kDefault},
        LayoutCase{"OutsideTheAdminGroupAtTheMinimumSize", false, true, WindowSize::kMinimum}),
    test::CaseName());

// ---- named for assistive tools ----

bool interactive(QAccessible::Role role) {
    // Roles not listed, such as labels and groups, are not checked themselves; collectControls()
    // still descends through them.
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::Link:
        case QAccessible::List:
            return true;
        default:
            return false;
    }
}

// Every interactive control under `iface` as assistive tools see it; the
// items of a combo box's list belong to the combo box.
void collectControls(QAccessibleInterface* iface, std::vector<QAccessibleInterface*>& out) {
    // child() may return null for an entry without an interface, which ends that branch here.
    if (!iface) return;
    if (interactive(iface->role())) out.push_back(iface);
    // Comes after the combo box itself has been added, so only its inner parts are left out.
    if (iface->role() == QAccessible::ComboBox) return;
    for (int i = 0; i < iface->childCount(); ++i) collectControls(iface->child(i), out);
}

// The widgets in `item`, nested layouts included.
void widgetsIn(QLayoutItem* item, std::vector<QWidget*>& out) {
    // An item is a widget, a layout or a spacer. A spacer passes both tests without adding
    // anything, and a nested layout yields the widgets at any depth.
    if (QWidget* w = item->widget()) out.push_back(w);
    if (QLayout* layout = item->layout()) {
        for (int i = 0; i < layout->count(); ++i) widgetsIn(layout->itemAt(i), out);
    }
}

// Each control of a form grid with the caption in the first column of its
// row: what assistive tools should call the control.
std::map<QWidget*, QString> captionsOfControls(QWidget& window) {
    std::map<QWidget*, QString> captions;
    for (QGridLayout* grid : window.findChildren<QGridLayout*>()) {
        // Two passes, because a grid returns its items in the order they were added, and a control
        // may come before its caption. Captions are collected by row first and then given to the
        // remaining cells.
        std::map<int, QString> captionOfRow;
        std::vector<std::pair<int, QLayoutItem*>> cells;
        for (int i = 0; i < grid->count(); ++i) {
            int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
            auto* label = qobject_cast<QLabel*>(grid->itemAt(i)->widget());
            // A label that spans several columns is a heading or a note and not the caption of one
            // control, so it is left out. Cells that span rows count for their top row.
            if (column == 0 && columnSpan == 1 && label) {
                captionOfRow[row] = captionName(label->text());
            } else if (column > 0) {
                cells.emplace_back(row, grid->itemAt(i));
            }
        }
        for (const auto& [row, item] : cells) {
            const auto caption = captionOfRow.find(row);
            if (caption == captionOfRow.end() || caption->second.isEmpty()) continue;
            std::vector<QWidget*> widgets;
            widgetsIn(item, widgets);
            // A cell with a nested layout gives its row's caption to every widget inside, so two
            // fields that share a cell expect the same name. Labels get an entry too, which does
            // no harm because only interactive controls are looked up.
            for (QWidget* w : widgets) captions[w] = caption->second;
        }
    }
    return captions;
}

// For every interactive control of `window`: a name that is not merely its
// value, the caption beside it as its name, and a link named for where it
// leads rather than by its title.
void expectNamed(QWidget& window) {
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&window);
    ASSERT_NE(root, nullptr);
    std::vector<QAccessibleInterface*> controls;
    collectControls(root, controls);
    const std::map<QWidget*, QString> captions = captionsOfControls(window);
    // Counts the controls that were compared with a caption. The check at the end fails when it is
    // zero, since a changed layout could otherwise make the comparison pass without comparing
    // anything.
    std::size_t captioned = 0;
    for (QAccessibleInterface* control : controls) {
        QWidget* widget = qobject_cast<QWidget*>(control->object());
        if (!widget || widget->window() != &window) continue;  // a combo box's list
        SCOPED_TRACE(nameOf(widget));
        const QString name = control->text(QAccessible::Name);
        const QString value = control->text(QAccessible::Value);
        EXPECT_FALSE(name.trimmed().isEmpty()) << "no name";
        // An empty field has no value to be confused with its name, so the comparison is left out.
        if (!value.isEmpty()) {
            EXPECT_NE(name.toStdString(), value.toStdString()) << "named by its value";
        }
        // A mnemonic mark must not reach the name, where a screen reader might read it out.
        EXPECT_FALSE(name.contains(u'&')) << name.toStdString();
        if (const auto caption = captions.find(widget); caption != captions.end()) {
            EXPECT_EQ(name.toStdString(), caption->second.toStdString());
            ++captioned;
        }
        // Flat push buttons are the links of these forms. A title such as "Here" says nothing when
        // read alone, so the name has to differ from it.
        if (auto* button = qobject_cast<QPushButton*>(widget); button && button->isFlat()) {
            EXPECT_NE(name.toStdString(), shownWords(button->text()).toStdString())
                << "a link named by its title only";
        }
    }
    EXPECT_GT(captioned, 0u) << "no control beside a caption was found";
}

TEST_F(CupsWindowAccess, EveryControlHasANameFromItsCaption) {
    registerFirst();
    launch();
    {
        SCOPED_TRACE("the registered view");
        expectNamed(ui_->window());
    }
    test::chooseItem(vc().printerComboBox(), 1);
    // Brings up the plain password field, so that this pass covers it; the masked one takes its
    // place otherwise.
    click(vc().showPasswordButton());
    ASSERT_TRUE(vc().insecurePasswordTextField()->isVisible());
    {
        SCOPED_TRACE("the unregistered view, password shown");
        expectNamed(ui_->window());
    }
    QDialog& sheet = showSheet();
    SCOPED_TRACE("the sheet");
    expectNamed(sheet);
    sheet.reject();
}

// ---- the password mnemonic leads into the field shown ----

struct PasswordFormCase {
    const char* name;
    bool sheet;
};
void PrintTo(const PasswordFormCase& c, std::ostream* os) { *os << c.name; }

class CupsWindowAccessPasswordMnemonic : public CupsWindowAccess,
                                         public ::testing::WithParamInterface<PasswordFormCase> {};

TEST_P(CupsWindowAccessPasswordMnemonic, AltPFocusesThePasswordFieldShown) {
    launch();
    ASSERT_TRUE(vc().usernameTextField()->isEnabled()) << "the unregistered view";
    QWidget* form = &ui_->window();
    QCheckBox* show = vc().showPasswordButton();
    QLineEdit* masked = vc().passwordTextField();
    QLineEdit* plain = vc().insecurePasswordTextField();
    // The place the focus is moved to before each key press, so that finding it in the password
    // field proves the mnemonic worked.
    QWidget* elsewhere = vc().usernameTextField();
    if (GetParam().sheet) {
        form = &showSheet();
        // These replace the main window's controls. The user name field is not part of the sheet,
        // so the check box takes over as the starting place.
        show = form->findChild<QCheckBox*>(QStringLiteral("showReEnteredPasswordButton"));
        masked = vc().reEnterPasswordTextField();
        plain = vc().insecureReEnterPasswordTextField();
        elsewhere = show;
    }
    ASSERT_NE(show, nullptr);
    // The third round goes back to the masked field: the mnemonic has to follow the switch in both
    // directions, not just move once.
    for (bool plainShown : {false, true, false}) {
        SCOPED_TRACE(plainShown ? "password shown" : "password masked");
        if (show->isChecked() != plainShown) click(show);
        // If the click had missed, the wrong field would be expected below, so the test stops here
        // instead.
        ASSERT_EQ(plain->isVisible(), plainShown);
        elsewhere->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), elsewhere);

        // Sent to the form and not to a field, as a mnemonic belongs to the whole window.
        QTest::keyClick(form, Qt::Key_P, Qt::AltModifier);
        QLineEdit* expected = plainShown ? plain : masked;
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << (QApplication::focusWidget() ? nameOf(QApplication::focusWidget()) : "nothing");
        // Types into whatever holds the focus and then looks in the expected field, so the text
        // must arrive there as well as the focus.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("k"));
        EXPECT_TRUE(expected->text().endsWith(u'k')) << "typed into the password";
    }
    if (GetParam().sheet) static_cast<QDialog*>(form)->reject();
}

INSTANTIATE_TEST_SUITE_P(Cups, CupsWindowAccessPasswordMnemonic,
                         ::testing::Values(PasswordFormCase{"window", false},
                                           PasswordFormCase{"sheet", true}),
                         test::CaseName());

// ---- Tab in reading order, the focus at start, mnemonics ----

// The controls real Tab presses reach, once round, from the one that reads
// first.
std::vector<std::string> tabWalk(QWidget& window) {
    std::vector<QWidget*> walked;
    // The limit ends a walk that never returns to its start, for example 1, 2, 3, 2, 3. Such a
    // walk then fails the check that Tab came round.
    for (int i = 0; i < 40; ++i) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) break;
        if (!walked.empty() && focused == walked.front()) break;
        walked.push_back(focused);
        // The key goes to the widget that has the focus, so the next turn sees where Tab led from
        // there.
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_FALSE(walked.empty()) << "nothing has the focus";
    if (!walked.empty()) {
        EXPECT_EQ(QApplication::focusWidget(), walked.front()) << "Tab did not come round";
    }
    // The walk begins wherever the focus happened to be. Rotating it moves only the starting
    // point: C, A, B becomes A, B, C, while a wrong sequence such as C, B, A becomes A, C, B and
    // still fails.
    const auto first = std::min_element(walked.begin(), walked.end(), readsBefore);
    std::rotate(walked.begin(), first, walked.end());
    std::vector<std::string> names;
    for (QWidget* w : walked) {
        EXPECT_EQ(w->window(), &window) << nameOf(w);
        names.push_back(nameOf(w));
    }
    return names;
}

struct ViewCase {
    const char* name;
    bool registered;
};
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class CupsWindowAccessView : public CupsWindowAccess,
                             public ::testing::WithParamInterface<ViewCase> {};

TEST_P(CupsWindowAccessView, TabFollowsTheReadingOrder) {
    if (GetParam().registered) registerFirst();
    launch();
    // One list comes from key presses and the other from the positions on screen, so a mismatch
    // names the control that is out of place.
    EXPECT_EQ(tabWalk(ui_->window()), stopsInReadingOrder(ui_->window()));

    QDialog& sheet = showSheet();
    SCOPED_TRACE("the sheet");
    EXPECT_EQ(tabWalk(sheet), stopsInReadingOrder(sheet));
    sheet.reject();
}

TEST_P(CupsWindowAccessView, TheFocusStartsOnAShownControlOfTheForm) {
    if (GetParam().registered) registerFirst();
    launch();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(focused->isVisible() && focused->isEnabled()) << nameOf(focused);
    // The unregistered view starts typing in the user name; otherwise the
    // form starts on its first control, not on the link above it.
    QWidget* expected = GetParam().registered ? static_cast<QWidget*>(vc().printerComboBox())
                                              : vc().usernameTextField();
    // The first queue is the one shown after launch, so registerFirst() alone decides which of the
    // two controls is expected.
    EXPECT_EQ(focused, expected) << nameOf(focused);
}

INSTANTIATE_TEST_SUITE_P(Cups, CupsWindowAccessView,
                         ::testing::Values(ViewCase{"unregistered", false},
                                           ViewCase{"registered", true}),
                         test::CaseName());

// The mnemonics of `window` (its captions, buttons, group titles and menu
// titles) with what carries each.
std::map<QChar, std::vector<std::string>> mnemonicsOf(QWidget& window) {
    std::map<QChar, std::vector<std::string>> found;
    auto add = [&](const QString& text, const QObject* owner) {
        // Grouped by lower-case letter, so two owners under one key are a clash whatever case
        // their captions use.
        if (const auto m = mnemonicOf(text)) found[*m].push_back(nameOf(owner));
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w->window() != &window) continue;
        // A QLabel treats "&" as a mnemonic only when it has a buddy; without one the character is
        // plain text and claims no key.
        if (auto* label = qobject_cast<QLabel*>(w); label && label->buddy()) {
            add(label->text(), label);
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            add(button->text(), button);
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            add(group->title(), group);
        } else if (auto* bar = qobject_cast<QMenuBar*>(w)) {
            // Only the titles on the bar are counted, since the entries inside a menu take their
            // letters only while that menu is open.
            for (QAction* action : bar->actions()) add(action->text(), action);
        }
    }
    return found;
}

TEST_F(CupsWindowAccess, MnemonicsAreUniquePerWindowAndLeaveTheWordsAsTheyWere) {
    launch();
    QWidget& window = ui_->window();
    QDialog& sheet = ui_->reEnterPasswordWindow();
    // Each window is checked by itself, as only the active one receives the key. Both may use the
    // same letter, and Alt+P does lead to a password field in each. The cast gives the list a
    // single element type.
    for (QWidget* w : {&window, static_cast<QWidget*>(&sheet)}) {
        SCOPED_TRACE(nameOf(w));
        for (const auto& [letter, owners] : mnemonicsOf(*w)) {
            EXPECT_EQ(owners.size(), 1u) << "Alt+" << QString(letter).toStdString()
                                         << " is taken by " << ::testing::PrintToString(owners);
        }
    }

    // The controls that gained a mnemonic show the words they showed.
    struct Control {
        QWidget* form;
        const char* objectName;
        const char* words;
    };
    const std::vector<Control> controls = {
        {&window, "showPasswordButton", "Show password"},
        {&window, "printDataUploadButton", "Upload print data to Corvel Cloud Services"},
        {&sheet, "showReEnteredPasswordButton", "Show password"},
        {&sheet, "cancelButton", "Cancel"},
        {&sheet, "okButton", "OK"},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.objectName);
        auto* button = c.form->findChild<QAbstractButton*>(QString::fromLatin1(c.objectName));
        ASSERT_NE(button, nullptr);
        // Compared without the marks, so a mnemonic may sit on any letter but must not change the
        // wording.
        EXPECT_EQ(shownWords(button->text()).toStdString(), c.words);
        EXPECT_TRUE(mnemonicOf(button->text()).has_value()) << "no mnemonic";
    }
    auto* qrCaption = window.findChild<QLabel*>(QStringLiteral("qrCodePrintSizeCaption"));
    ASSERT_NE(qrCaption, nullptr);
    // For this caption only the words are checked; it is not required to carry a mnemonic.
    EXPECT_EQ(shownWords(qrCaption->text()).toStdString(), "QR code print size:");
}

TEST_F(CupsWindowAccess, TheShowPasswordMnemonicShowsThePassword) {
    launch();
    QTest::keyClicks(vc().passwordTextField(), QStringLiteral("s3cret"));
    // Pressed while the focus is in the password field, so the key must act as a mnemonic and not
    // end up in the text, which the last check confirms.
    QTest::keyClick(&ui_->window(), Qt::Key_S, Qt::AltModifier);
    // A mnemonic clicks its button as a press and a later release.
    EXPECT_TRUE(QTest::qWaitFor([&] { return vc().showPasswordButton()->isChecked(); }));
    EXPECT_TRUE(vc().insecurePasswordTextField()->isVisible());
    EXPECT_FALSE(vc().passwordTextField()->isVisible());
    EXPECT_EQ(vc().insecurePasswordTextField()->text(), QStringLiteral("s3cret"));
}

// ---- long service texts ----

TEST_F(CupsWindowAccess, ALongRetailerNameIsCutToItsLabelAndShownWholeOnHover) {
    registerFirst("Corvel Mart");
    launch();
    // Measured with a name that fits, as the baseline for the long one. Both launches differ only
    // in the retailer name, so a wider window could only come from that text.
    const int shortMinimum = ui_->window().minimumSizeHint().width();
    const int shortWidth = ui_->window().width();
    auto* label = qobject_cast<ElidedLabel*>(vc().retailerNameLabel());
    ASSERT_NE(label, nullptr) << "the retailer label does not cut its text";
    EXPECT_FALSE(label->isElided());
    EXPECT_EQ(label->shownText(), QStringLiteral("Corvel Mart"));
    // Destroys the label as well, so the pointer is fetched again after the second launch.
    ui_.reset();

    QString retailer;
    while (retailer.size() < 200) retailer += QStringLiteral("Corvel Mart Holding ");
    // The piece has 20 characters, so ten of them reach 200 exactly; left() keeps that length even
    // if the piece is changed.
    retailer = retailer.left(200);
    // What the window puts into the label: the service's text on one line
    // and bounded.
    const QString whole = oneLineText(retailer);
    registerFirst(retailer.toStdString());
    launch();
    label = qobject_cast<ElidedLabel*>(vc().retailerNameLabel());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), whole.toStdString()) << "the label keeps the whole text";
    EXPECT_EQ(ui_->window().minimumSizeHint().width(), shortMinimum)
        << "a long name widens the window";
    EXPECT_EQ(ui_->window().width(), shortWidth);

    // Checks the cut at the width the window opens with and at the narrowest it allows.
    for (int width : {ui_->window().width(), ui_->window().minimumWidth()}) {
        SCOPED_TRACE(width);
        ui_->window().resize(width, ui_->window().height());
        // The platform may apply a new size later. The pending events are then handled too, so
        // that the layout has given the label its final width before it is measured.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ui_->window().width() == width; }));
        QApplication::processEvents();
        const QString shown = label->shownText();
        EXPECT_TRUE(label->isElided());
        // The text must end in the ellipsis character and, without it, be the beginning of the
        // whole text, which means it was cut at the end and nowhere else.
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->textWidth());
        // Rules out a label squeezed to nothing, which would show no part of the name.
        EXPECT_GT(label->textWidth(), 0);
    }

    // Hovering shows the whole text.
    const QPoint inside = label->rect().center();
    // The help event is sent directly, so the test neither moves the pointer nor waits for the
    // hover delay. It needs the position both in the label and on the screen.
    QHelpEvent hover(QEvent::ToolTip, inside, label->mapToGlobal(inside));
    QApplication::sendEvent(label, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(), whole.toStdString());
    // The tooltip belongs to the whole application, so it is closed here and cannot satisfy a
    // later visibility check.
    QToolTip::hideText();
}

TEST_F(CupsWindowAccess, ALongQueueNameIsCutInTheListAndShownWholeOnHover) {
    const std::string longName(120, 'Q');
    // Added after SetUp but before launch(), so the window lists three queues while ids_ still
    // holds two.
    ASSERT_TRUE(cups_.addQueue("Lengthy", "Corvel", longName));
    launch();
    auto* list = qobject_cast<ElidedComboBox*>(vc().printerComboBox());
    ASSERT_NE(list, nullptr) << "the queue list does not cut its text";
    ASSERT_EQ(list->count(), 3);
    // The position is searched by text because the scheduler decides the order; -1 means not found
    // and stops the test below.
    int lengthy = -1;
    for (int i = 0; i < list->count(); ++i) {
        SCOPED_TRACE(i);
        // Each item carries its whole name for the open list.
        EXPECT_EQ(list->itemData(i, Qt::ToolTipRole).toString().toStdString(),
                  list->itemText(i).toStdString());
        if (list->itemText(i).toStdString() == longName) lengthy = i;
    }
    ASSERT_GE(lengthy, 0);

    // Nothing has been chosen yet, so item 0 is current. This relies on the queue with the long
    // name not being listed first.
    EXPECT_EQ(list->shownText(), list->currentText()) << "a short name is shown whole";
    test::chooseItem(list, lengthy);
    ASSERT_EQ(list->currentIndex(), lengthy);
    const QString shown = list->shownText();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // With the ellipsis taken off, the rest must be the start of the name.
    EXPECT_TRUE(QString::fromStdString(longName).startsWith(shown.chopped(1)));
    EXPECT_LE(list->fontMetrics().horizontalAdvance(shown), list->textWidth());
    EXPECT_GT(list->textWidth(), 0);

    const QPoint inside = list->rect().center();
    QHelpEvent hover(QEvent::ToolTip, inside, list->mapToGlobal(inside));
    QApplication::sendEvent(list, &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    // Looks for the name inside the tooltip instead of comparing the whole, because the box's own
    // tooltip is shown along with it.
    EXPECT_TRUE(QToolTip::text().contains(QString::fromStdString(longName)))
        << QToolTip::text().toStdString();
    EXPECT_TRUE(QToolTip::text().contains(list->toolTip())) << "the box's own tooltip stays";
    QToolTip::hideText();
}

}  // namespace
}  // namespace tallyra::app
