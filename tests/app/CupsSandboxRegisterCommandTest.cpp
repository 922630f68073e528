// tallyra-register of this build, run as a process against the cloud
// stand-in, the real file-writing helper of the sandbox and the private CUPS
// scheduler: its steps and their outcomes, what it refuses, that its record
// is the window's record, that no secret is shown, and the account lock
// between it, other runs of it and the setup window.
#include <InstallationConstants.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QCheckBox>
#include <QMainWindow>
#include <QTest>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AccountLock.h"
#include "FlowTestSupport.h"
#include "QueueProducer.h"
#include "ReceiptSpool.h"
#include "SetAside.h"

namespace tallyra {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Both sign-ins that must fail use this word, so its presence in any output or log can come only
// from a leak, not from a password that is also right somewhere.
constexpr const char kWrongPassword[] = "not-the-password-7Q";
// The bool exists only so that the call runs as an initialiser at namespace scope, before the
// first test of this file can use the word.
const bool kWrongPasswordNeverLogged = test::forbidInLogs(kWrongPassword);

// The order counts as well as the names: the register step compares the keys of a new record with
// this list as vectors. A member that is added, dropped or moved in the record needs the same
// change here.
const char* const kRecordKeys[] = {"username",         "password",     "device_id",
                                   "device_session",   "device_name",  "retailer_name",
                                   "retailer_session", "retailer_key", "retailer_id",
                                   "upload",           "qr_code_size", "micro_receipt_setting"};
// What a record holds that no output may show.
const char* const kSecretKeys[] = {"password", "device_session", "retailer_session",
                                   "retailer_key"};
// Compared as an exact set, so a run that failed or found nothing must print all of these keys
// too. Their order is free.
const std::set<std::string> kJsonKeys = {"queue",         "outcome",  "exit_status", "device_id",
                                         "retailer_name", "settings", "message"};

std::string registerPath() { return test::buildPath("src/tools/tallyra-register"); }

// Where the command's password comes from in a step.
enum class Password {
    kNone,         // nothing: standard input is empty
    kFile,         // --password-file, mode 0600
    kEnvironment,  // TALLYRA_PASSWORD
    kInput,        // standard input
};

// Keeps the order in which the object yields its members, so that two records can be compared for
// order and not just for the same names.
std::vector<std::string> keysOf(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The command is a process of its own and cannot see installation_, so what it is to use reaches
// it through the configuration file at the fixed path constants::kConfigFile. A test that changes
// the configuration has to write that file again before its next run.
class CupsSandboxRegisterCommand : public test::WindowFlowTest {
  protected:
    void SetUp() override {
        WindowFlowTest::SetUp();
        // A fatal failure in the base's SetUp returns from that function only, so it is asked for
        // here before standin_ is used.
        if (HasFatalFailure()) return;
        installation_.config.deviceApiOrigin = standin_->origin();
        // Written after the device origin is set, since the command sees only what the file holds
        // at the time it is run.
        test::writeConfigurationFile(constants::kConfigFile, installation_.config);
    }
    void TearDown() override {
        WindowFlowTest::TearDown();
        test::writeConfigurationFile(constants::kConfigFile, test::testConfiguration());
    }

    // A file that holds `text`, with `mode`.
    std::string fileWith(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir_.file(name);
        test::writeFile(path, text);
        // An explicit chmod gives the exact mode whatever the umask is, which the refusal cases
        // with 0644 and 0640 depend on.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // The shell line that runs the command with `args`, its password from
    // `source`, and standard input from a file (empty unless the password
    // comes from it).
    std::vector<std::string> commandLine(const std::vector<std::string>& args, Password source,
                                         const std::string& password) {
        // The counter gives each call its own file. The twenty commands that run at once may read
        // theirs late, and a shared name would be rewritten under them by the next call.
        const std::string stored = fileWith("secret-" + std::to_string(++files_), password, 0600);
        const std::string empty = fileWith("empty", "", 0600);
        // With "sh -c script program args", the word after the script becomes $0 and the rest
        // become $@. The command's arguments therefore reach it unchanged, without being parsed by
        // the shell; only the paths inside the script are, and they stand in single quotes, so
        // they must hold none.
        std::vector<std::string> line{"-c"};
        std::string script;
        // The shell fetches the password with cat, so it stands in no process's argument list, and
        // $( ) drops trailing newlines.
        if (source == Password::kEnvironment)
            script += "TALLYRA_PASSWORD=\"$(cat '" + stored + "')\" ";
        // With exec the command takes the shell's place, so the exit status and the process are
        // its own. Redirecting from the empty file gives an immediate end of input instead of
        // whatever standard input the test runner has; the NoPassword case needs that.
        script += "exec \"$0\" \"$@\" <'" + (source == Password::kInput ? stored : empty) + "'";
        line.push_back(script);
        line.push_back(registerPath());
        line.insert(line.end(), args.begin(), args.end());
        // Added after the caller's arguments, always with a file of mode 0600. A test that wants
        // another mode passes the option itself and uses another source.
        if (source == Password::kFile) {
            line.push_back("--password-file");
            line.push_back(stored);
        }
        return line;
    }

    // Runs the command to its end, for at most sixty seconds. With Password::kNone the password is
    // still written to a file, but nothing hands that file to the command, so the default is
    // harmless for runs that need no password.
    test::ProgramRun run(const std::vector<std::string>& args, Password source = Password::kNone,
                         const std::string& password = test::kRetailerPassword) {
        test::TempDir out;
        return test::runProgram("/bin/sh", commandLine(args, source, password), out, seconds(60));
    }

    // A missing file reads as an empty object, so callers can use contains() before the first
    // registration. A test that must tell a missing file from an empty one asks accountFile()
    // instead.
    json::Value file() const { return accountFile().value_or(json::Value::object()); }

    // Asks the scheduler for the queue's current PPD and looks for the receipt filter's name in
    // it, so this checks what the queue will really run and not what the account file says.
    bool captures(const std::string& queue) const {
        const auto ppd = producer::QueueProducer::fetchPpd(queue);
        return ppd.ppd.find("tallyra-receipt-filter") != std::string::npos;
    }

    // No secret of the records of `account` in what the command printed.
    void expectNoRecordSecretIn(const json::Value& account, const test::ProgramRun& ran) {
        for (const auto& [queue, record] : account.items()) {
            for (const char* key : kSecretKeys) {
                // A record without this member yields an empty string, which the next line skips.
                const std::string secret = record.value(key, "");
                // An empty string is found in every text at position 0, so without this line an
                // empty member would count as shown.
                if (secret.empty()) continue;
                // The message names the member and not its value, so that a failure does not
                // itself print the secret.
                EXPECT_EQ(ran.out.find(secret), std::string::npos) << key << " shown";
                EXPECT_EQ(ran.err.find(secret), std::string::npos) << key << " shown";
            }
        }
    }

    // Number of the last secret file that commandLine wrote; it only grows within a test.
    int files_ = 0;
};

// ---- the steps of one queue, in order ----------------------------------------

struct Step {
    const char* name;
    std::vector<std::string> args;
    // With kNone the step shows that the command manages without being given a password: it uses
    // the stored one or needs none.
    Password password;
    const char* secret;  // the password given, when one is
    int exitStatus;
    // Has to equal the JSON's outcome member word for word.
    const char* outcome;
    // What the account file holds afterwards, given the record before.
    std::function<void(const json::Value* before, const json::Value* after)> check;
};

// The ASSERT leaves only this helper, before the pointer is used; the check that called it goes
// on.
void expectSettings(const json::Value* record, int upload, int qr, int micro) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["upload"], upload);
    EXPECT_EQ((*record)["qr_code_size"], qr);
    EXPECT_EQ((*record)["micro_receipt_setting"], micro);
}

// Changing settings and signing in again must keep the device; only a registration may replace it.
// The sessions are left out because a new sign-in renews them.
void expectSameDevice(const json::Value* before, const json::Value* after) {
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ((*after)["device_id"], (*before)["device_id"]);
}

// The steps share one account file, and each starts from the record the one before left. The
// settings run (1, 4, 0), then (1, 5, 0), (1, 5, 2) and (0, 5, 2), and keep that last value until
// the queue is forgotten. A step that is added or moved changes the expectations of the later ones
// and the totals at the end.
TEST_F(CupsSandboxRegisterCommand, EachStepHasItsOutcomeAndExitStatus) {
    const std::string user = test::kRetailerUser;
    const std::string q = test::kCounterQueue;
    // The micro receipt step writes --set=name=value and the other two settings steps --set
    // name=value, so both spellings are covered.
    const Step steps[] = {
        {"register",
         {q, "--user", user, "--json"},
         Password::kFile,
         test::kRetailerPassword,
         0,
         "registered",
         [](const json::Value* before, const json::Value* after) {
             // No earlier record means that this step registers from nothing, which the device
             // total at the end counts on.
             EXPECT_EQ(before, nullptr);
             ASSERT_NE(after, nullptr);
             EXPECT_EQ(keysOf(*after),
                       std::vector<std::string>(std::begin(kRecordKeys), std::end(kRecordKeys)));
             // The values a new record starts with: upload on, QR code size 4, micro receipt 0.
             expectSettings(after, 1, 4, 0);
         }},
        {"the same again: no new device",
         {q, "--user", user, "--json"},
         Password::kNone,
         nullptr,
         0,
         "already registered",
         [](const json::Value* before, const json::Value* after) {
             ASSERT_NE(after, nullptr);
             // The whole record is compared, so even a renewed session would show that the command
             // had signed in when it had nothing to do.
             EXPECT_EQ(*after, *before);
         }},
        {"qr size",
         {q, "--set", "qr-size=5", "--json"},
         Password::kNone,
         nullptr,
         0,
         "settings changed",
         [](const json::Value* before, const json::Value* after) {
             // One setting changes and the others stay: the QR code size goes from 4 to 5 while
             // upload remains 1 and micro receipt 0.
             expectSameDevice(before, after);
             expectSettings(after, 1, 5, 0);
         }},
        {"micro receipt",
         {q, "--set=micro-receipt=2", "--json"},
         Password::kNone,
         nullptr,
         0,
         "settings changed",
         [](const json::Value*, const json::Value* after) { expectSettings(after, 1, 5, 2); }},
        {"upload",
         {q, "--set", "upload=off", "--json"},
         Password::kNone,
         nullptr,
         0,
         "settings changed",
         [](const json::Value*, const json::Value* after) { expectSettings(after, 0, 5, 2); }},
        {"again: a new device, the settings kept",
         {q, "--user", user, "--again", "--json"},
         Password::kEnvironment,
         test::kRetailerPassword,
         0,
         "registered again",
         [](const json::Value* before, const json::Value* after) {
             ASSERT_NE(after, nullptr);
             // A second registration gets a new device but takes over the old settings; with the
             // starting values the next check would find (1, 4, 0) instead of (0, 5, 2).
             EXPECT_NE((*after)["device_id"], (*before)["device_id"]);
             expectSettings(after, 0, 5, 2);
         }},
        {"relogin with the stored password",
         {q, "--relogin", "--json"},
         Password::kNone,
         nullptr,
         0,
         "signed in again",
         [](const json::Value* before, const json::Value* after) {
             expectSameDevice(before, after);
             // Both sessions must differ while the device stays the same: that tells a real new
             // sign-in from a run that merely reported one.
             EXPECT_NE((*after)["retailer_session"], (*before)["retailer_session"]);
             EXPECT_NE((*after)["device_session"], (*before)["device_session"]);
             expectSettings(after, 0, 5, 2);
         }},
        {"relogin with a wrong new password",
         {q, "--relogin", "--new-password", "--json"},
         Password::kInput,
         kWrongPassword,
         3,
         "failed",
         [](const json::Value* before, const json::Value* after) {
             ASSERT_NE(after, nullptr);
             // Nothing of a failed sign-in may be stored, above all not the wrong password, since
             // the stored one is what a plain --relogin uses.
             EXPECT_EQ(*after, *before);
         }},
        {"relogin with the right new password",
         {q, "--relogin", "--new-password", "--json"},
         Password::kInput,
         test::kRetailerPassword,
         0,
         "signed in again",
         [](const json::Value* before, const json::Value* after) {
             expectSameDevice(before, after);
             // The password that worked is the one kept, after the wrong one of the step before
             // was turned down.
             EXPECT_EQ((*after)["password"], test::kRetailerPassword);
         }},
        {"forget",
         {q, "--forget", "--json"},
         Password::kNone,
         nullptr,
         0,
         "forgotten",
         [](const json::Value* before, const json::Value* after) {
             // Shows that there was a record to remove. Repeating the action in the next step is
             // no error either: it exits with 0 and the outcome "not registered".
             EXPECT_NE(before, nullptr);
             EXPECT_EQ(after, nullptr);
         }},
        {"forget again",
         {q, "--forget", "--json"},
         Password::kNone,
         nullptr,
         0,
         "not registered",
         [](const json::Value*, const json::Value* after) { EXPECT_EQ(after, nullptr); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A copy taken before the run. The pointers handed to check point into this value and into
        // after, so both have to live until the end of the turn.
        const json::Value before = file();
        // A step without a password has a null secret, and a std::string must not be built from a
        // null pointer, so a filler takes its place.
        const test::ProgramRun ran =
            run(step.args, step.password, step.secret ? step.secret : "unused");
        EXPECT_EQ(ran.exitCode, step.exitStatus) << ran.out << ran.err;
        const json::Value after = file();
        // Asking contains() first turns a missing record into a null pointer, where looking up an
        // absent key in a const object would not be allowed.
        step.check(before.contains(q) ? &before[q] : nullptr,
                   after.contains(q) ? &after[q] : nullptr);

        // One JSON object, never a secret.
        const auto shown = json::parse(ran.out);
        // Fatal, because the lines below dereference the parsed object.
        ASSERT_TRUE(shown && shown->is_object()) << ran.out;
        std::set<std::string> keys;
        for (const auto& [key, value] : shown->items()) keys.insert(key);
        EXPECT_EQ(keys, kJsonKeys) << ran.out;
        EXPECT_EQ((*shown)["queue"], q);
        EXPECT_EQ((*shown)["outcome"], step.outcome);
        // The status is given twice, by the process and in its JSON, and the two must agree for a
        // script that reads only one of them.
        EXPECT_EQ((*shown)["exit_status"], step.exitStatus);
        // After a forget there is no record to compare with, so only the keys, the queue, the
        // outcome and the status are checked.
        if (after.contains(q)) {
            EXPECT_EQ((*shown)["device_id"], after[q]["device_id"]);
            EXPECT_EQ((*shown)["retailer_name"], test::kRetailerName);
            EXPECT_EQ((*shown)["settings"]["qr_code_size"], after[q]["qr_code_size"]);
        }
        EXPECT_EQ(ran.out.find(test::kRetailerPassword), std::string::npos);
        // Both records are searched for because a run can replace secrets: the sessions that
        // --relogin drops are only in before, and those it obtains only in after.
        expectNoRecordSecretIn(before, ran);
        expectNoRecordSecretIn(after, ran);
        // Capture follows the record.
        EXPECT_EQ(captures(q), after.contains(q));
    }
    // One sign-in per step that signs in, one device per registration.
    EXPECT_EQ(standin_->answered("POST", "/devices"), 2u);
    EXPECT_EQ(standin_->answered("GET", "/retailers/login"), 5u);
    // The command does not write the account file itself: the removal has to show in the helper's
    // log.
    EXPECT_TRUE(helper_->logHas("the record of queue Counter was removed")) << helper_->log();
}

// A person reads one line that names the device.
TEST_F(CupsSandboxRegisterCommand, WithoutJsonItSaysWhatItDidInOneLine) {
    const test::ProgramRun ran =
        run({test::kCounterQueue, "--user", test::kRetailerUser}, Password::kFile);
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    const std::string device = file()[test::kCounterQueue]["device_id"];
    // Compares the whole of standard output, so an extra line or a missing newline fails as well.
    EXPECT_EQ(ran.out, std::string(test::kCounterQueue) + " is registered as device " + device +
                           " of " + test::kRetailerName + "\n");
    // No password is given this time, so the command has to find the existing record before it
    // would need one.
    const test::ProgramRun again = run({test::kCounterQueue, "--user", test::kRetailerUser});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, std::string(test::kCounterQueue) + " is already registered as device " +
                             device + "\n");
}

// On a terminal it asks for the password, and what is typed is not shown.
TEST_F(CupsSandboxRegisterCommand, OnATerminalItAsksWithoutEcho) {
    // forkpty makes the new terminal the child's standard input, output and error, so the command
    // really finds a terminal there. A pipe would not make it prompt.
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << std::strerror(errno);
    // A TALLYRA_PASSWORD inherited from the test's environment could answer in place of the
    // terminal, so the child drops it. If execl returns, it has failed: _exit(127) then ends the
    // child without running the exit handlers it shares with the test process, and the status
    // check below reports it.
    if (child == 0) {
        ::unsetenv("TALLYRA_PASSWORD");
        const std::string program = registerPath();
        ::execl(program.c_str(), program.c_str(), test::kCounterQueue, "--user",
                test::kRetailerUser, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Everything the terminal shows, until `done` holds or the child has
    // closed it (at most ten seconds).
    std::string shown;
    // Collects everything in shown across both calls, so a prompt that arrives split over two
    // reads is still found.
    const auto readUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p = {terminal, POLLIN, 0};
            // Waiting at most 100 ms at a time lets the loop look at done and the deadline even
            // when the terminal stays silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(terminal, chunk, sizeof chunk);
            // On Linux, reading the master side fails once the child's side is closed, so an error
            // here is the usual end of the output and not a fault.
            if (n <= 0) break;
            shown.append(chunk, static_cast<std::size_t>(n));
        }
    };
    const std::string prompt = std::string("Password for ") + test::kRetailerUser + ": ";
    // The password may be typed only after the prompt: what is written while the terminal still
    // echoes would appear in shown and fail the test.
    readUntil([&] { return shown.find(prompt) != std::string::npos; });
    ASSERT_NE(shown.find(prompt), std::string::npos) << "no prompt; the terminal shows: " << shown;
    // The newline ends the input line as the Enter key does; it is not part of the password, as
    // the last check shows.
    const std::string typed = std::string(test::kRetailerPassword) + "\n";
    ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // This condition never holds, so reading goes on until the child closes the terminal or ten
    // seconds are over. That collects the closing message and any late echo.
    readUntil([] { return false; });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_EQ(shown.find(test::kRetailerPassword), std::string::npos) << "the password was echoed";
    EXPECT_NE(shown.find("is registered as device"), std::string::npos) << shown;
    EXPECT_EQ(file()[test::kCounterQueue]["password"], test::kRetailerPassword);
}

// ---- what it refuses ----------------------------------------------------------

struct Refusal {
    // GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, a
    // failure would show the struct as raw bytes.
    friend void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }
    const char* name;
    std::vector<std::string> args;
    Password password;
    // Null when the case gives no password; the test then passes a filler that reaches the command
    // only through a source that is in use.
    const char* secret;
    // Zero means that the case has no password file of its own.
    mode_t fileMode;  // of the password file
    int exitStatus;
    // A part of the message is enough, so the text around it may change.
    const char* says;  // on standard error
};

// The fixture is already a GoogleTest test class, so only the parameter interface is added;
// TestWithParam would bring in a second test base.
class CupsSandboxRegisterCommandRefusal : public CupsSandboxRegisterCommand,
                                          public ::testing::WithParamInterface<Refusal> {};

TEST_P(CupsSandboxRegisterCommandRefusal, ChangesNothingAndSaysWhy) {
    const Refusal& c = GetParam();
    std::vector<std::string> args = c.args;
    Password source = c.password;
    if (c.fileMode != 0) {
        args.push_back("--password-file");
        // The file holds the right password, so its mode is the only reason left to refuse it.
        args.push_back(fileWith("password-file", test::kRetailerPassword, c.fileMode));
        // Keeps commandLine from adding a second --password-file, whose mode 0600 would be
        // accepted.
        source = Password::kNone;
    }
    const test::ProgramRun ran = run(args, source, c.secret ? c.secret : "unused");
    EXPECT_EQ(ran.exitCode, c.exitStatus) << ran.out << ran.err;
    EXPECT_NE(ran.err.find(c.says), std::string::npos) << ran.err;
    // Asks accountFile() and not file(), which would make an empty account file look like a
    // missing one.
    EXPECT_FALSE(accountFile().has_value()) << "a refused run saved a record";
    // Only devices are counted: the cases with a wrong password or an unknown user do reach the
    // sign-in, but none may get as far as creating a device.
    EXPECT_EQ(standin_->answered("POST", "/devices"), 0u);
    EXPECT_FALSE(captures(test::kCounterQueue));
}

const std::string kQ = test::kCounterQueue;
const std::string kU = test::kRetailerUser;

// In this table 64 goes with a request the command cannot carry out as given, 78 with a password
// file whose mode is too open, and 3 with credentials the service turned down. The numeric cases
// sit just past their range: 6 where 3 to 5 is allowed, 3 where 0 to 2 is. Upload takes only the
// words, so 1 is refused although the record stores that number.
INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxRegisterCommandRefusal,
    ::testing::Values(Refusal{"PasswordArgument",
                              {kQ, "--user", kU, "--password", "x"},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "never taken from the command line"},
                      Refusal{"PasswordArgumentWithEquals",
                              {kQ, "--user", kU, "--password=x"},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "never taken from the command line"},
                      Refusal{"PasswordFileReadableByOthers",
                              {kQ, "--user", kU},
                              Password::kNone,
                              nullptr,
                              0644,
                              78,
                              "has mode 0644: others than its owner may read or change it"},
                      Refusal{"PasswordFileReadableByItsGroup",
                              {kQ, "--user", kU},
                              Password::kNone,
                              nullptr,
                              0640,
                              78,
                              "has mode 0640"},
                      Refusal{"NoPassword",
                              {kQ, "--user", kU},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "standard input holds no password"},
                      Refusal{"WrongPassword",
                              {kQ, "--user", kU},
                              Password::kInput,
                              kWrongPassword,
                              0,
                              3,
                              "is incorrect"},
                      Refusal{"UnknownUser",
                              {kQ, "--user", "nobody@example.test"},
                              Password::kEnvironment,
                              test::kRetailerPassword,
                              0,
                              3,
                              "is incorrect"},
                      Refusal{"QrSizeOutOfRange",
                              {kQ, "--set", "qr-size=6"},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "--set qr-size takes 3 to 5"},
                      Refusal{"MicroReceiptOutOfRange",
                              {kQ, "--set", "micro-receipt=3"},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "--set micro-receipt takes 0 to 2"},
                      Refusal{"UploadNeitherOnNorOff",
                              {kQ, "--set", "upload=1"},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "--set upload takes on or off"},
                      Refusal{"SettingsOfAnUnregisteredQueue",
                              {kQ, "--set", "upload=on"},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "is not registered"},
                      Refusal{"ReloginOfAnUnregisteredQueue",
                              {kQ, "--relogin"},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "is not registered"},
                      Refusal{"AnUnsupportedQueue",
                              {"Office", "--user", kU},
                              Password::kFile,
                              test::kRetailerPassword,
                              0,
                              64,
                              "no supported printer queue Office"},
                      Refusal{"TwoActions",
                              {kQ, "--user", kU, "--forget"},
                              Password::kNone,
                              nullptr,
                              0,
                              64,
                              "one at a time"}),
    test::CaseName{});

// The service and the helper out of reach: 69, nothing stored.
TEST_F(CupsSandboxRegisterCommand, AServiceOrHelperOutOfReachIs69) {
    // A copy, so that installation_.config keeps the working origin that is written back for the
    // second half.
    Configuration offline = installation_.config;
    offline.cloudApiOrigin = "http://127.0.0.1:1";
    test::writeConfigurationFile(constants::kConfigFile, offline);
    const test::ProgramRun noService =
        run({test::kCounterQueue, "--user", test::kRetailerUser}, Password::kFile);
    EXPECT_EQ(noService.exitCode, 69) << noService.err;
    EXPECT_NE(noService.err.find("cannot be reached"), std::string::npos) << noService.err;
    // The window's log line.
    EXPECT_NE(noService.err.find("Unable to login to Corvel Cloud Services: "), std::string::npos)
        << noService.err;

    // The service is made reachable again before the helper stops, so the second failure can only
    // come from the save.
    test::writeConfigurationFile(constants::kConfigFile, installation_.config);
    stopHelper();
    const test::ProgramRun noHelper =
        run({test::kCounterQueue, "--user", test::kRetailerUser}, Password::kFile);
    EXPECT_EQ(noHelper.exitCode, 69) << noHelper.err;
    EXPECT_NE(noHelper.err.find("the account file was not saved"), std::string::npos)
        << noHelper.err;
    // Checked after both runs. The second got as far as saving, so this also shows that the
    // command does not fall back to writing the file itself.
    EXPECT_FALSE(accountFile().has_value());
}

// A service that no longer knows the queue's device (here: a stand-in
// started afresh): the sign-in works, the connection is refused with 1, the
// record stays, and the message says how to get a new device; --again does.
TEST_F(CupsSandboxRegisterCommand, ADeviceTheServiceNoLongerKnowsNeedsAgain) {
    ASSERT_EQ(run({test::kCounterQueue, "--user", test::kRetailerUser}, Password::kFile).exitCode,
              0);
    // The value is copied because file() returns a temporary that is gone after this statement.
    const json::Value before = file()[test::kCounterQueue];
    standin_.reset();
    standin_.emplace(
        dir_, std::vector<std::string>{"--inbox", dir_.file("inbox"), "--retailer",
                                       std::string(test::kRetailerUser) + ":" +
                                           test::kRetailerPassword + ":" + test::kRetailerName});
    ASSERT_FALSE(standin_->origin().empty()) << standin_->log();
    installation_.config.cloudApiOrigin = standin_->origin();
    test::writeConfigurationFile(constants::kConfigFile, installation_.config);

    const test::ProgramRun refused = run({test::kCounterQueue, "--relogin"});
    // Not 3, which stands for refused credentials: here the sign-in succeeded and only the device
    // was rejected.
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("(error code 404)"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--again registers a new one"), std::string::npos) << refused.err;
    // The sign-in brought a new retailer session, but it must not be stored alone beside a device
    // session that belongs to the old sign-in.
    EXPECT_EQ(file()[test::kCounterQueue], before);

    const test::ProgramRun again =
        run({test::kCounterQueue, "--user", test::kRetailerUser, "--again"}, Password::kFile);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(file()[test::kCounterQueue]["device_id"], before["device_id"]);
    // The same call that was refused above now succeeds, so the new record holds a device the
    // service knows.
    EXPECT_EQ(run({test::kCounterQueue, "--relogin"}).exitCode, 0);
}

// A queue deleted from the scheduler before it was forgotten: its record
// goes all the same, and there is no capture left to switch off.
TEST_F(CupsSandboxRegisterCommand, AQueueGoneFromTheSchedulerIsForgottenToo) {
    ASSERT_EQ(run({test::kKitchenQueue, "--user", test::kRetailerUser}, Password::kFile).exitCode,
              0);
    // This goes straight to the scheduler and does not touch the account file, which leaves the
    // record without its queue.
    ASSERT_TRUE(cups_.deleteQueue(test::kKitchenQueue));
    const test::ProgramRun forgot = run({test::kKitchenQueue, "--forget", "--json"});
    EXPECT_EQ(forgot.exitCode, 0) << forgot.err;
    const auto shown = json::parse(forgot.out);
    ASSERT_TRUE(shown && shown->is_object()) << forgot.out;
    EXPECT_EQ((*shown)["outcome"], "forgotten");
    EXPECT_FALSE(file().contains(test::kKitchenQueue));
}

// ---- the record is the window's --------------------------------------------------

// The window registers one queue, the command the other, for the same
// retailer: the two records have the same members in the same order and the
// same values, but for the device's and the sign-in's own.
TEST_F(CupsSandboxRegisterCommand, ItsRecordIsTheWindowsRecord) {
    launch();
    const json::Value byWindow = registerQueue(test::kKitchenQueue);
    // This window was built inside the test process by launch(), without the lock that the
    // program's main() takes, so the command below is not refused on its account.
    ui().window().close();
    const test::ProgramRun ran =
        run({test::kCounterQueue, "--user", test::kRetailerUser}, Password::kFile);
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    const json::Value account = file();
    // The command has to add its record to the file and not replace what was there.
    ASSERT_TRUE(account.contains(test::kKitchenQueue)) << "the window's record was lost";
    const json::Value& byCommand = account[test::kCounterQueue];
    EXPECT_EQ(keysOf(byCommand), keysOf(byWindow));
    // These eight members depend only on the retailer and the starting settings, so both ways of
    // registering must give the same values.
    for (const char* key : {"username", "password", "retailer_name", "retailer_id", "retailer_key",
                            "upload", "qr_code_size", "micro_receipt_setting"}) {
        EXPECT_EQ(byCommand[key], byWindow[key]) << key;
    }
    // Each registration creates its own device and signs in for itself, so equal values here would
    // mean that one record was copied from the other.
    for (const char* key : {"device_id", "device_session", "retailer_session"}) {
        EXPECT_NE(byCommand[key], byWindow[key]) << key;
    }
    // The name itself may differ between the two; what must agree is whether it is a string. With
    // this, all twelve members are covered.
    EXPECT_EQ(byCommand["device_name"].is_string(), byWindow["device_name"].is_string());
    EXPECT_TRUE(captures(test::kCounterQueue));
}

// ---- the lock -------------------------------------------------------------------

// Twenty queues registered at once by twenty commands: twenty records, twenty
// devices.
TEST_F(CupsSandboxRegisterCommand, TwentyAtOnceLeaveTwentyRecords) {
    std::vector<std::string> queues;
    for (int i = 0; i < 20; ++i) {
        queues.push_back("Till" + std::to_string(i));
        ASSERT_TRUE(cups_.addQueue(queues.back(), test::kFixtureMakeAndModel));
    }
    // Declared before runs, so it is destroyed after them and the output files outlive the child
    // objects that write to them.
    test::TempDir out;
    std::vector<std::unique_ptr<test::ChildProcess>> runs;
    for (const std::string& queue : queues) {
        std::vector<std::string> argv{"/bin/sh"};
        for (const std::string& part : commandLine({queue, "--user", test::kRetailerUser},
                                                   Password::kFile, test::kRetailerPassword)) {
            argv.push_back(part);
        }
        // Each child is started without waiting for the one before, which run() would do, so that
        // the twenty compete for the account file.
        runs.push_back(std::make_unique<test::ChildProcess>(
            argv, test::ChildProcess::Options{.stdoutPath = out.file(queue + ".out"),
                                              .stderrPath = out.file(queue + ".err")}));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // Longer than the limit of a single run, since a command may have to wait its turn behind
        // the others. Each has to end with 0: another command's lock is waited for, while a
        // window's lock makes the command refuse.
        const auto status = runs[i]->wait(seconds(150));
        ASSERT_TRUE(status.has_value()) << queues[i] << " did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << queues[i] << ": " << test::readFile(out.file(queues[i] + ".err"));
    }
    const json::Value account = file();
    std::set<std::string> devices;
    for (const std::string& queue : queues) {
        // Each run reads the file, adds a record and has it saved. If two overlapped, the later
        // save would drop the earlier one's record, and it would be missing here.
        ASSERT_TRUE(account.contains(queue)) << queue << " has no record: " << account.size();
        devices.insert(account[queue]["device_id"].get<std::string>());
    }
    EXPECT_EQ(account.size(), queues.size());
    // A set keeps each id once, so twenty entries mean that no two queues share a device.
    EXPECT_EQ(devices.size(), queues.size());
}

// The setup window of this build holds the lock for as long as it runs: the
// command refuses with 75 and names the window's process; once the window
// has ended, the command goes on.
TEST_F(CupsSandboxRegisterCommand, AnOpenWindowMakesTheCommandRefuseWith75) {
    test::TempDir logs;
    test::ChildProcess window(
        {test::buildPath("src/app/Tallyra/CorvelCloudServices"), "-platform", "offscreen"},
        {.stdoutPath = logs.file("out"), .stderrPath = logs.file("err")});
    ASSERT_TRUE(window.started());
    const std::string lockFile = accountLockPath(installation_);
    const std::string holder = "window " + std::to_string(window.pid()) + "\n";
    // The exact holder line is waited for before the command starts; otherwise the command could
    // take the lock first and simply succeed.
    ASSERT_TRUE(test::waitFor([&] { return test::readFile(lockFile) == holder; }, seconds(10)))
        << "the window did not take the lock; it wrote: " << test::readFile(logs.file("err"));

    const test::ProgramRun refused =
        run({test::kCounterQueue, "--user", test::kRetailerUser}, Password::kFile);
    EXPECT_EQ(refused.exitCode, 75) << refused.err;
    EXPECT_NE(refused.err.find("the setup window (process " + std::to_string(window.pid()) + ")"),
              std::string::npos)
        << refused.err;
    // The lock is asked for before any call to the service, so a refused run leaves no stray
    // session or device there.
    EXPECT_EQ(standin_->answered("GET", "/retailers/login"), 0u) << "it signed in all the same";

    // A second window is refused too: it says why (in an alert, which waits
    // for a user, and in the log) and does not show its own.
    test::ChildProcess second(
        {test::buildPath("src/app/Tallyra/CorvelCloudServices"), "-platform", "offscreen"},
        {.stdoutPath = logs.file("second.out"), .stderrPath = logs.file("second.err")});
    const std::string says = "the account file is in use by the setup window (process " +
                             std::to_string(window.pid()) + ")";
    EXPECT_TRUE(test::waitFor(
        [&] { return test::readFile(logs.file("second.err")).find(says) != std::string::npos; },
        seconds(10)))
        << test::readFile(logs.file("second.err"));
    EXPECT_EQ(test::readFile(lockFile), holder) << "the second window took the lock";
    // Nobody answers the second window's alert, so it would not end by itself and is stopped here.
    second.signal(SIGTERM);
    second.wait(seconds(10));

    ASSERT_TRUE(window.signal(SIGTERM));
    // Fatal, because a window that still runs would make the next command refuse for a reason this
    // test does not mean to check.
    ASSERT_TRUE(window.wait(seconds(10)).has_value()) << "the window did not end";
    const test::ProgramRun after =
        run({test::kCounterQueue, "--user", test::kRetailerUser}, Password::kFile);
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_TRUE(file().contains(test::kCounterQueue));
}

// A window open on a record that the command stored earlier: the command
// refuses to store another while the window holds the lock, and the window's
// own later save keeps every record there is.
TEST_F(CupsSandboxRegisterCommand, TheWindowsLaterSaveKeepsEveryRecord) {
    ASSERT_EQ(run({test::kCounterQueue, "--user", test::kRetailerUser}, Password::kFile).exitCode,
              0);
    // As the window's main() does.
    AccountLock::Attempt attempt;
    // Held in this variable to the end of the test, so both the refused command and the window's
    // save happen while the lock is taken.
    auto lock = AccountLock::tryTake(installation_, AccountLock::Kind::kWindow, &attempt);
    ASSERT_TRUE(lock.has_value()) << attempt.error;
    launch();
    const test::ProgramRun refused =
        run({test::kKitchenQueue, "--user", test::kRetailerUser}, Password::kFile);
    EXPECT_EQ(refused.exitCode, 75) << refused.err;

    selectQueue(test::kCounterQueue);
    // Counted before the click, so that the wait below is for the save this click causes and not
    // for an earlier one.
    const std::size_t saves = savesMade();
    QCheckBox* upload = vc().printDataUploadButton();
    ASSERT_TRUE(upload->isEnabled() && upload->isChecked());
    // A check box reacts only over its box and label, not over its whole width, so the click goes
    // near the left edge at half height; the middle of a wide widget could miss.
    QTest::mouseClick(upload, Qt::LeftButton, {}, QPoint(5, upload->height() / 2));
    ASSERT_TRUE(waitForSaves(saves + 1)) << helper_->log();
    const json::Value account = file();
    ASSERT_TRUE(account.contains(test::kCounterQueue)) << "the window's save lost the record";
    EXPECT_EQ(account[test::kCounterQueue]["upload"], 0);
    EXPECT_FALSE(account.contains(test::kKitchenQueue));
    // The window's own copy and the file must agree after the save, or its next save would write
    // something other than what is stored.
    EXPECT_EQ(account, vc().printerSettings());
}

// ---- forgetting sets the receipts aside ----------------------------------------------

// Forgetting a queue moves its waiting receipts out of the spool, and the
// helper's notification lets ferryd's next pass upload the other queue's.
TEST_F(CupsSandboxRegisterCommand, ForgettingSetsTheReceiptsAsideAndTheOthersGoOut) {
    for (const char* queue : {test::kCounterQueue, test::kKitchenQueue}) {
        ASSERT_EQ(run({queue, "--user", test::kRetailerUser}, Password::kFile).exitCode, 0);
    }
    const std::string spool = installation_.paths.spoolDirectory;
    // Starts from an empty spool, because a receipt left there would upset the count of two set
    // aside and one uploaded.
    test::removeTree(spool);
    test::makeDirectories(spool);
    const std::uint8_t image[] = {1, 2, 3};
    // The directory's path already ends in a slash, so the name is simply appended; the notify
    // directory below needs one added.
    test::writeFile(spool + "counter-1.json",
                    receiptSpoolText(test::kCounterQueue, "counter-1", image));
    test::writeFile(spool + "counter-2.json",
                    receiptSpoolText(test::kCounterQueue, "counter-2", image));
    test::writeFile(spool + "kitchen-1.json",
                    receiptSpoolText(test::kKitchenQueue, "kitchen-1", image));
    // Removes any old socket, so that the wait below can only be satisfied by the one this ferryd
    // creates. By then it can receive the helper's notification.
    test::removeTree(installation_.paths.notifyDirectory);
    test::TempDir logs;
    test::ChildProcess ferryd({test::buildPath("src/ferryd/ferryd/ferryd")},
                              {.stderrPath = logs.file("err")});
    const std::string socket =
        installation_.paths.notifyDirectory + "/" + installation_.paths.notificationName;
    ASSERT_TRUE(test::waitFor([&] { return test::fileExists(socket); }, seconds(10)))
        << test::readFile(logs.file("err"));

    const test::ProgramRun forgot = run({test::kCounterQueue, "--forget"});
    ASSERT_EQ(forgot.exitCode, 0) << forgot.err;
    const auto aside = setAsideReceipts(installation_);
    ASSERT_TRUE(aside.has_value());
    std::vector<std::string> names;
    for (const SetAsideReceipt& r : *aside) {
        names.push_back(r.fileName);
        EXPECT_EQ(r.printerID, test::kCounterQueue);
    }
    // Compared in order and in full: both receipts of the forgotten queue and nothing of the
    // other's.
    EXPECT_EQ(names, (std::vector<std::string>{"counter-1.json", "counter-2.json"}));
    EXPECT_TRUE(helper_->logHas("set aside 2 waiting receipt(s)")) << helper_->log();
    // The pass that the helper's notification started uploads the other
    // queue's receipt and leaves the set-aside ones alone.
    EXPECT_TRUE(
        test::waitFor([&] { return !test::fileExists(spool + "kitchen-1.json"); }, seconds(20)))
        << test::readFile(logs.file("err"));
    // Exactly one upload, the kitchen receipt. The two receipts of the forgotten queue would raise
    // it to three if the pass still found them.
    EXPECT_EQ(standin_->answered("POST", "/Service1.svc/UploadPngFile001"), 1u) << standin_->log();
    EXPECT_TRUE(test::fileExists(setAsideDirectory(installation_) + "counter-1.json"));
    ferryd.signal(SIGTERM);
    ferryd.wait(seconds(10));
    // Read after ferryd has been told to stop and waited for, so that the lines it writes while
    // ending are searched too.
    test::expectNoSecretInOutput("ferryd", test::readFile(logs.file("err")));
}

}  // namespace
}  // namespace tallyra
