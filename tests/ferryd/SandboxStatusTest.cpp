// tallyra-status against the real programs of this build in its sandbox, in
// every state an administrator meets: a fresh installation, nothing
// registered, ferryd down, the service down, refusing or silent in the
// middle of an upload, a receipt that blocks the pass, receipts set aside,
// the CUPS scheduler down, and all well. The programs are the real ferryd,
// file-writing helper and upload-setting service, the service a loopback
// one, the scheduler the tests' private one with a queue whose capture the
// real tallyra-queue switched on. Each row checks the text an administrator
// reads (one line per finding, its next step under it, no line wider than
// 100 columns), the JSON a monitoring check reads (the same members in every
// row, the findings' codes) and the exit status both act on.
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FerrydState.h"
#include "Programs.h"
#include "SandboxDaemon.h"
#include "UploadServer.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;

// Puts the sandbox into the state a table row describes, runs tallyra-status once for people and
// once with --json, and compares both outputs with the row and with each other. A row drives both
// halves: its flags choose what is started, written or removed, and the same flags are then the
// values expected in the JSON. The fixture restores what rows share, namely the configuration, the
// state file, the cron file, the scheduler's queue Q1 and CUPS_SERVER, so rows cannot run side by
// side in one sandbox. Further tests hold the manual page against the same tables and check colour
// and the refusal of unprivileged users.
enum class Config { kValid, kMissing, kExample };
// kRefuses puts its error only in the JSON body and leaves the HTTP status alone, while
// kRefusesTheSession sets status 401 as well as the body's code. The two rows therefore cover a
// refusal read from the body and one that the status line shows too.
enum class Service { kAccepts, kDown, kRefuses, kRefusesTheSession, kSilent };
enum class Account { kQ1, kEmpty, kMissing };

// The defaults describe a working installation, so a row names only what differs from it. Some
// fields depend on others: stopFerryd and receiptQueue need ferryd, because the test signals the
// daemon or waits for its pass, and kSilent shows its effect only with a receipt to upload.
struct StatusRow {
    const char* name;
    // kMissing takes the file away just before the report, after every step that needs it.
    // kExample replaces it once the helper and the query service are up, but before a ferryd is
    // tried on it.
    Config config = Config::kValid;
    Account account = Account::kQ1;
    bool helper = true;
    bool query = true;
    bool ferryd = true;
    bool stopFerryd = false;  // ended with SIGTERM before the report
    Service service = Service::kAccepts;
    // Either "Q1", written as q1.json, or another name, written as office.json. The account holds
    // a record for Q1 alone, so "Office" gives a receipt that no record matches.
    const char* receiptQueue = nullptr;  // the queue of the one receipt posted
    bool setAside = false;               // receipts in the spool's set-aside directory
    bool cupsDown = false;               // CUPS_SERVER names a port where nothing answers
    bool retry = true;                   // the retry's cron line is there
    bool captureOn = true;               // tallyra-queue enable Q1
    // 0 when there is no finding, 1 when there are findings, and 78 (EX_CONFIG of sysexits.h) when
    // the configuration is missing or invalid, whatever else is found. The JSON member "status"
    // has to carry the same number.
    int exitStatus = 0;
    // Compared as a whole set, so an unexpected finding fails the row just as a missing one does.
    // StatusManual reads these sets too: a code added here must also be in the manual page.
    std::set<std::string> codes;     // of the findings, exactly
    std::vector<std::string> texts;  // in the plain report
};

const StatusRow kRows[] = {
    {.name = "FreshInstall",
     .config = Config::kMissing,
     .account = Account::kMissing,
     .helper = false,
     .query = false,
     .ferryd = false,
     .retry = false,
     .exitStatus = 78,
     .codes = {"config-missing", "ferryd-not-running", "helper-not-listening",
               "upload-query-not-listening", "retry-not-scheduled", "no-queue-registered"},
     .texts = {"tallyra.conf does not exist", "write it from ", "No queue is registered yet"}},
    {.name = "NothingRegistered",
     .account = Account::kEmpty,
     .exitStatus = 1,
     .codes = {"no-queue-registered"},
     .texts = {"!!  No queue is registered yet\n      register one in Corvel Cloud Services"}},
    {.name = "FerrydDown",
     .stopFerryd = true,
     .exitStatus = 1,
     .codes = {"ferryd-not-running"},
     .texts = {"ferryd: not running (process ", " of its state file has ended)",
               "start it as root: /usr/libexec/tallyra/ferryd &"}},
    {.name = "ServiceDown",
     .service = Service::kDown,
     .receiptQueue = "Q1",
     .exitStatus = 1,
     .codes = {"service-unreachable"},
     .texts = {": no answer from the service for a receipt of Q1\n      the receipt: q1.json\n"
               "      the error: ",
               "check the network, and device_api_origin in ", "; 1 waiting, the oldest "}},
    {.name = "ServiceRefuses",
     .service = Service::kRefuses,
     .receiptQueue = "Q1",
     .exitStatus = 1,
     .codes = {"service-refused"},
     .texts = {": the service refused a receipt of Q1\n      the receipt: q1.json\n"
               "      its answer: error 503: busy\n",
               "the service could not take it; if that goes on, sign in again for Q1"}},
    {.name = "ServiceRefusesTheSession",
     .service = Service::kRefusesTheSession,
     .receiptQueue = "Q1",
     .exitStatus = 1,
     .codes = {"service-refused"},
     .texts = {"      its answer: error 401: unknown device or wrong credentials\n",
               "sign in again for Q1 in Corvel Cloud Services (its device session has ended)"}},
    {.name = "UploadHangs",
     .service = Service::kSilent,
     .receiptQueue = "Q1",
     .exitStatus = 1,
     .codes = {"pass-in-progress"},
     .texts = {"Upload pass: in progress since ", " min ago), longer than an upload may take"}},
    {.name = "BlockingReceipt",
     .receiptQueue = "Office",
     .exitStatus = 1,
     .codes = {"no-record"},
     .texts = {"!!  Queue Office: 1 receipt waiting, but no printer record; office.json blocks "
               "the pass\n",
               "register Office in Corvel Cloud Services"}},
    {.name = "ReceiptsSetAside",
     .setAside = true,
     .exitStatus = 1,
     .codes = {"receipts-set-aside"},
     .texts = {"Set aside: 2 receipts of queues whose record was removed (Office: 2)",
               "set-aside/office-1.json (queue Office)",
               "give them back once their queue is "
               "registered again:",
               "or delete them: sudo rm "}},
    {.name = "CupsDown",
     .cupsDown = true,
     .exitStatus = 1,
     .codes = {"cups-not-answering"},
     .texts = {"CUPS: the scheduler does not answer", "lpstat -r says whether it runs"}},
    {.name = "CaptureOff",
     .captureOn = false,
     .exitStatus = 1,
     .codes = {"capture-off"},
     .texts = {"Queue Q1: upload on, but its receipt capture is off",
               "switch it on: sudo tallyra-queue enable Q1"}},
    {.name = "HelperNotRunning",
     .helper = false,
     .exitStatus = 1,
     .codes = {"helper-not-listening"},
     .texts = {"!!  File-writing helper: nobody listens on its socket\n      " +
               std::string(constants::kHelperSocket) + "\n      start it as root: "}},
    {.name = "NoRetry",
     .retry = false,
     .exitStatus = 1,
     .codes = {"retry-not-scheduled"},
     .texts = {"Retry: not scheduled", "add the README's cron line"}},
    {.name = "ConfigurationInvalid",
     .config = Config::kExample,
     .ferryd = false,
     .exitStatus = 78,
     .codes = {"config-invalid", "ferryd-not-running"},
     .texts = {"tallyra.conf is invalid\n      line ",
               ": 'cipher_key' still holds the placeholder of the example", "sudoedit "}},
    {.name = "AllWell",
     .receiptQueue = "Q1",
     .exitStatus = 0,
     .codes = {},
     .texts =
         {"ok  Configuration: valid", "ok  File-writing helper: listening",
          "ok  Upload-setting service: listening", "ok  CUPS: answers, ",
          "ok  Retry: a cron line in /etc/cron.d/tallyra",
          "ok  Queue Q1: upload on; capture on; 0 waiting\n      retailer Example Shop, device "
          "Front till\n",
          "\nAll is well.\n"}},
};

// The members of every object of the report, whatever the state.
const std::map<std::string, std::set<std::string>> kMembers = {
    {"",
     {"schema", "status", "error", "configuration", "ferryd", "helper", "upload_query", "cups",
      "retry", "queues", "blocking", "set_aside", "findings", "attention"}},
    {"configuration", {"file", "valid", "error"}},
    {"ferryd",
     {"running", "pid", "started_at", "problem", "pass_started_at", "last_pass", "state_file"}},
    {"last_pass",
     {"ended_at", "uploaded", "waiting", "outcome", "error", "failure", "file", "queue"}},
    {"helper", {"socket", "listening"}},
    {"upload_query", {"socket", "listening"}},
    {"cups", {"answers", "queues", "error"}},
    {"retry", {"scheduled", "by", "where"}},
    {"queue", {"queue", "record", "producer", "capture", "waiting", "oldest_age_seconds"}},
    {"record", {"retailer", "device", "upload"}},
    {"blocking", {"file", "queue", "reason"}},
    {"set_aside", {"file", "queue"}},
    {"finding", {"code", "text", "hints"}},
};

// Only the names count, neither their order nor their values, so a member whose value is null is
// still present. That lets expectMembers demand the same set in every state.
std::set<std::string> membersOf(const json::Value& object) {
    std::set<std::string> names;
    for (const auto& [name, value] : object.items()) names.insert(name);
    return names;
}

// Every object of the report has the members kMembers gives it.
void expectMembers(const json::Value& report) {
    // An ASSERT inside a lambda returns from the lambda alone, so one object of the wrong type is
    // reported and the remaining objects are still checked. The sets must be equal: a new member
    // of the report fails here until kMembers lists it.
    const auto expect = [](const json::Value& object, const std::string& kind) {
        ASSERT_TRUE(object.is_object()) << kind << ": " << object.dump();
        EXPECT_EQ(membersOf(object), kMembers.at(kind)) << kind << ": " << object.dump();
    };
    // The empty kind stands for the report itself in kMembers.
    expect(report, "");
    // These objects must be there in every state, even when the program they describe is down. The
    // ones that may be null, such as last_pass, record and blocking, are looked into only when
    // they hold something.
    for (const char* name :
         {"configuration", "ferryd", "helper", "upload_query", "cups", "retry"}) {
        expect(report[name], name);
    }
    if (report["ferryd"]["last_pass"].is_object())
        expect(report["ferryd"]["last_pass"], "last_pass");
    // Null is accepted beside an array, but no other type is. The loops further down run only over
    // real arrays, so a null list is not walked.
    for (const char* name : {"queues", "set_aside"}) {
        EXPECT_TRUE(report[name].is_null() || report[name].is_array()) << name;
    }
    if (report["queues"].is_array()) {
        for (const auto& queue : report["queues"]) {
            expect(queue, "queue");
            if (!queue["record"].is_null()) expect(queue["record"], "record");
        }
    }
    if (!report["blocking"].is_null()) expect(report["blocking"], "blocking");
    if (report["set_aside"].is_array()) {
        for (const auto& receipt : report["set_aside"]) expect(receipt, "set_aside");
    }
    ASSERT_TRUE(report["findings"].is_array());
    for (const auto& finding : report["findings"]) expect(finding, "finding");
}

// Counts the bytes that do not continue a UTF-8 character, those whose top two bits are not 10.
// The three bytes of "…", E2 80 A6, thus count as one: E2 masks to C0 and is counted, 80 and A6
// mask to 80 and are not. Using size() would make a line that was cut with "…" look two columns
// too wide.
std::size_t columns(const std::string& line) {
    std::size_t count = 0;
    for (const char c : line) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Empty lines in the middle are kept and a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b". An empty line matters to expectFindingLines, since it is not indented and so ends the hints
// of a finding.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// `text` with every run of white space one space, none at either end.
std::string collapsed(const std::string& text) {
    // Extraction with >> skips white space of every kind, line breaks included, so a hint wrapped
    // over two indented lines becomes the same text as the unwrapped hint of the JSON.
    std::istringstream words(text);
    std::string word;
    std::string out;
    while (words >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

// `text` without the ages it gives ("(1 s ago)"): the plain report and the
// JSON one are taken one after the other, and a second may pass between.
std::string withoutAges(const std::string& text) {
    // Matches only an age in parentheses made of digits, one lower-case unit and "ago": "(10 min
    // ago)" becomes "(ago)". An age written in another form stays and could make the two reports
    // differ. The expression is static so that it is compiled once, although the function runs for
    // every line and finding.
    static const std::regex age(R"(\([0-9]+ [a-z]+ ago\))");
    return std::regex_replace(text, age, "(ago)");
}

// The report's plain text against its JSON: no line wider than 100 columns,
// each finding on one line marked "!!" with its hints under it, and no
// other line marked.
void expectFindingLines(const std::string& text, const json::Value& report) {
    const std::vector<std::string> lines = linesOf(text);
    // Each marked line adds one. The equal count, together with the check below that every finding
    // stands on a marked line, leaves no room for a marked line that belongs to no finding.
    std::size_t marked = 0;
    for (const std::string& line : lines) {
        EXPECT_LE(columns(line), 100u) << line;
        marked += line.starts_with("!!  ");
    }
    EXPECT_EQ(marked, report["findings"].size()) << text;
    for (const auto& finding : report["findings"]) {
        // The ages go before the cut, not after it: "(9 s ago)" and "(10 s ago)" differ in length
        // and would move the sixty-byte limit to different places in the text. Sixty bytes and the
        // four of the mark stay well inside the 100 columns, so a shortened line still holds the
        // whole start.
        const std::string full = finding["text"].get<std::string>();
        // As far as a line shows it (a long one is cut with "…").
        const std::string start = withoutAges(full).substr(0, 60);
        // The size of the list stands for "not found". The ASSERT_LT after the search stops the
        // function on it, before lines[at] would read past the end.
        std::size_t at = lines.size();
        std::size_t holding = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (withoutAges(lines[i]).find(start) == std::string::npos) continue;
            ++holding;
            at = i;
        }
        // Exactly one line may hold the start. A finding printed twice fails, and so does one
        // whose first sixty bytes also turn up in another line, so two findings need texts that
        // differ early.
        EXPECT_EQ(holding, 1u) << "printed " << holding << " times: " << full << "\n" << text;
        ASSERT_LT(at, lines.size()) << full;
        EXPECT_TRUE(lines[at].starts_with("!!  ")) << lines[at];
        ASSERT_FALSE(finding["hints"].empty()) << full;
        // Its hints follow, indented (a long one over several lines),
        // before the next line of the report.
        std::string under;
        // Six spaces mark the lines that belong to the finding; the first line without them, be it
        // empty, "ok" or "!!", ends the block. Details such as "the receipt: q1.json" are indented
        // in the same way, which is why the hints are searched for in the block rather than
        // compared with it.
        for (std::size_t i = at + 1; i < lines.size() && lines[i].starts_with("      "); ++i) {
            under += lines[i] + "\n";
        }
        // Both sides are collapsed, because the plain report may break a hint at any space, and
        // freed of ages, because the two reports were taken at different moments. The order of the
        // hints is not checked.
        for (const auto& hint : finding["hints"]) {
            EXPECT_NE(
                withoutAges(collapsed(under)).find(withoutAges(collapsed(hint.get<std::string>()))),
                std::string::npos)
                << "hint \"" << hint << "\" not under \"" << full << "\":\n"
                << text;
        }
    }
}

// Lets the service's answer wait until the test has looked; never longer
// than a few seconds beyond the test's own wait.
class AnswerGate {
  public:
    // The predicate covers a gate opened before the handler arrives as well as a spurious wake-up.
    // After 30 seconds the wait ends with the gate still shut and the handler answers anyway, so
    // an upload cannot hang for good.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 30s, [this] { return open_; });
    }
    // May be called again without effect, as the test, TearDown and the destructor all do. The
    // flag changes under the mutex, so a waiter cannot find it false and then miss the
    // notification sent right after.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    ~AnswerGate() { open(); }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_ and never set back to false, so one gate serves one test.
    bool open_ = false;
};

class CupsSandboxStatus : public test::SandboxDaemonTest,
                          public ::testing::WithParamInterface<StatusRow> {
  protected:
    void SetUp() override {
        // The base comes first: it writes the valid configuration, the empty spool and the account
        // with Q1, which the rows then change.
        SandboxDaemonTest::SetUp();
        // A state file left by an earlier test would already hold a last pass, and the wait for
        // the pass of this test's receipt would end at once on that old one.
        test::removeTree(std::string(constants::kStateFile));
        test::removeTree(cronFile());
        // The address comes from whoever started the private scheduler, by way of a file. A
        // missing variable fails the test instead of letting lpadmin fall back to the machine's
        // own scheduler.
        const char* addressFile = std::getenv("TALLYRA_TEST_CUPS_ADDRESS_FILE");
        ASSERT_NE(addressFile, nullptr) << "no TALLYRA_TEST_CUPS_ADDRESS_FILE";
        cupsAddress_ = test::readFile(addressFile);
        // A newline at the end of the file would otherwise become part of the host given to
        // lpadmin and of CUPS_SERVER.
        while (!cupsAddress_.empty() &&
               std::isspace(static_cast<unsigned char>(cupsAddress_.back()))) {
            cupsAddress_.pop_back();
        }
        ASSERT_FALSE(cupsAddress_.empty()) << "the private scheduler wrote no address";
        ::setenv("CUPS_SERVER", cupsAddress_.c_str(), 1);
        // Removes a Q1 that an interrupted run may have left. The result is ignored because
        // normally there is none. Creating the queue anew also gives each row one without receipt
        // capture, the state that the CaptureOff row reports.
        run("/usr/sbin/lpadmin", {"-h", cupsAddress_, "-x", "Q1"});
        // The place of -E matters: after -p it enables the queue and lets it accept jobs, before
        // it the option would ask for encryption.
        const test::ProgramRun added = run(
            "/usr/sbin/lpadmin", {"-h", cupsAddress_, "-p", "Q1", "-E", "-v", "file:/dev/null",
                                  "-P", test::sourcePath("tests/fixtures/receipt-printer.ppd")});
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }
    void TearDown() override {
        // When an ASSERT leaves the test early, its own call to open() may not have been reached.
        // Opening here lets a handler that still waits answer now, instead of holding up the end
        // of the server for the rest of its 30 seconds.
        gate_.open();
        // The address is passed with -h because CUPS_SERVER may by now name the dead port of the
        // CupsDown row.
        run("/usr/sbin/lpadmin", {"-h", cupsAddress_, "-x", "Q1"});
        ::unsetenv("CUPS_SERVER");
        test::removeTree(cronFile());
        test::removeTree(spool("set-aside"));
        // Runs last and checks what ferryd wrote to standard error. The daemon is a local of the
        // test body and has ended by now, so that text is complete. It also writes back a valid
        // configuration after rows that removed or replaced it.
        SandboxDaemonTest::TearDown();
    }

    static std::string cronFile() { return std::string(constants::kRoot) + "/etc/cron.d/tallyra"; }

    test::ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
        return test::runProgram(program, args, dir_);
    }
    test::ProgramRun status(const std::vector<std::string>& args) {
        return run(test::buildPath("src/tools/tallyra-status"), args);
    }

    std::string cupsAddress_;
    test::TempDir dir_;
    test::UploadServer server_;
    AnswerGate gate_;
};

TEST_P(CupsSandboxStatus, SaysWhatToDo) {
    // The order of the steps carries the test. Capture is switched on while the scheduler and the
    // configuration are still good; account, spool and service are settled before the daemons
    // start; the receipt is posted to an idle ferryd. Only then does the test take away what the
    // row wants gone: the daemon, the configuration or the scheduler. Both reports are taken
    // before the first check of their contents, while the state still stands.
    const StatusRow& row = GetParam();
    if (row.captureOn) {
        const test::ProgramRun enabled =
            run(test::buildPath("src/tools/tallyra-queue"), {"enable", "Q1"});
        ASSERT_EQ(enabled.exitCode, 0) << enabled.out << enabled.err;
    }
    if (row.retry) {
        // A file in /etc/cron.d has a user field between the five time fields and the command,
        // here nobody. The command posts the notification that starts a pass in ferryd, by the
        // name both share.
        test::writeFile(cronFile(),
                        "# one upload pass every five minutes\n*/5 * * * * nobody "
                        "/usr/bin/tallyra-notify-post " +
                            std::string(constants::kNotificationName) + "\n");
    }
    // There is no branch for kQ1, because the base SetUp has already written that account.
    if (row.account == Account::kEmpty) {
        test::writeAccountFile(installation_.paths.accountFile, json::Value::object());
    } else if (row.account == Account::kMissing) {
        test::removeTree(installation_.paths.accountFile);
    }
    if (row.setAside) {
        for (const char* name : {"office-1.json", "office-2.json"}) {
            test::writeFile(
                spool(std::string("set-aside/") + name),
                json::Value{{"Office", {{"content", "AAAA"}, {"receipt_id", name}}}}.dump());
        }
    }
    switch (row.service) {
        case Service::kAccepts:
            break;
        case Service::kDown:
            // Nothing listens on this port, so the upload fails on connecting and never reaches
            // server_.
            setDeviceOrigin("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
            break;
        case Service::kRefuses:
            // The 300 characters of detail check the layout: the row expects the line to end right
            // after "error 503: busy", and no line of the report may pass 100 columns.
            server_.setResponder([](const test::RecordedRequest&, httplib::Response& res) {
                res.set_content(R"({"error":{"code":503,"message":"busy","detail":")" +
                                    std::string(300, 'x') + R"("}})",
                                "application/json");
            });
            break;
        case Service::kRefusesTheSession:
            server_.setResponder([](const test::RecordedRequest&, httplib::Response& res) {
                res.status = 401;
                res.set_content(
                    R"({"error":{"code":401,"message":"unknown device or wrong credentials"}})",
                    "application/json");
            });
            break;
        case Service::kSilent:
            // Holds the answer back until both reports are taken, then accepts the receipt so that
            // the waiting upload can end. The lambda uses the fixture's gate, which TearDown opens
            // before the members are destroyed.
            server_.setResponder([this](const test::RecordedRequest&, httplib::Response& res) {
                gate_.wait();
                res.set_content(R"({"result":"ok"})", "application/json");
            });
            break;
    }
    // Writes the configuration file again, so it has to come before the example replaces that file
    // and before kMissing removes it; later it would undo either. kDown has set its own origin in
    // the switch.
    if (row.service != Service::kDown) setDeviceOrigin(server_.origin());

    // The optional lives to the end of the test body, unlike an object declared inside the if, so
    // the process is still there when the reports are taken. The same holds for the query service
    // and the daemon below.
    std::optional<test::HelperProcess> helper;
    if (row.helper) {
        helper.emplace();
        ASSERT_TRUE(helper->waitUntilListening()) << helper->log();
    }
    std::optional<test::ChildProcess> query;
    if (row.query) {
        query.emplace(std::vector<std::string>{test::buildPath("src/tools/tallyra-upload-query")},
                      test::ChildProcess::Options{.stderrPath = dir_.file("query.log")});
        // The report looks at the socket only once per run. Without this wait it could run before
        // the service listens and show a finding the row does not expect.
        ASSERT_TRUE(test::waitFor([&] {
            return test::readFile(dir_.file("query.log")).find("listening on") != std::string::npos;
        })) << test::readFile(dir_.file("query.log"));
    }

    // Comes after the helper and the query service have started on the valid configuration. The
    // row expects both to be listening, and neither would start with the example in place.
    if (row.config == Config::kExample) {
        test::writeFile(constants::kConfigFile,
                        test::readFile(test::sourcePath("packaging/tallyra.conf.example")));
        // Every program refuses the example's placeholders, ferryd among them.
        const test::ProgramRun ferryd = test::runProgram(
            test::buildPath("src/ferryd/ferryd/ferryd"), {}, dir_, std::chrono::seconds(10));
        EXPECT_EQ(ferryd.exitCode, 78) << ferryd.err;
        EXPECT_NE(ferryd.err.find("placeholder"), std::string::npos) << ferryd.err;
    }
    std::optional<test::ChildProcess> daemon;
    if (row.ferryd) {
        daemon.emplace(std::vector<std::string>{test::buildPath("src/ferryd/ferryd/ferryd")},
                       test::ChildProcess::Options{.stderrPath = stderrPath()});
        // Idle means that the notify socket exists, the main thread waits for signals and no
        // SIGUSR1 is pending. A post sent before the socket is bound would reach nobody, and the
        // waits below would time out.
        ASSERT_TRUE(waitUntilIdle(*daemon)) << errors();
    }
    if (row.receiptQueue) {
        const std::string queue = row.receiptQueue;
        const std::string name = queue == "Q1" ? "q1.json" : "office.json";
        // The receipt is written before the post, so the pass that the post starts finds it in the
        // spool.
        test::writeFile(spool(name),
                        json::Value{{queue, {{"content", "AAAA"}, {"receipt_id", name}}}}.dump());
        ASSERT_EQ(post(), kNotifyStatusOK);
        if (row.service == Service::kSilent) {
            // The upload is under way and gets no answer: the pass started
            // ten minutes ago, as far as the state file says.
            ASSERT_TRUE(test::waitFor([] {
                const auto state = readFerrydState(constants::kStateFile, nullptr);
                return state && state->passStartedAt;
            })) << errors();
            // Moves the start of the running pass 600 seconds back, which the report shows as
            // minutes and as longer than an upload may take. The change lasts only while ferryd
            // does not write the file itself, which is why the test first waits for the start to
            // be recorded and the upload stays held in the gate.
            auto state = readFerrydState(constants::kStateFile, nullptr);
            ASSERT_TRUE(state);
            state->passStartedAt = static_cast<std::int64_t>(std::time(nullptr)) - 600;
            std::string why;
            ASSERT_TRUE(writeFerrydState(constants::kStateFile, *state, &why)) << why;
        } else {
            // Waits for the result of the pass, whether it succeeded or not, since the report
            // takes its finding from it. Posting alone says only that the notification was sent.
            ASSERT_TRUE(test::waitFor([] {
                const auto state = readFerrydState(constants::kStateFile, nullptr);
                return state && state->lastPass;
            })) << errors();
        }
    }
    if (row.stopFerryd) {
        ::kill(daemon->pid(), SIGTERM);
        // Waits for the process to be gone, not merely signalled. The row expects the report to
        // find the process ID in the state file and to say that this process has ended.
        EXPECT_EQ(test::exitCode(daemon->wait(test::kExitTimeout)), 0) << errors();
    }
    if (row.config == Config::kMissing) test::removeTree(constants::kConfigFile);
    // Only now, because tallyra-queue needed the real scheduler above. The programs run later take
    // the address from this environment; TearDown removes the variable again.
    if (row.cupsDown) {
        ::setenv("CUPS_SERVER", ("127.0.0.1:" + std::to_string(test::unusedLoopbackPort())).c_str(),
                 1);
    }

    const test::ProgramRun plain = status({});
    const test::ProgramRun monitored = status({"--json"});
    // Ahead of the checks, as a failing ASSERT would leave the body without it. From here on the
    // held upload may finish and ferryd may rewrite its state, for both reports are already in
    // hand.
    gate_.open();

    EXPECT_EQ(plain.exitCode, row.exitStatus) << plain.out << plain.err;
    for (const std::string& text : row.texts) {
        EXPECT_NE(plain.out.find(text), std::string::npos) << "missing: " << text << "\n"
                                                           << plain.out;
    }
    // Both directions are checked: the sentence must appear with status 0 and must not appear with
    // any other.
    EXPECT_EQ(plain.out.find("All is well.") != std::string::npos, row.exitStatus == 0)
        << plain.out;
    EXPECT_EQ(plain.out.find("\033["), std::string::npos) << "colour without a terminal";

    EXPECT_EQ(monitored.exitCode, row.exitStatus) << monitored.err;
    const auto report = json::parse(monitored.out);
    ASSERT_TRUE(report && report->is_object()) << monitored.out;
    expectMembers(*report);
    EXPECT_EQ((*report)["schema"], 1);
    EXPECT_EQ((*report)["status"], row.exitStatus);
    // The set drops repeated codes, so two findings of one kind would look like one here.
    // expectFindingLines compares the full number of findings with the marked lines.
    std::set<std::string> codes;
    for (const auto& finding : (*report)["findings"])
        codes.insert(finding["code"].get<std::string>());
    EXPECT_EQ(codes, row.codes) << monitored.out;
    EXPECT_EQ((*report)["attention"].size(), (*report)["findings"].size());
    EXPECT_EQ((*report)["configuration"]["valid"], row.config == Config::kValid);
    EXPECT_EQ((*report)["helper"]["listening"], row.helper);
    EXPECT_EQ((*report)["upload_query"]["listening"], row.query);
    EXPECT_EQ((*report)["cups"]["answers"], !row.cupsDown);
    EXPECT_EQ((*report)["retry"]["scheduled"], row.retry);
    // A stopped ferryd counts as not running although its state file is still there, so the report
    // has to test the process and not just the file.
    const bool running = row.ferryd && !row.stopFerryd;
    EXPECT_EQ((*report)["ferryd"]["running"], running);
    // Absent values are null, never an empty text.
    EXPECT_EQ((*report)["ferryd"]["pid"].is_null(), !running);
    if ((*report)["ferryd"]["last_pass"].is_object()) {
        const auto& pass = (*report)["ferryd"]["last_pass"];
        // The error is null exactly when the outcome is "uploaded"; a pass that ended in any other
        // way has to say why.
        EXPECT_EQ(pass["error"].is_null(), pass["outcome"] == "uploaded") << pass.dump();
    }
    expectFindingLines(plain.out, *report);

    if (row.receiptQueue && std::string(row.receiptQueue) == "Office") {
        EXPECT_EQ((*report)["blocking"]["file"], "office.json");
        EXPECT_EQ((*report)["blocking"]["queue"], "Office");
    }
    // A receipt that found no service must still be waiting, under its own queue, with that
    // queue's upload still on. The size is asserted first because the lines after it index the
    // array.
    if (row.service == Service::kDown) {
        const auto& queues = (*report)["queues"];
        ASSERT_EQ(queues.size(), 1u) << monitored.out;
        EXPECT_EQ(queues[0]["queue"], "Q1");
        EXPECT_EQ(queues[0]["waiting"], 1);
        EXPECT_EQ(queues[0]["record"]["upload"], true);
        EXPECT_EQ((*report)["ferryd"]["last_pass"]["failure"], "service-unreachable");
        EXPECT_EQ((*report)["ferryd"]["last_pass"]["file"], "q1.json");
    }
    if (row.service == Service::kSilent) {
        EXPECT_TRUE((*report)["ferryd"]["pass_started_at"].is_number_integer()) << monitored.out;
    }
    if (row.setAside) {
        const auto& aside = (*report)["set_aside"];
        // The checks below rely on a sorted list, office-1 before office-2, not on the order in
        // which the directory returns its entries.
        ASSERT_EQ(aside.size(), 2u) << monitored.out;
        EXPECT_EQ(aside[0]["file"], "set-aside/office-1.json");
        EXPECT_EQ(aside[0]["queue"], "Office");
    }
    // Paths in the report are relative to the spool.
    EXPECT_EQ(plain.out.find(installation_.paths.spoolDirectory + "q1.json"), std::string::npos)
        << plain.out;
    EXPECT_EQ(plain.out.find(installation_.paths.spoolDirectory + "office.json"), std::string::npos)
        << plain.out;
}

INSTANTIATE_TEST_SUITE_P(CupsSandboxStates, CupsSandboxStatus, ::testing::ValuesIn(kRows),
                         test::CaseName());

// The manual page names every finding's code and every member of the JSON,
// each as a term of its own ("*code*"), so that a monitoring check can be
// written from it.
TEST(StatusManual, NamesEveryCodeAndMember) {
    const std::string page = test::readFile(test::sourcePath("docs/man/tallyra-status.8.scd"));
    // The codes that no row of kRows brings about. A new code without a row has to be added here
    // by hand, or nothing checks that the manual page names it.
    std::set<std::string> codes = {"pass-failed",    "account-unreadable", "spool-unreadable",
                                   "receipt-blocks", "cannot-capture",     "set-aside-unreadable",
                                   "not-permitted"};
    for (const StatusRow& row : kRows) codes.insert(row.codes.begin(), row.codes.end());
    for (const std::string& code : codes) {
        EXPECT_NE(page.find("*" + code + "*"), std::string::npos) << "no " << code;
    }
    // Members are looked up by name alone. A name that several objects share, such as "queue" or
    // "error", is satisfied by one mention in the page.
    for (const auto& [kind, members] : kMembers) {
        for (const std::string& member : members) {
            EXPECT_NE(page.find("*" + member + "*"), std::string::npos) << "no member " << member;
        }
    }
}

// Colour only on a terminal, and not there either when NO_COLOR is set.
struct ColourCase {
    const char* name;
    const char* noColor;  // nullptr: unset
    bool colour;
};
const ColourCase kColourCases[] = {
    {"Terminal", nullptr, true},
    {"TerminalWithNoColor", "1", false},
};

class StatusColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(StatusColour, OnlyOnATerminalWithoutNoColor) {
    const ColourCase& c = GetParam();
    test::TempDir dir;
    // script runs the command on a pseudo-terminal, which a plain child process writing to a pipe
    // or file does not have. The option -c takes the next argument as the command, and /dev/null
    // receives the typescript.
    std::vector<std::string> args = {"-qec"};
    // The variable is set or removed explicitly in both cases, so a NO_COLOR in the environment of
    // the test run cannot decide the result.
    std::string command = (c.noColor ? "env NO_COLOR=" + std::string(c.noColor) + " "
                                     : std::string("env -u NO_COLOR ")) +
                          test::buildPath("src/tools/tallyra-status");
    args.push_back(command);
    args.push_back("/dev/null");
    const test::ProgramRun onTerminal = test::runProgram("/usr/bin/script", args, dir);
    // Tells a machine where script cannot run from a wrong report. The report's own exit status is
    // not checked, as it depends on the state of the sandbox, which this test does not prepare.
    if (onTerminal.exitCode == -1000 || onTerminal.err.find("script:") != std::string::npos) {
        return test::skipOrFail("script cannot give the report a terminal here: " + onTerminal.err);
    }
    EXPECT_NE(onTerminal.out.find("Configuration"), std::string::npos) << onTerminal.out;
    EXPECT_EQ(onTerminal.out.find("\033[") != std::string::npos, c.colour) << onTerminal.out;
}

INSTANTIATE_TEST_SUITE_P(Terminals, StatusColour, ::testing::ValuesIn(kColourCases),
                         test::CaseName());

// Only root and the printer administrators may read the account file, and so
// only they get a report: anyone else is told so, with status 77, also as
// JSON for a monitoring check.
struct PermissionCase {
    const char* name;
    bool json;
};
const PermissionCase kPermissionCases[] = {{"Text", false}, {"Json", true}};

class StatusPermission : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(StatusPermission, OthersAreRefusedWithStatus77) {
    test::TempDir dir;
    // Clearing the supplementary groups matters as much as the user: a membership of the
    // administrators' group inherited from the caller would otherwise still grant the report.
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     test::buildPath("src/tools/tallyra-status")};
    // Has to follow the program's path, since options before it belong to setpriv.
    if (GetParam().json) args.push_back("--json");
    const test::ProgramRun asNobody = test::runProgram("/usr/bin/setpriv", args, dir);
    // 127 is the usual status for a program that could not be found, and a message starting with
    // "setpriv:" comes from setpriv itself, for instance when the tests do not run as root.
    // Neither says anything about tallyra-status.
    if (asNobody.exitCode == 127 || asNobody.err.find("setpriv:") != std::string::npos) {
        return test::skipOrFail("setpriv cannot change the user here: " + asNobody.err);
    }
    EXPECT_EQ(asNobody.exitCode, 77) << asNobody.err;
    EXPECT_NE(asNobody.err.find("tallyra-status: only root and members of group " +
                                std::string(constants::kAdminGroup)),
              std::string::npos)
        << asNobody.err;
    // The reason goes to standard error in both forms. Without --json standard output stays empty,
    // so a script does not take the refusal for a report.
    if (!GetParam().json) {
        EXPECT_EQ(asNobody.out, "");
        return;
    }
    const auto report = json::parse(asNobody.out);
    ASSERT_TRUE(report && report->is_object()) << asNobody.out;
    // Even a refusal has every top-level member, so a monitoring check can read the same names
    // without a special case. The objects below them are not looked into here.
    EXPECT_EQ(membersOf(*report), kMembers.at("")) << asNobody.out;
    EXPECT_EQ((*report)["status"], 77);
    EXPECT_EQ((*report)["schema"], 1);
    ASSERT_TRUE((*report)["error"].is_string()) << asNobody.out;
    EXPECT_NE((*report)["error"].get<std::string>().find("only root and members of group"),
              std::string::npos);
    ASSERT_EQ((*report)["findings"].size(), 1u) << asNobody.out;
    EXPECT_EQ((*report)["findings"][0]["code"], "not-permitted");
}

INSTANTIATE_TEST_SUITE_P(Outputs, StatusPermission, ::testing::ValuesIn(kPermissionCases),
                         test::CaseName());

}  // namespace
}  // namespace tallyra
