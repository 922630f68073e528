// The setup application's shell with real widgets offscreen: the password
// binding of the four password fields, the end of the application when the
// window closes, the alert seam and a real message box, the Qt main queue,
// the web links, and the start-up alert for a bad configuration file.
#include <InstallationConstants.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "Alert.h"
#include "AppDelegate.h"
#include "Dispatch.h"
#include "MainInterface.h"
#include "QtMainQueue.h"
#include "TestSupport.h"
#include "ViewController.h"
#include "WinDelegate.h"
#include "WindowTestSupport.h"

namespace tallyra::app {
namespace {

// An interface of the real interface files, shown on the offscreen platform,
// without awakeFromNib (no printer queues needed).
class WindowShellTest : public ::testing::Test {
  protected:
    // The exposure wait turns the event loop until the platform has really put the window up, so
    // that keys and clicks sent later find it shown. A fatal failure here makes googletest skip
    // the test body, but TearDown still runs.
    void SetUp() override {
        ui_ = std::make_unique<MainInterface>(test::installationUnder(dir_.path()));
        ui_->window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&ui_->window()));
    }
    // The interface goes first, so an alert raised while it is destroyed is still counted and
    // cleared here. Alert answers, shown alerts and the termination request outlive a single test:
    // anything left would be met by the next one, for example by the check in
    // ClosingTheWindowEndsTheApplication that no termination has been requested yet.
    void TearDown() override {
        ui_.reset();
        EXPECT_EQ(discardAlertAnswers(), 0) << "a prepared answer was not used";
        takeShownAlerts();
        AppDelegate::resetTerminationRequest();
    }

    // The order is fixed (both fields of the main form, then both of the re-enter sheet), so an
    // index means the same field in every call. The pointers belong to ui_ and end with it.
    std::vector<QLineEdit*> passwordFields() {
        ViewController& vc = ui_->viewController();
        return {vc.passwordTextField(), vc.insecurePasswordTextField(),
                vc.reEnterPasswordTextField(), vc.insecureReEnterPasswordTextField()};
    }

    // Declared before ui_ and so destroyed after it: the installation's files lie under this
    // directory and must outlast the interface that uses them.
    test::TempDir dir_;
    std::unique_ptr<MainInterface> ui_;
};

TEST_F(WindowShellTest, PasswordIsEmptyAfterConstructionAndInEveryField) {
    EXPECT_EQ(WinDelegate().password(), "");
    EXPECT_EQ(ui_->winDelegate().password(), "");
    for (QLineEdit* field : passwordFields()) EXPECT_EQ(field->text(), QString());
}

TEST_F(WindowShellTest, TypingIntoAnyPasswordFieldSetsThePasswordOfAllFour) {
    const std::vector<QLineEdit*> fields = passwordFields();
    // Each round starts from an empty password, so the seven keys give exactly the seven
    // characters expected in all four fields. The spy is made after the clearing, which would
    // otherwise add to its count in the rounds after the first.
    for (std::size_t typed = 0; typed < fields.size(); ++typed) {
        SCOPED_TRACE(fields[typed]->objectName().toStdString());
        ui_->winDelegate().setPassword("");
        QSignalSpy changes(&ui_->winDelegate(), &WinDelegate::passwordChanged);
        // The field must be visible to take keys; which one is shown does
        // not matter to the binding.
        QWidget* top = fields[typed]->window();
        // A field's top-level window is either the main window or the sheet, which nothing has
        // shown so far. The end of the round hides it again only if it is not the main window,
        // which must stay up for the next rounds.
        top->show();
        fields[typed]->show();
        fields[typed]->setFocus();
        QTest::keyClicks(fields[typed], QStringLiteral("pa ss#1"));
        EXPECT_EQ(ui_->winDelegate().password(), "pa ss#1");
        for (QLineEdit* field : fields) EXPECT_EQ(field->text(), QStringLiteral("pa ss#1"));
        // One change per key: no field echoes the change back.
        EXPECT_EQ(changes.count(), 7);
        // Removing a character must travel the same way as adding one. This comes after the count
        // of seven, because the key makes an eighth change.
        QTest::keyClick(fields[typed], Qt::Key_Backspace);
        for (QLineEdit* field : fields) EXPECT_EQ(field->text(), QStringLiteral("pa ss#"));
        if (top != &ui_->window()) top->hide();
    }
}

TEST_F(WindowShellTest, SettingThePasswordChangesAllFourFieldsOnce) {
    QSignalSpy changes(&ui_->winDelegate(), &WinDelegate::passwordChanged);
    // QSignalSpy can be neither copied nor moved, hence the pointers. The spies stand in the order
    // of passwordFields(), so edits[i] belongs to field i in the checks below.
    std::vector<std::unique_ptr<QSignalSpy>> edits;
    for (QLineEdit* field : passwordFields()) {
        edits.push_back(std::make_unique<QSignalSpy>(field, &QLineEdit::textChanged));
    }
    ui_->winDelegate().setPassword("********");
    ui_->winDelegate().setPassword("********");  // the same value changes nothing
    EXPECT_EQ(changes.count(), 1);
    for (std::size_t i = 0; i < edits.size(); ++i) {
        EXPECT_EQ(passwordFields()[i]->text(), QStringLiteral("********"));
        EXPECT_EQ(edits[i]->count(), 1);
    }
    // Emptying is a change like any other and has to clear the fields too, not be taken for
    // "nothing to show".
    ui_->winDelegate().setPassword("");
    for (QLineEdit* field : passwordFields()) EXPECT_EQ(field->text(), QString());
}

TEST_F(WindowShellTest, APasswordSetFromAnotherThreadReachesTheFieldsOnTheGuiThread) {
    // join() blocks the GUI thread until all 201 values, p0 to p200, are set. No event is handled
    // meanwhile, so setPassword must not wait for the GUI thread, or the two would wait for each
    // other for ever.
    std::thread([this] {
        for (int i = 0; i <= 200; ++i) ui_->winDelegate().setPassword("p" + std::to_string(i));
    }).join();
    // The fields follow at the next turns of the event loop and end on the
    // last value.
    EXPECT_TRUE(test::waitFor([&] {
        // The condition turns the event loop itself before it looks, since the fields can change
        // only there. A field on an earlier value such as p57 just means another try.
        QCoreApplication::processEvents();
        for (QLineEdit* field : passwordFields()) {
            if (field->text() != QStringLiteral("p200")) return false;
        }
        return true;
    }));
    EXPECT_EQ(ui_->winDelegate().password(), "p200");
}

// Closing the window, by any road, ends the application: the real event loop
// returns with status 0.
TEST_F(WindowShellTest, ClosingTheWindowEndsTheApplication) {
    // Each road gets the interface as an argument and is run from inside the event loop. The
    // shortcut is sent as a key, so it also covers the binding of Ctrl+Q to the action.
    const std::vector<std::pair<const char*, std::function<void(MainInterface&)>>> roads = {
        {"close()", [](MainInterface& ui) { ui.window().close(); }},
        {"File > Quit", [](MainInterface& ui) { ui.quitAction()->trigger(); }},
        {"Ctrl+Q",
         [](MainInterface& ui) { QTest::keyClick(&ui.window(), Qt::Key_Q, Qt::ControlModifier); }},
    };
    for (const auto& [name, road] : roads) {
        SCOPED_TRACE(name);
        // The round before closed the window, so it is shown again. It must also be active,
        // because Qt matches a window's shortcuts only while that window has the focus; without
        // the wait Ctrl+Q could go unheard.
        ui_->window().show();
        ui_->window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&ui_->window()));
        // Holds in the second and third round only because runEventLoopUntilQuit resets the
        // request after each loop.
        EXPECT_FALSE(AppDelegate::terminationRequested());
        // The zero timer puts the road inside the running loop; an exit asked for before exec()
        // would have no loop to end. The init-capture copies the function, as a structured binding
        // could not be captured by name before C++20.
        QTimer::singleShot(0, [&, road = road] { road(*ui_); });
        EXPECT_EQ(test::runEventLoopUntilQuit(), 0);
        EXPECT_FALSE(ui_->window().isVisible());
    }
}

TEST_F(WindowShellTest, TheSheetClosingDoesNotEndTheApplication) {
    ui_->reEnterPasswordWindow().show();
    ui_->reEnterPasswordWindow().close();
    // The 7 is a marker of the test's own. It comes back only if the loop is still running after
    // 200 ms; had closing the sheet ended the application, the loop would have returned earlier
    // with another status.
    QTimer::singleShot(200, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(test::runEventLoopUntilQuit(), 7);
    EXPECT_TRUE(ui_->window().isVisible());
}

TEST_F(WindowShellTest, WebLinksHandTheAddressToTheBrowser) {
    struct Case {
        const char* name;
        QString typed;
        std::vector<std::string> opened;
    };
    // An empty list means that no address was opened at all. "+" and "@" are legal in a query and
    // stay as typed, while the "%" of "50%off" is not followed by two hex digits and so makes the
    // whole address invalid.
    const std::vector<Case> cases = {
        {"empty user name", QString(), {"https://dashboard.example.test/login?login="}},
        {"e-mail address",
         QStringLiteral("shop-12.owner@corvel-retail.example"),
         {"https://dashboard.example.test/login?login=shop-12.owner@corvel-retail.example"}},
        {"plus and digits",
         QStringLiteral("a+b9@x.example"),
         {"https://dashboard.example.test/login?login=a+b9@x.example"}},
        {"a space makes no address", QStringLiteral("first last@x.example"), {}},
        {"a stray percent makes no address", QStringLiteral("50%off@x.example"), {}},
    };
    QLineEdit* username = ui_->viewController().usernameTextField();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new catcher for each case starts with an empty list, so an address from the case
        // before cannot pass for this one's.
        test::UrlCatcher browser;
        username->clear();
        username->setFocus();
        QTest::keyClicks(username, c.typed);
        // The click is delivered before mouseClick returns and the handler is called directly, so
        // the result can be read at once without turning the event loop.
        QTest::mouseClick(ui_->dashboardButton(), Qt::LeftButton);
        EXPECT_EQ(browser.opened(), c.opened);
        EXPECT_TRUE(takeShownAlerts().empty()) << "nothing is shown for an address that fails";
    }
}

TEST_F(WindowShellTest, TheSiteLinksOpenTheServiceSiteAsConfigured) {
    // One catcher serves all three links: the button and the menu action add the same address,
    // giving two equal entries, and the dashboard action then adds a third, read with back(). No
    // user name has been typed, so that address ends after "login=".
    test::UrlCatcher browser;
    QTest::mouseClick(ui_->viewController().hereButton(), Qt::LeftButton);
    ui_->showServiceSiteAction()->trigger();
    EXPECT_EQ(browser.opened(), (std::vector<std::string>{"https://www.example.test/services",
                                                          "https://www.example.test/services"}));
    ui_->showWebDashboardAction()->trigger();
    EXPECT_EQ(browser.opened().back(), "https://dashboard.example.test/login?login=");
}

// With no browser to take the address (none installed; the offscreen
// platform has none either), each link says so and gives the address.
TEST_F(WindowShellTest, ALinkWithNoBrowserSaysSoWithTheAddress) {
    struct Case {
        const char* name;
        std::function<void()> follow;
        const char* address;
    };
    const std::vector<Case> cases = {
        {"Open Web Dashboard", [&] { QTest::mouseClick(ui_->dashboardButton(), Qt::LeftButton); },
         "https://dashboard.example.test/login?login=owner@shop.example"},
        {"Help > Web Dashboard", [&] { ui_->showWebDashboardAction()->trigger(); },
         "https://dashboard.example.test/login?login=owner@shop.example"},
        {"Here", [&] { QTest::mouseClick(ui_->viewController().hereButton(), Qt::LeftButton); },
         "https://www.example.test/services"},
        {"Help > Website", [&] { ui_->showServiceSiteAction()->trigger(); },
         "https://www.example.test/services"},
    };
    ui_->viewController().usernameTextField()->setText(QStringLiteral("owner@shop.example"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerNextAlert(0);
        c.follow();
        const std::vector<ShownAlert> shown = takeShownAlerts();
        ASSERT_EQ(shown.size(), 1u) << "no alert when no browser took the address";
        EXPECT_EQ(shown[0].messageText.toStdString(), "No web browser could be opened");
        EXPECT_TRUE(shown[0].informativeText.endsWith(QString::fromLatin1(c.address)))
            << shown[0].informativeText.toStdString();
    }
}

TEST_F(WindowShellTest, HelpAboutShowsTheVersionAndTheConfigurationFileInUse) {
    ASSERT_NE(ui_->aboutAction(), nullptr);
    bool inHelp = false;
    for (QAction* title : ui_->window().menuBar()->actions()) {
        inHelp = inHelp || (title->menu() && title->text().remove(u'&') == QStringLiteral("Help") &&
                            title->menu()->actions().contains(ui_->aboutAction()));
    }
    EXPECT_TRUE(inHelp) << "About is not in the Help menu";
    answerNextAlert(0);
    ui_->aboutAction()->trigger();
    const std::vector<ShownAlert> shown = takeShownAlerts();
    ASSERT_EQ(shown.size(), 1u) << "Help > About showed nothing";
    const std::string text = shown[0].informativeText.toStdString();
    EXPECT_NE(text.find(std::string("Version ") + constants::kVersion), std::string::npos) << text;
    const std::string config = ui_->viewController().installation().paths.configFile;
    ASSERT_FALSE(config.empty());
    EXPECT_NE(text.find("Configuration file: " + config), std::string::npos) << text;
}

TEST(Alerts, PreparedAnswersAreUsedInOrderAndRecordedWithTheTexts) {
    const Alert question(QStringLiteral("Register Device"), QStringLiteral("Enter it again?"),
                         Alert::kWarningStyle, {QStringLiteral("YES"), QStringLiteral("NO")});
    const Alert notice(QStringLiteral("Register Device"), QStringLiteral("Done"),
                       Alert::kInformationalStyle);
    // Answers are taken first in, first out: the question gets 1 (NO) and the notice gets 0 (its
    // only button). Neither call waits for a user.
    answerNextAlert(1);
    answerNextAlert(0);
    EXPECT_EQ(question.runModal(), 1);
    EXPECT_EQ(notice.runModal(), 0);
    const std::vector<ShownAlert> shown = takeShownAlerts();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].informativeText, QStringLiteral("Enter it again?"));
    EXPECT_EQ(shown[0].buttons, (QStringList{QStringLiteral("YES"), QStringLiteral("NO")}));
    EXPECT_EQ(shown[0].answer, 1);
    EXPECT_EQ(shown[1].informativeText, QStringLiteral("Done"));
    EXPECT_EQ(shown[1].style, Alert::kInformationalStyle);
    EXPECT_EQ(shown[1].buttons, QStringList{QStringLiteral("OK")}) << "no buttons: a single OK";
    EXPECT_EQ(shown[1].answer, 0);
    // Taking the record also empties it, so the two alerts above are not handed out again.
    EXPECT_TRUE(takeShownAlerts().empty());
}

// An alert that no test answers does not wait for a user: the test run's
// guard fails the test with the box's texts and closes it with Esc.
int runAnUnansweredAlert() {
    return Alert(QStringLiteral("Unexpected"), QStringLiteral("Nobody prepared an answer."),
                 Alert::kWarningStyle, {QStringLiteral("Go"), QStringLiteral("Stay")})
        .runModal();
}

TEST(Alerts, AnAlertNobodyAnswersFailsTheTestNamingItAndIsClosed) {
    int answer = -1;
    EXPECT_NONFATAL_FAILURE(answer = runAnUnansweredAlert(),
                            "\"Unexpected\" / \"Nobody prepared an answer.\", buttons [Go] [Stay]");
    EXPECT_EQ(answer, 1) << "not closed as Esc closes it";
    takeShownAlerts();
}

// A real message box, answered the way a user does.
TEST(Alerts, ARealMessageBoxShowsTheTextsAsPlainTextAndReturnsThePressedButton) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox*)> answer;
        int expected;
    };
    // The expected value is the index in the alert's own button list: 0 for YES, 1 for NO. The two
    // key cases press no button directly and so check which one the box has as its default and
    // which one as its escape button.
    const std::vector<Case> cases = {
        {"first button", [](QMessageBox* box) { box->buttons()[0]->click(); }, 0},
        {"second button", [](QMessageBox* box) { box->buttons()[1]->click(); }, 1},
        {"Escape answers with the last button",
         [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, 1},
        {"Return answers with the first (default) button",
         [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both texts look like markup on purpose: left to guess the format, Qt would take them for
        // rich text and drop the tags from view.
        const Alert alert(QStringLiteral("<b>Error</b>"),
                          QStringLiteral("<i>/etc/x.conf</i>:3: bad"), Alert::kWarningStyle,
                          {QStringLiteral("YES"), QStringLiteral("NO")});
        // Empty optionals keep "never seen" apart from "seen and empty" or "seen and false" in the
        // comparisons after the box has gone.
        std::optional<QString> seenText, seenInformative;
        std::optional<bool> plain;
        QStringList seenButtons;
        // Armed before runModal, which does not return until the box is answered; the callback
        // runs from the event loop of the box itself.
        const test::MessageBoxAnswer user("the alert's message box", [&](QMessageBox* box) {
            seenText = box->text();
            seenInformative = box->informativeText();
            // Qt has no accessor for the format of the informative text, so its label is looked up
            // by the object name Qt gives it. If the label is not found, plain becomes false and
            // the test fails instead of crashing.
            auto* informative =
                box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
            plain = box->textFormat() == Qt::PlainText && informative &&
                    informative->textFormat() == Qt::PlainText;
            for (QAbstractButton* b : box->buttons()) seenButtons << b->text();
            // Comes last, because answering ends the box; all that the test wants to know of it
            // has been read by then.
            c.answer(box);
        });
        EXPECT_EQ(alert.runModal(), c.expected);
        ASSERT_TRUE(user.answered());
        EXPECT_EQ(seenText, QStringLiteral("<b>Error</b>"));
        EXPECT_EQ(seenInformative, QStringLiteral("<i>/etc/x.conf</i>:3: bad"));
        EXPECT_EQ(plain, true) << "outside text in an alert is never read as markup";
        EXPECT_EQ(seenButtons.size(), 2);
        EXPECT_TRUE(seenButtons.contains(QStringLiteral("YES")));
        // An alert answered in a real box is recorded just like one with a prepared answer, with
        // the index that runModal returned.
        const std::vector<ShownAlert> shown = takeShownAlerts();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].answer, c.expected);
    }
}

// A box of a few words is still wide enough for the window manager to show
// its whole title beside the title bar's buttons.
TEST(Alerts, ARealMessageBoxIsWideEnoughForItsWholeTitle) {
    const QString displayName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Corvel Cloud Services"));
    const Alert alert(QStringLiteral("Error"), QStringLiteral("Short."), Alert::kWarningStyle);
    std::optional<int> width, needed;
    const test::MessageBoxAnswer user("the short alert's box", [&](QMessageBox* box) {
        width = box->width();
        // The title's text and room for an icon and three window buttons.
        needed = box->fontMetrics().horizontalAdvance(box->windowTitle()) + 120;
        box->buttons()[0]->click();
    });
    alert.runModal();
    QGuiApplication::setApplicationDisplayName(displayName);
    ASSERT_TRUE(user.answered());
    takeShownAlerts();
    ASSERT_TRUE(width && needed);
    EXPECT_GE(*width, *needed) << "the box is " << *width << " px wide";
}

// The tests' way of answering a real box: armed before the box is up, it
// waits for the box through turns of the event loop that show none, answers
// it once, and fails naming the box when none comes in time, closing one
// that comes later instead of letting the modal call wait.
TEST(Alerts, AnAnswerArmedBeforeTheBoxIsUpWaitsForItThenFailsNamingIt) {
    const Alert alert(QStringLiteral("Question"), QStringLiteral("Go on?"), Alert::kWarningStyle,
                      {QStringLiteral("YES"), QStringLiteral("NO")});
    {
        int answers = 0;
        const test::MessageBoxAnswer user("the question's box", [&](QMessageBox* box) {
            ++answers;
            box->buttons()[0]->click();
        });
        // The first looks find no box and must only arm the next one: neither an answer nor a
        // failure may come from them.
        QTest::qWait(100);  // turns of the event loop with no box up
        EXPECT_FALSE(user.answered());
        EXPECT_EQ(alert.runModal(), 0);
        EXPECT_TRUE(user.answered());
        EXPECT_EQ(answers, 1);
    }
    // The macro wants exactly one failure, with this text, so a second report or a failed check
    // inside the block would fail the test. The limit of 200 ms runs out during the wait of 400
    // ms, and the box comes up only afterwards. The result 1 shows that it was closed with Esc;
    // the callback would have pressed the first button and given 0.
    EXPECT_NONFATAL_FAILURE(
        {
            const test::MessageBoxAnswer user(
                "the late box", [](QMessageBox* box) { box->buttons()[0]->click(); }, {},
                std::chrono::milliseconds(200));
            QTest::qWait(400);
            // Closed as with Esc, which answers with the last button.
            EXPECT_EQ(alert.runModal(), 1);
            EXPECT_FALSE(user.answered());
        },
        "the late box did not appear within 200 ms");
    // Both boxes above were recorded; the record is emptied so that no later test finds them.
    takeShownAlerts();
}

TEST(QtMainQueue, PostedTasksRunLaterOnTheGuiThreadInOrder) {
    QtMainQueue queue;
    std::vector<int> ran;
    std::atomic<bool> offGuiThread{false};
    // Posted from the GUI thread itself, where running the task on the spot would be possible and
    // wrong.
    queue.post([&] { ran.push_back(0); });
    EXPECT_TRUE(ran.empty()) << "a task never runs inside post()";
    // Task 0 is already in the queue when this thread starts, so the order 0, 1, ... 100 is
    // defined across both threads.
    std::thread poster([&] {
        for (int i = 1; i <= 100; ++i) {
            // i is captured by value, because the task runs long after the loop has moved on. The
            // plain vector needs no lock as long as the tasks run on the GUI thread, which is just
            // what offGuiThread checks.
            queue.post([&, i] {
                if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
                    offGuiThread = true;
                }
                ran.push_back(i);
            });
        }
    });
    poster.join();
    // 101 tasks: the one posted here and the hundred of the thread. Nothing runs until this loop
    // handles events.
    EXPECT_TRUE(test::waitFor([&] {
        QCoreApplication::processEvents();
        return ran.size() == 101;
    }));
    std::vector<int> expected(101);
    for (int i = 0; i <= 100; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(ran, expected);
    EXPECT_FALSE(offGuiThread);
}

TEST(QtMainQueue, BoundAsTheMainQueueItCarriesDispatchedWorkBack) {
    QtMainQueue queue;
    setMainQueue(&queue);
    std::atomic<bool> onGuiThread{false};
    bool done = false;
    // The way the application uses it: work leaves the GUI thread and posts its result back
    // through mainQueue(), which has to find the queue bound above.
    dispatchGlobal([&] {
        mainQueue().post([&] {
            onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            done = true;
        });
    });
    EXPECT_TRUE(test::waitFor([&] {
        QCoreApplication::processEvents();
        return done;
    }));
    EXPECT_TRUE(onGuiThread);
    // The binding is a plain pointer to a local object, so it is taken back before the queue goes
    // out of scope.
    setMainQueue(nullptr);
}

// Tasks posted to the main queue while a real alert is up, from the GUI thread
// and from another thread, wait for the alert: they run after runModal has
// returned, in post order, even while the box's own event loop (or a second
// alert over it) runs. A queue closed meanwhile drops them, and later ones.
TEST(QtMainQueue, TasksPostedDuringARealAlertRunAfterItReturnsInPostOrder) {
    struct Case {
        const char* name;
        bool secondAlertOverIt;
        bool closeWhileUp;
        std::vector<std::string> expected;
    };
    // Each expected list is the full log in order. In the second case the inner alert returns
    // first, and still neither task may run until the outer one has returned too.
    const std::vector<Case> cases = {
        {"tasks wait for the alert", false, false, {"alert returned", "task 1", "task 2"}},
        {"tasks wait for the outer of two alerts",
         true,
         false,
         {"inner alert returned", "alert returned", "task 1", "task 2"}},
        {"a closed queue drops waiting and later tasks", false, true, {"alert returned"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtMainQueue queue;
        // The queue bound before is kept and put back in each round, because this one lives only
        // as long as the round.
        MainQueue* const previous = setMainQueue(&queue);
        std::vector<std::string> order;
        std::optional<bool> heldWhileUp, heldAfterInner;
        // Set when the outer box is up. The timer below uses it to press that box, and the inner
        // answer uses it to tell the two boxes apart.
        QMessageBox* outer = nullptr;

        const test::MessageBoxAnswer user("the outer alert's message box", [&](QMessageBox* box) {
            outer = box;
            mainQueue().post([&] { order.push_back("task 1"); });
            // The join makes the order certain: task 2 is posted after task 1 and before the
            // callback goes on. As the GUI thread is blocked here, post() must not wait for it.
            std::thread([&] { mainQueue().post([&] { order.push_back("task 2"); }); }).join();
            // The box stays up a while, its event loop running.
            QTimer::singleShot(300, [&] {
                // By now the box's event loop has run for 300 ms with both tasks posted, time
                // enough for a task that is not held back to show in the log.
                heldWhileUp = order.empty();
                if (c.secondAlertOverIt) {
                    // The outer box is a modal message box as well, so without the accept function
                    // this answer could press it instead of the inner one.
                    const test::MessageBoxAnswer inner(
                        "the inner alert's message box",
                        [](QMessageBox* box) { box->buttons()[0]->click(); },
                        [&](QMessageBox* box) { return box != outer; });
                    Alert(QStringLiteral("Inner"), QStringLiteral("over the first")).runModal();
                    order.push_back("inner alert returned");
                    // One alert has ended but another is still up. A queue that let go at the
                    // first return would run its tasks in this wait, and the log would hold more
                    // than the one entry just added.
                    QTest::qWait(100);
                    heldAfterInner = order.size() == 1;
                }
                if (c.closeWhileUp) {
                    // Closing has to drop tasks 1 and 2, which are waiting, and also refuse task
                    // 3, posted afterwards through the binding that is still in place.
                    queue.close();
                    mainQueue().post([&] { order.push_back("task 3"); });
                }
                outer->buttons()[0]->click();
            });
        });
        EXPECT_EQ(Alert(QStringLiteral("Outer"), QStringLiteral("holds the queue")).runModal(), 0);
        order.push_back("alert returned");
        setMainQueue(previous);  // nothing posts from here on
        ASSERT_NE(outer, nullptr) << "no real message box was up";

        // The result is not checked, as the comparison of the logs below says more. In the
        // closed-queue case one entry is enough and is there already, so only the wait that
        // follows could bring a dropped task to light.
        test::waitFor([&] {
            QCoreApplication::processEvents();
            return order.size() >= c.expected.size();
        });
        QTest::qWait(200);  // a dropped task that runs after all shows now
        // Compared with true and not just tested, so a timer callback that never ran, leaving the
        // optional empty, fails as well.
        EXPECT_EQ(heldWhileUp, true) << "a task ran while the alert was up";
        if (c.secondAlertOverIt) {
            EXPECT_EQ(heldAfterInner, true) << "a task ran when the inner alert ended";
        }
        EXPECT_EQ(order, c.expected);
        takeShownAlerts();
    }
}

// The application's start with the configuration file of this build's
// sandbox: a missing or malformed file is shown naming the file (and line),
// and no installation comes back.
TEST(SandboxApplicationStart, ABadConfigurationFileIsShownWithFileAndLine) {
    // The path is built into the program, so the test works on the file at that very place and
    // keeps its content, or the fact that there was none, to put back at the end.
    const std::string path = constants::kConfigFile;
    const bool existed = test::fileExists(path);
    const std::string saved = existed ? test::readFile(path) : std::string();
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::string expectedReason;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, path + ": cannot read configuration file"},
        {"malformed line", "# test\ncipher_key 0123456789abcdef\n", path + ":2: malformed line"},
        {"unknown key", "cipher_key = 0123456789abcdef\ncolour = blue\n",
         path + ":2: unknown key 'colour'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts without the file, so the case with no content really meets a missing
        // one.
        test::removeTree(path);
        if (c.content) test::writeFile(path, *c.content);
        // Prepared beforehand, as the alert comes up inside loadInstallation and would otherwise
        // wait for a user.
        answerNextAlert(0);
        EXPECT_FALSE(AppDelegate::loadInstallation().has_value());
        const std::vector<ShownAlert> shown = takeShownAlerts();
        ASSERT_EQ(shown.size(), 1u);
        // A search and not a comparison: the alert may put words of its own around the reason.
        EXPECT_NE(shown[0].informativeText.toStdString().find(c.expectedReason), std::string::npos)
            << shown[0].informativeText.toStdString();
        EXPECT_EQ(shown[0].style, Alert::kCriticalStyle);
    }
    // A good file: no alert, the values of the file.
    Configuration good = test::testConfiguration();
    // Set to a value of this test's own, so that finding it again shows it was read from the file.
    // The account file's path, in contrast, has to be the one built into the program.
    good.dashboardOrigin = "https://dash.sandbox.test";
    test::writeConfigurationFile(path, good);
    const std::optional<Installation> loaded = AppDelegate::loadInstallation();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->config.dashboardOrigin, "https://dash.sandbox.test");
    EXPECT_EQ(loaded->paths.accountFile, constants::kAccountFile);
    EXPECT_TRUE(takeShownAlerts().empty());

    test::removeTree(path);
    if (existed) test::writeFile(path, saved);
}

}  // namespace
}  // namespace tallyra::app
