// tallyra-register: registers a printer queue as a cloud device without the
// setup window, for an administrator and for configuration management. The
// same client, the same printer record, the same save through the
// file-writing helper and the same log lines as the window's registration,
// re-login and settings; and the same forgetting of a printer.
//
// The password comes from a file that only its owner may read, the
// environment, standard input or a prompt without echo; never from an
// argument, and it is never shown or logged. The command holds the account
// lock (AccountLock.h) for its read, change and save, so that a setup window
// that is open (and saves its dictionary whole) never overwrites its record,
// and two commands at once are served one after the other.
#include <InstallationConstants.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "AccountFile.h"
#include "AccountLock.h"
#include "Administrators.h"
#include "CipherManager.h"
#include "CommandLine.h"
#include "DiagnosticLog.h"
#include "Dispatch.h"
#include "ForgetPrinter.h"
#include "Installation.h"
#include "Json.h"
#include "Loggable.h"
#include "PrinterManager.h"
#include "QueueProducer.h"
#include "Registration.h"
#include "ServiceAnswer.h"
#include "TallyraManager.h"

namespace {

constexpr const char kProgram[] = "tallyra-register";

// The documented exit statuses (sysexits where one fits).
enum Exit : int {
    kExitDone = 0,
    kExitRefused = 1,
    kExitWrongPassword = 3,
    kExitUsage = 64,
    kExitUnreachable = 69,
    kExitLocked = 75,
    kExitNotPermitted = 77,
    kExitConfig = 78,
};

// A password is one line of a few dozen characters; a file or an input far
// larger is not a password.
constexpr std::size_t kMaxPasswordBytes = 4096;
// How long a command waits for another command that holds the account lock:
// each holds it for one registration, a few seconds at most.
constexpr std::chrono::seconds kLockPatience{120};
// Past the client's own time limits (30 s a call): the loop never waits for
// ever.
constexpr std::chrono::minutes kCallLimit{3};

using tallyra::Error;
using tallyra::app::TallyraManager;
using tallyra::json::Value;

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s QUEUE --user EMAIL [--again] [--password-file FILE]\n"
                 "                        [--json]\n"
                 "       %s QUEUE --relogin [--new-password] [--password-file FILE]\n"
                 "                        [--json]\n"
                 "       %s QUEUE --set NAME=VALUE [--set NAME=VALUE]... [--json]\n"
                 "       %s QUEUE --forget [--json]\n"
                 "\n"
                 "Registers the CUPS queue QUEUE as a device of the retailer's Corvel Cloud\n"
                 "Services account, as the setup window does, and switches its receipt capture\n"
                 "on. A queue registered already to EMAIL is left as it is.\n"
                 "\n"
                 "  --user EMAIL          the retailer's user name (an e-mail address)\n"
                 "  --again               register anew: a new device, the settings kept\n"
                 "  --relogin             sign in again and connect the device again, with the\n"
                 "                        stored password (with --new-password, a new one)\n"
                 "  --set upload=on|off   --set qr-size=3..5   --set micro-receipt=0..2\n"
                 "                        change a registered queue's print settings\n"
                 "  --forget              remove the queue's record, switch its capture off\n"
                 "                        and set its waiting receipts aside\n"
                 "  --password-file FILE  read the password from FILE (its first line); only\n"
                 "                        its owner (you or root) may read or change FILE\n"
                 "  --json                print one JSON object with the outcome\n"
                 "  -h, --help            show this text and exit\n"
                 "  --version             show the version and exit\n"
                 "\n"
                 "The password comes from --password-file, else TALLYRA_PASSWORD, else\n"
                 "standard input when it is not a terminal; on a terminal it is asked for\n"
                 "without echo. It is never taken from an argument.\n"
                 "\n"
                 "Exit status: 0 done or already so; 1 refused by the service, or capture not\n"
                 "switched on; 3 wrong password; 64 usage; 69 the service or the helper cannot\n"
                 "be reached; 75 the setup window is open (or another %s\n"
                 "kept the account file too long); 77 not permitted; 78 configuration invalid.\n"
                 "For root and members of group %s.\n",
                 kProgram, kProgram, kProgram, kProgram, kProgram, tallyra::constants::kAdminGroup);
}

// ---- the command line -------------------------------------------------------

enum class Action { kRegister, kRelogin, kSet, kForget };

struct Setting {
    const char* key;  // the record member
    int value;
};

struct Request {
    std::string queue;
    Action action = Action::kRegister;
    std::string user;
    bool again = false;
    bool newPassword = false;
    std::optional<std::string> passwordFile;
    std::vector<Setting> settings;
    bool json = false;
};

int usageError(const std::string& message) { return tallyra::cli::usageError(kProgram, message); }

std::optional<int> parseNumber(std::string_view text, int low, int high) {
    if (text.empty() || text.size() > 2) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// One --set: "upload=on|off", "qr-size=3..5", "micro-receipt=0..2", the
// ranges of the window's controls.
std::optional<Setting> parseSetting(std::string_view text, std::string* problem) {
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    if (name == "upload") {
        if (value == "on") return Setting{"upload", 1};
        if (value == "off") return Setting{"upload", 0};
        *problem = "--set upload takes on or off";
    } else if (name == "qr-size") {
        if (const auto n = parseNumber(value, tallyra::kMinQrCodeSize, tallyra::kMaxQrCodeSize)) {
            return Setting{"qr_code_size", *n};
        }
        *problem = "--set qr-size takes " + std::to_string(tallyra::kMinQrCodeSize) + " to " +
                   std::to_string(tallyra::kMaxQrCodeSize);
    } else if (name == "micro-receipt") {
        if (const auto n = parseNumber(value, tallyra::kMinMicroReceiptSetting,
                                       tallyra::kMaxMicroReceiptSetting)) {
            return Setting{"micro_receipt_setting", *n};
        }
        *problem = "--set micro-receipt takes " + std::to_string(tallyra::kMinMicroReceiptSetting) +
                   " to " + std::to_string(tallyra::kMaxMicroReceiptSetting);
    } else {
        *problem = "unknown setting '" + tallyra::loggable(name) +
                   "' (upload, qr-size and micro-receipt can be set)";
    }
    return std::nullopt;
}

bool isPasswordOption(std::string_view arg) {
    return arg == "-p" || arg == "--password" || arg.starts_with("--password=") ||
           (arg.starts_with("-p") && !arg.starts_with("--"));
}

// The request, or the exit status of a usage error (already reported).
std::variant<Request, int> parseArguments(int argc, char** argv) {
    Request request;
    bool sawUser = false, sawRelogin = false, sawForget = false;
    std::vector<std::string> operands;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnd || !arg.starts_with('-') || arg == "-") {
            operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (isPasswordOption(arg)) {
            // Its value would stand in the process list and the shell's history.
            return usageError(
                "a password is never taken from the command line; use --password-file, "
                "TALLYRA_PASSWORD or standard input");
        }
        // "--name value" and "--name=value" alike.
        const auto valueOf = [&](std::string_view name,
                                 std::optional<std::string>* value) -> std::optional<int> {
            if (arg == name) {
                if (i + 1 >= argc) return usageError(std::string(name) + " needs a value");
                *value = argv[++i];
            } else {
                *value = std::string(arg.substr(name.size() + 1));
            }
            return std::nullopt;
        };
        const auto named = [&](std::string_view name) {
            return arg == name ||
                   (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
        };
        std::optional<std::string> value;
        if (named("--user")) {
            if (const auto bad = valueOf("--user", &value)) return *bad;
            request.user = *value;
            sawUser = true;
        } else if (named("--password-file")) {
            if (const auto bad = valueOf("--password-file", &value)) return *bad;
            request.passwordFile = *value;
        } else if (named("--set")) {
            if (const auto bad = valueOf("--set", &value)) return *bad;
            std::string problem;
            const auto setting = parseSetting(*value, &problem);
            if (!setting) return usageError(problem);
            request.settings.push_back(*setting);
        } else if (arg == "--again") {
            request.again = true;
        } else if (arg == "--relogin") {
            sawRelogin = true;
        } else if (arg == "--new-password") {
            request.newPassword = true;
        } else if (arg == "--forget") {
            sawForget = true;
        } else if (arg == "--json") {
            request.json = true;
        } else {
            return tallyra::cli::unknownArgument(kProgram, arg);
        }
    }
    if (operands.empty()) return usageError("no queue given");
    if (operands.size() > 1) {
        return usageError("one queue at a time ('" + tallyra::loggable(operands[1]) +
                          "' is one too many)");
    }
    request.queue = operands.front();
    const int actions = (sawUser ? 1 : 0) + (sawRelogin ? 1 : 0) + (sawForget ? 1 : 0) +
                        (request.settings.empty() ? 0 : 1);
    if (actions == 0) return usageError("say what to do: --user, --relogin, --set or --forget");
    if (actions > 1) return usageError("--user, --relogin, --set and --forget go one at a time");
    if (sawUser && request.user.empty()) return usageError("--user needs an e-mail address");
    if (request.again && !sawUser) return usageError("--again goes with --user");
    if (request.newPassword && !sawRelogin) return usageError("--new-password goes with --relogin");
    if (request.passwordFile && !sawUser && !sawRelogin) {
        return usageError("--password-file goes with --user or --relogin");
    }
    if (sawRelogin && request.passwordFile) request.newPassword = true;
    request.action = sawUser      ? Action::kRegister
                     : sawRelogin ? Action::kRelogin
                     : sawForget  ? Action::kForget
                                  : Action::kSet;
    return request;
}

// ---- the outcome -------------------------------------------------------------

// What the command reports: one line for a person, or one JSON object. Never
// a secret: of the record only the device ID, the retailer's name and the
// three settings.
class Report {
  public:
    explicit Report(const Request& request) : request_(request) {}

    void setRecord(const Value& record) { record_ = record; }
    void setCaptureProblem(std::string problem) { captureProblem_ = std::move(problem); }

    // Ends the command with `status`: `outcome` names what happened
    // ("registered", "already registered", "failed", ...), `message` says it.
    int finish(int status, const std::string& outcome, const std::string& message) const {
        if (request_.json) {
            Value object = Value::object();
            object["queue"] = request_.queue;
            object["outcome"] = outcome;
            object["exit_status"] = status;
            object["device_id"] = member("device_id");
            object["retailer_name"] = member("retailer_name");
            Value settings = Value::object();
            for (const char* key : {"upload", "qr_code_size", "micro_receipt_setting"}) {
                settings[key] = member(key);
            }
            object["settings"] = std::move(settings);
            object["message"] = message;
            if (!captureProblem_.empty()) object["capture_problem"] = captureProblem_;
            std::string error;
            const auto text = tallyra::json::compact(object, &error);
            std::printf("%s\n", text ? text->c_str() : "{}");
        } else if (status == kExitDone) {
            std::printf("%s\n", message.c_str());
        }
        if (status != kExitDone || !captureProblem_.empty()) {
            std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
        }
        return status;
    }

  private:
    Value member(const char* key) const {
        if (!record_.is_object()) return nullptr;
        const auto it = record_.find(key);
        if (it == record_.end()) return nullptr;
        if (std::string_view(key) == "device_id" || std::string_view(key) == "retailer_name") {
            return it->is_string() ? *it : Value(nullptr);
        }
        return it->is_number() ? *it : Value(nullptr);
    }

    const Request& request_;
    Value record_;
    std::string captureProblem_;
};

std::string recordString(const Value& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// ---- the password -------------------------------------------------------------

struct PasswordRead {
    std::optional<std::string> password;
    int status = kExitDone;  // of the failure
    std::string problem;
};

// The first line of `text`, without its line end.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

PasswordRead failedRead(int status, std::string problem) {
    return PasswordRead{std::nullopt, status, std::move(problem)};
}

// `status`: what a password source without a password is (a password file
// is configuration, the other sources the caller's input).
PasswordRead fromLine(const std::string& text, const std::string& where, int status) {
    const std::string line = firstLine(text);
    if (line.empty()) return failedRead(status, where + " holds no password");
    if (line.find('\0') != std::string::npos) {
        return failedRead(status, where + " holds a NUL byte");
    }
    return PasswordRead{line, kExitDone, {}};
}

std::optional<std::string> readAll(int fd, std::string* problem) {
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *problem = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxPasswordBytes) {
            *problem = "more than " + std::to_string(kMaxPasswordBytes) + " bytes";
            return std::nullopt;
        }
    }
}

// A password file as configuration management deploys it: a regular file of
// the caller or root, mode 0600 or 0400 (nobody but its owner may read or
// change it).
PasswordRead readPasswordFile(const std::string& path) {
    const std::string shown = tallyra::loggable(path);
    const tallyra::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return failedRead(kExitConfig,
                          "cannot open the password file " + shown + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return failedRead(kExitConfig, "the password file " + shown + " is not a regular file");
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return failedRead(kExitConfig, "the password file " + shown + " has mode " + mode +
                                           ": others than its owner may read or change it "
                                           "(chmod 600 it)");
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return failedRead(kExitConfig, "the password file " + shown + " belongs to uid " +
                                           std::to_string(st.st_uid) +
                                           ", neither to you nor to root");
    }
    std::string problem;
    const auto text = readAll(fd.get(), &problem);
    if (!text) {
        return failedRead(kExitConfig, "cannot read the password file " + shown + ": " + problem);
    }
    return fromLine(*text, "the password file " + shown, kExitConfig);
}

// The terminal as it was before the prompt, for the signal that ends the
// command meanwhile.
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalChanged = 0;

extern "C" void restoreTerminalAndEnd(int signal) {
    if (gTerminalChanged) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

PasswordRead promptForPassword(const std::string& user) {
    struct termios quiet {};
    if (::tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) {
        return failedRead(kExitUsage,
                          "cannot ask for the password: " + std::string(std::strerror(errno)));
    }
    quiet = gSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, restoreTerminalAndEnd);
    gTerminalChanged = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Only once the echo is off: nothing typed after the prompt is shown.
    std::fprintf(stderr, "Password for %s: ", tallyra::loggable(user).c_str());
    std::fflush(stderr);
    std::string line;
    bool ended = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') {
            ended = n > 0;
            break;
        }
        if (line.size() < kMaxPasswordBytes) line += c;
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
    gTerminalChanged = 0;
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
    std::fputc('\n', stderr);
    if (!ended && line.empty()) return failedRead(kExitUsage, "no password was typed");
    return fromLine(line, "the typed line", kExitUsage);
}

PasswordRead readPassword(const Request& request) {
    if (request.passwordFile) return readPasswordFile(*request.passwordFile);
    if (const char* env = std::getenv("TALLYRA_PASSWORD"); env && *env) {
        return fromLine(env, "TALLYRA_PASSWORD", kExitUsage);
    }
    if (!::isatty(STDIN_FILENO)) {
        std::string problem;
        const auto text = readAll(STDIN_FILENO, &problem);
        if (!text)
            return failedRead(kExitUsage,
                              "cannot read the password from standard input: " + problem);
        return fromLine(*text, "standard input", kExitUsage);
    }
    return promptForPassword(request.user);
}

// ---- the cloud calls -----------------------------------------------------------

struct Answer {
    bool done = false;
    std::optional<Value> result;
    std::optional<Error> error;
};

// Runs one call of the client on this thread's loop (the client's main
// queue) until its completion has run. `call` returns whether the
// completion will run (a device call whose precondition failed does not).
template <typename Call>
Answer await(tallyra::EventLoopQueue& loop, Call call) {
    auto answer = std::make_shared<Answer>();
    const bool willRun = call([answer](std::optional<Value> result, std::optional<Error> error) {
        answer->result = std::move(result);
        answer->error = std::move(error);
        answer->done = true;
    });
    if (willRun) loop.runUntil([&answer] { return answer->done; }, kCallLimit);
    return *answer;
}

// A failure where no answer came (cannot connect, no name, a time-out, the
// connection lost, TLS) or the service is down (HTTP 5xx), as the client
// tells it for the window's offline alert.
bool unreachable(const TallyraManager& client) { return client.serviceUnreachable(); }

// The window's words for a failed call, in the diagnostic log.
std::string causeOf(const Error& error, const TallyraManager& client) {
    return error.domain == tallyra::app::kCloudClientErrorDomain && !client.failureCause().empty()
               ? client.failureCause()
               : tallyra::app::describeError(error);
}

struct CallFailure {
    int status;
    std::string message;
};

CallFailure failedCall(const Error& error, const TallyraManager& client, const char* call) {
    const std::string cause = causeOf(error, client);
    tallyra::diagnosticLog("Unable to login to Corvel Cloud Services: %s", cause.c_str());
    if (unreachable(client)) {
        return {kExitUnreachable,
                std::string("Corvel Cloud Services cannot be reached at ") + call + ": " + cause};
    }
    return {kExitRefused, std::string("Corvel Cloud Services refused ") + call + ": " + cause};
}

CallFailure refusedAnswer(const std::optional<Value>& result, const char* call) {
    const std::string cause = tallyra::app::refusalCause(result, call);
    tallyra::diagnosticLog("Unable to login to Corvel Cloud Services: %s", cause.c_str());
    return {kExitRefused, cause};
}

// Signs in; nothing when it worked, else the failure (3 for a wrong
// password, which the relogin and the registration tell alike).
std::optional<CallFailure> signIn(tallyra::EventLoopQueue& loop, TallyraManager& client,
                                  const std::string& user, const std::string& password) {
    const Answer answer = await(loop, [&](tallyra::app::CloudCompletion done) {
        client.loginWithName(user, password, std::move(done));
        return true;
    });
    if (!answer.done) return CallFailure{kExitUnreachable, "the sign-in did not end"};
    if (answer.error) return failedCall(*answer.error, client, "the sign-in");
    if (answer.result && answer.result->is_object()) {
        const auto refusal = answer.result->find("error");
        if (refusal != answer.result->end() && refusal->is_object() &&
            tallyra::app::saysIncorrectPassword(*refusal)) {
            const std::string cause = tallyra::app::refusalCause(answer.result, "the sign-in");
            tallyra::diagnosticLog("Unable to login to Corvel Cloud Services: %s", cause.c_str());
            return CallFailure{kExitWrongPassword,
                               "the password of " + tallyra::loggable(user) + " is incorrect"};
        }
    }
    if (!tallyra::app::isAcceptedAnswer(answer.result)) {
        return refusedAnswer(answer.result, "the sign-in");
    }
    return std::nullopt;
}

// ---- the account file ------------------------------------------------------------

struct Account {
    std::optional<Value> dictionary;
    std::string problem;
};

Account readAccount(const tallyra::Installation& installation) {
    const tallyra::CipherManager cipher(installation.config.cipherKey,
                                        installation.config.cipherIv);
    const auto records = tallyra::readAccountRecords(installation.paths.accountFile, cipher);
    return Account{records.dictionary, records.problem};
}

// A failed save: the helper not there is 69, a helper that refuses this
// user 77, the rest 69 too (the helper could not do it).
int saveFailureStatus(const Error& failure) {
    if (failure.code == EACCES || failure.code == EPERM) return kExitNotPermitted;
    return kExitUnreachable;
}

std::string saveFailureMessage(const Error& failure) {
    return "the account file was not saved: " + failure.description;
}

// ---- the actions -------------------------------------------------------------------

class Command {
  public:
    Command(const Request& request, tallyra::Installation installation)
        : request_(request), installation_(std::move(installation)), report_(request) {}

    int run() {
        tallyra::AccountLock::Attempt attempt;
        lock_ = tallyra::AccountLock::take(installation_, tallyra::AccountLock::Kind::kCommand,
                                           kLockPatience, true, &attempt);
        if (!lock_) return lockRefused(attempt);
        Account account = readAccount(installation_);
        if (!account.dictionary) {
            return report_.finish(kExitConfig, "failed",
                                  "the account file cannot be used: " + account.problem);
        }
        dictionary_ = std::move(*account.dictionary);
        if (const auto it = dictionary_.find(request_.queue);
            it != dictionary_.end() && it->is_object()) {
            stored_ = *it;
            report_.setRecord(*stored_);
        }
        switch (request_.action) {
            case Action::kRegister:
                return registerQueue();
            case Action::kRelogin:
                return relogin();
            case Action::kSet:
                return changeSettings();
            case Action::kForget:
                return forget();
        }
        return kExitUsage;
    }

  private:
    int lockRefused(const tallyra::AccountLock::Attempt& attempt) {
        if (attempt.outcome == tallyra::AccountLock::Outcome::kUnavailable) {
            return report_.finish(kExitUnreachable, "failed", attempt.error);
        }
        const std::string holder = tallyra::AccountLock::describe(attempt.holder);
        if (attempt.holder.kind == tallyra::AccountLock::Kind::kWindow) {
            return report_.finish(kExitLocked, "window open",
                                  holder +
                                      " is open and saves the account file whole: close it "
                                      "and run this again");
        }
        return report_.finish(kExitLocked, "locked",
                              holder + " kept the account file for more than " +
                                  std::to_string(kLockPatience.count()) + " s");
    }

    std::string queueShown() const { return tallyra::loggable(request_.queue); }

    bool supportedQueue() const {
        const auto ids = tallyra::app::PrinterManager::sharedManager().printerIDs();
        return std::find(ids.begin(), ids.end(), request_.queue) != ids.end();
    }

    // Stores `record` for the queue and saves the whole dictionary; the
    // exit status of a failed save, else nothing.
    std::optional<int> storeAndSave(Value record, const std::string& outcomeIfFailed) {
        dictionary_[request_.queue] = std::move(record);
        Error failure;
        if (!TallyraManager::writeParam(dictionary_, installation_, &failure)) {
            return report_.finish(saveFailureStatus(failure), outcomeIfFailed,
                                  saveFailureMessage(failure));
        }
        report_.setRecord(dictionary_[request_.queue]);
        return std::nullopt;
    }

    int registerQueue() {
        if (!supportedQueue()) {
            return report_.finish(kExitUsage, "failed",
                                  "no supported printer queue " + queueShown() +
                                      " at the print scheduler (its make and model must begin "
                                      "with \"Corvel\")");
        }
        if (stored_ && !request_.again) {
            const std::string device = tallyra::loggable(recordString(*stored_, "device_id"));
            if (lowerAscii(recordString(*stored_, "username")) != lowerAscii(request_.user)) {
                return report_.finish(
                    kExitRefused, "registered to another retailer",
                    queueShown() + " is registered already as device " + device + " of " +
                        tallyra::loggable(recordString(*stored_, "retailer_name")) +
                        " under another user; --again registers it anew");
            }
            return finishWithCapture("already registered",
                                     queueShown() + " is already registered as device " + device);
        }
        const PasswordRead password = readPassword(request_);
        if (!password.password) return report_.finish(password.status, "failed", password.problem);

        tallyra::EventLoopQueue loop;
        tallyra::setMainQueue(&loop);
        const int status = registerWith(loop, *password.password);
        // A reply still in flight (none, but for a call past its limit) is
        // dropped, not posted to a loop that has gone.
        tallyra::shutDownMainQueue();
        return status;
    }

    int registerWith(tallyra::EventLoopQueue& loop, const std::string& password) {
        const auto client = TallyraManager::create(installation_);
        if (const auto failure = signIn(loop, *client, request_.user, password)) {
            return report_.finish(failure->status, "failed", failure->message);
        }
        const Answer created = await(loop, [&](tallyra::app::CloudCompletion done) {
            return client->creationAndConnectionWithCompletion(std::move(done));
        });
        if (!created.done) {
            return report_.finish(kExitRefused, "failed",
                                  "The sign-in answer lacks the retailer's name or session.");
        }
        if (created.error) {
            const CallFailure failure = failedCall(*created.error, *client, "the device creation");
            return report_.finish(failure.status, "failed", failure.message);
        }
        std::optional<Value> record;
        if (tallyra::app::isAcceptedAnswer(created.result)) {
            record = tallyra::newDeviceRecord(*client, request_.user, password,
                                              request_.again && stored_ ? &*stored_ : nullptr);
        }
        if (!record) {
            const CallFailure failure = refusedAnswer(created.result, "the device creation");
            return report_.finish(failure.status, "failed", failure.message);
        }
        if (const auto failed = storeAndSave(std::move(*record), "not saved")) return *failed;
        const std::string outcome = stored_ ? "registered again" : "registered";
        return finishWithCapture(outcome, queueShown() + " is " + outcome + " as device " +
                                              tallyra::loggable(*client->deviceId()) + " of " +
                                              tallyra::loggable(*client->retailerName()));
    }

    int relogin() {
        if (!stored_) {
            return report_.finish(kExitUsage, "not registered",
                                  queueShown() + " is not registered: register it with --user");
        }
        const std::string user = recordString(*stored_, "username");
        std::string password = recordString(*stored_, "password");
        if (request_.newPassword) {
            Request asked = request_;
            asked.user = user;
            const PasswordRead read = readPassword(asked);
            if (!read.password) return report_.finish(read.status, "failed", read.problem);
            password = *read.password;
        }
        if (user.empty() || password.empty()) {
            return report_.finish(kExitConfig, "failed",
                                  "the record of " + queueShown() +
                                      " holds no user name or password: register it with --user");
        }
        tallyra::EventLoopQueue loop;
        tallyra::setMainQueue(&loop);
        const int status = reloginWith(loop, user, password);
        // A reply still in flight (none, but for a call past its limit) is
        // dropped, not posted to a loop that has gone.
        tallyra::shutDownMainQueue();
        return status;
    }

    int reloginWith(tallyra::EventLoopQueue& loop, const std::string& user,
                    const std::string& password) {
        const auto client = TallyraManager::create(installation_);
        if (const auto failure = signIn(loop, *client, user, password)) {
            return report_.finish(failure->status, "failed", failure->message);
        }
        const std::string deviceId = recordString(*stored_, "device_id");
        if (!deviceId.empty()) client->setDeviceId(deviceId);
        const Answer connected = await(loop, [&](tallyra::app::CloudCompletion done) {
            return client->connectionWithCompletion(std::move(done));
        });
        if (!connected.done) {
            return report_.finish(kExitRefused, "failed",
                                  "The sign-in answer lacks the retailer's values, or the printer "
                                  "record its device ID.");
        }
        if (connected.error) {
            const CallFailure failure =
                failedCall(*connected.error, *client, "the device connection");
            return report_.finish(failure.status, "failed", failure.message);
        }
        std::optional<Value> record;
        if (tallyra::app::isAcceptedAnswer(connected.result)) {
            record = tallyra::newDeviceRecord(*client, user, password, &*stored_);
        }
        if (!record) {
            CallFailure failure = refusedAnswer(connected.result, "the device connection");
            failure.message +=
                " The service refused this printer's cloud device; --again "
                "registers a new one.";
            return report_.finish(failure.status, "failed", failure.message);
        }
        if (const auto failed = storeAndSave(std::move(*record), "not saved")) return *failed;
        return finishWithCapture(
            "signed in again",
            queueShown() + " is signed in again as device " + tallyra::loggable(deviceId));
    }

    int changeSettings() {
        if (!stored_) {
            return report_.finish(kExitUsage, "not registered",
                                  queueShown() + " is not registered: register it with --user");
        }
        Value record = *stored_;
        for (const Setting& setting : request_.settings) record[setting.key] = setting.value;
        if (const auto failed = storeAndSave(std::move(record), "not saved")) return *failed;
        return report_.finish(kExitDone, "settings changed",
                              "the settings of " + queueShown() + " are saved");
    }

    int forget() {
        Value saved;
        const tallyra::ForgetOutcome outcome =
            tallyra::forgetPrinter(dictionary_, request_.queue, installation_, &saved);
        if (!outcome.captureOff) {
            tallyra::diagnosticLog("%s: %s", kProgram, outcome.captureProblem.c_str());
            report_.setCaptureProblem(outcome.captureProblem);
        }
        if (!outcome.saved) {
            const Error failure = outcome.saveError.value_or(Error{});
            return report_.finish(saveFailureStatus(failure), "not saved",
                                  saveFailureMessage(failure));
        }
        report_.setRecord(Value());
        const std::string what = stored_ ? queueShown() +
                                               " is forgotten: its record is removed and "
                                               "its waiting receipts are set aside"
                                         : queueShown() + " has no record: nothing to forget";
        if (!outcome.captureOff) {
            return report_.finish(kExitRefused, stored_ ? "forgotten" : "not registered",
                                  what + "; but its receipt capture is not off");
        }
        return report_.finish(kExitDone, stored_ ? "forgotten" : "not registered", what);
    }

    // Done with the account file: the capture of the registered queue is
    // switched on as the window does after its save, without the lock.
    int finishWithCapture(const std::string& outcome, const std::string& message) {
        lock_.reset();
        const auto result = tallyra::producer::QueueProducer::enableQueue(request_.queue);
        if (result.ok()) return report_.finish(kExitDone, outcome, message);
        tallyra::diagnosticLog("%s: %s", kProgram, result.error.c_str());
        report_.setCaptureProblem(result.error);
        return report_.finish(
            kExitRefused, outcome,
            message + "; but its receipt capture cannot be switched on: " + result.error);
    }

    const Request& request_;
    tallyra::Installation installation_;
    Report report_;
    std::optional<tallyra::AccountLock> lock_;
    Value dictionary_ = Value::object();
    std::optional<Value> stored_;
};

}  // namespace

static int run(int argc, char** argv) {
    if (const auto answered = tallyra::cli::helpOrVersion(argc, argv, kProgram, printUsage)) {
        return *answered;
    }
    auto parsed = parseArguments(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Request request = std::move(*std::get_if<Request>(&parsed));

    if (!tallyra::isPrinterAdministrator()) {
        std::fprintf(stderr,
                     "%s: only root and members of group %s may register printers (a user just "
                     "added to the group logs in again first)\n",
                     kProgram, tallyra::constants::kAdminGroup);
        return kExitNotPermitted;
    }
    std::string error;
    const auto installation = tallyra::Installation::installed(&error);
    if (!installation) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return kExitConfig;
    }
    tallyra::Installation::setCurrent(*installation);
    Command command(request, *installation);
    return command.run();
}

int main(int argc, char** argv) {
    // No exception is meant to come this far (allocation aside); should one,
    // it is a failure of its own, and nothing was saved after it.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        return 70;  // EX_SOFTWARE
    }
}
