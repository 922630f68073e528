// CorvelCloudServices: the setup application. Answers --help and --version
// and refuses arguments it does not know before Qt is started (Qt needs a
// display before it looks at any argument), then loads the installation,
// takes the account lock for as long as the window runs (AccountLock.h),
// binds the main queue to Qt's event loop and the shared background queue to
// Qt's thread pool, builds the window from the interface files and runs the
// event loop until the application is asked to terminate.
#include <InstallationConstants.h>
#include <sysexits.h>

#include <QApplication>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "AccountLock.h"
#include "Alert.h"
#include "AppDelegate.h"
#include "DiagnosticLog.h"
#include "Installation.h"
#include "Loggable.h"

namespace {

constexpr const char kProgram[] = "CorvelCloudServices";

// Qt's standard options of a graphical application, which QApplication takes
// out of the arguments itself. Qt reads them with one dash or two, the
// options with a value also as name=value.
constexpr std::array<std::string_view, 12> kQtOptionsWithValue{
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
    "display",         "geometry",           "style",         "stylesheet"};
constexpr std::array<std::string_view, 2> kQtFlags{"reverse", "widgetcount"};
constexpr std::array<std::string_view, 3> kQtOptionsWithValueOnlyAfterEquals{
    "qmljsdebugger", "dialogs", "fontengine"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

void usage() {
    std::printf(
        "Usage: %s [Qt options]\n"
        "The setup window of Tallyra: registers receipt printer queues with Corvel Cloud\n"
        "Services and changes their print settings.\n"
        "\n"
        "  -h, --help   show this help and exit\n"
        "  --version    show the version and exit\n"
        "\n"
        "Qt's standard options of a graphical application (such as -platform NAME) are\n"
        "passed to Qt. The window needs a display (DISPLAY or WAYLAND_DISPLAY).\n"
        "Configuration: %s\n",
        kProgram, tallyra::constants::kConfigFile);
}

int usageError(const char* what, std::string_view argument) {
    std::fprintf(stderr, "%s: %s '%s'\nTry '%s --help'\n", kProgram, what,
                 tallyra::loggable(argument).c_str(), kProgram);
    return EX_USAGE;
}

// What the command line asks for: nothing (-1: start the window), or the exit
// status once --help, --version or a wrong argument has been answered. The
// first of these, in order, decides.
int answerCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return EX_OK;
        }
        if (arg == "--version") {
            std::printf("%s %s\n", kProgram, tallyra::constants::kVersion);
            return EX_OK;
        }
        if (!arg.starts_with('-') || arg == "-") {
            return usageError("unexpected argument", arg);
        }
        std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
        const std::size_t equals = name.find('=');
        if (equals != std::string_view::npos) {
            name = name.substr(0, equals);
            if (among(kQtOptionsWithValue, name) ||
                among(kQtOptionsWithValueOnlyAfterEquals, name)) {
                continue;
            }
        } else if (among(kQtOptionsWithValue, name)) {
            ++i;  // its value, whatever it looks like
            continue;
        } else if (among(kQtFlags, name)) {
            continue;
        }
        return usageError("unknown option", arg);
    }
    return -1;
}

// How long the window waits at its start for a tallyra-register that is
// changing the account file: one registration takes a few seconds.
constexpr std::chrono::seconds kCommandPatience{15};

// The lock on the account dictionary (AccountLock.h), held for as long as
// the window runs: the window saves its dictionary whole, so nothing else
// may change the file meanwhile. A second window is refused (the two would
// overwrite each other's records); a tallyra-register run is waited for, a
// while, since the window reads the file once at its start. A lock file that
// cannot be opened (an installation without the helper's) leaves the window
// as it was before the lock: it starts, and says so in the log.
std::optional<int> takeAccountLock(const tallyra::Installation& installation,
                                   std::optional<tallyra::AccountLock>* lock) {
    using tallyra::AccountLock;
    AccountLock::Attempt attempt;
    *lock = AccountLock::take(installation, AccountLock::Kind::kWindow, kCommandPatience, true,
                              &attempt);
    if (*lock) return std::nullopt;
    if (attempt.outcome == AccountLock::Outcome::kUnavailable) {
        tallyra::diagnosticLog(
            "%s; a tallyra-register run while this window is open is not kept "
            "out",
            attempt.error.c_str());
        return std::nullopt;
    }
    const QString holder = QString::fromStdString(AccountLock::describe(attempt.holder));
    const bool window = attempt.holder.kind == AccountLock::Kind::kWindow;
    tallyra::diagnosticLog("the account file is in use by %s",
                           AccountLock::describe(attempt.holder).c_str());
    tallyra::app::Alert(
        window ? QStringLiteral("Corvel Cloud Services is open already")
               : QStringLiteral("The account file is being changed"),
        window ? QStringLiteral("The setup window is open already, as %1. Use that window, or "
                                "close it and open this one again.")
                     .arg(holder)
               : QStringLiteral("%1 is changing the account file. Open this window again once "
                                "it has ended.")
                     .arg(holder),
        tallyra::app::Alert::kWarningStyle)
        .runModal();
    return EX_TEMPFAIL;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int answered = answerCommandLine(argc, argv); answered >= 0) return answered;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("CorvelCloudServices"));
    QApplication::setApplicationDisplayName(QStringLiteral("Corvel Cloud Services"));
    QGuiApplication::setDesktopFileName(QStringLiteral("CorvelCloudServices"));
    // Only the window's delegate ends the application.
    QApplication::setQuitOnLastWindowClosed(false);

    // A configuration that cannot be used has been shown to the user.
    const std::optional<tallyra::Installation> installation =
        tallyra::app::AppDelegate::loadInstallation();
    if (!installation) return EX_CONFIG;
    tallyra::Installation::setCurrent(*installation);

    std::optional<tallyra::AccountLock> lock;
    if (const auto refused = takeAccountLock(*installation, &lock)) return *refused;
    return tallyra::app::AppDelegate::runApplication(*installation);
}
