// tallyra-status: tells an administrator, or a monitoring check, whether
// uploads work and, where they do not, what to do next. It looks at the
// configuration, whether ferryd runs and how its last pass ended (its state
// file), whether the file-writing helper's and the upload-setting service's
// sockets are listened on, whether the CUPS scheduler answers, whether the
// retry is scheduled (the systemd timer, or a cron line), each queue's
// printer record, receipt producer and waiting receipts, the receipt that
// blocks the next pass (found by ferryd's own rules, TallyraManager), and
// the receipts set aside for queues whose record was removed. It changes
// nothing and sends nothing: it never connects to a socket, since a connect
// to the helper would start a save.
//
// Each finding is one line with the next step under it, and has a code of
// its own in the JSON (--json), whose members are the same in every state.
//
// For root and members of the printer administrator group, who may read the
// account file.
#include <InstallationConstants.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AccountFile.h"
#include "Administrators.h"
#include "CipherManager.h"
#include "CommandLine.h"
#include "FerrydState.h"
#include "Files.h"
#include "Installation.h"
#include "Json.h"
#include "Loggable.h"
#include "QueueProducer.h"
#include "SetAside.h"
#include "TallyraManager.h"

namespace {

using tallyra::json::Value;
using tallyra::producer::Capture;
using tallyra::producer::QueueOutcome;
using tallyra::producer::QueueProducer;
using tallyra::producer::QueueState;

// Builds one Report in memory and prints it once, as text or as JSON. run() checks the caller's
// permission, then calls the add functions in a fixed order, and that order is the order of the
// printed lines. Each add function fills its own members of the JSON object and appends lines
// through Report::fine and Report::find. The CUPS listing from addCups is handed on to addQueues,
// which joins it with the account records and the spool. At the end the findings are copied from
// the lines into the JSON, and the highest status among them becomes the exit status.
constexpr const char kProgram[] = "tallyra-status";

// The version of the JSON report's shape; it changes only when a member
// changes its meaning or goes.
constexpr int kSchema = 1;

// No line of the report is wider (a wider one is cut with "…").
constexpr std::size_t kColumns = 100;

// An upload gets no answer for at most this long before ferryd gives it up;
// a pass that has run longer is worth a look.
constexpr std::int64_t kUploadTimeLimit = 30;

// Where the package puts the programs that the units start, and the example
// configuration (the hints name them).
constexpr const char kLibexecDirectory[] = "/usr/libexec/tallyra/";
constexpr const char kExampleConfiguration[] = "/usr/share/doc/tallyra/tallyra.conf.example";

// The exit statuses of sysexits.h where one fits, so a check can tell them apart.
enum ExitStatus : int {
    kExitOk = 0,
    kExitAttention = 1,
    kExitUsage = tallyra::cli::kExitUsage,
    kExitNotPermitted = 77,
    // run() takes the largest status among the findings, so the numeric order matters here: 78
    // outranks 1, and a broken configuration decides the exit status even when other findings
    // stand beside it.
    kExitConfig = 78,
};

// The text is put together in pieces because the group's name is an installation constant that has
// to appear twice. The exit statuses listed here are written by hand and must be kept in step with
// ExitStatus.
std::string helpText() {
    std::string text =
        "Usage: tallyra-status [--json]\n"
        "       tallyra-status --help | --version\n"
        "\n"
        "Shows whether receipt uploads work and what to do where they do not: the\n"
        "configuration, ferryd and its last upload pass, the sockets of the\n"
        "file-writing helper and of the upload-setting service, the CUPS scheduler,\n"
        "the retry, each queue with a printer record or receipts waiting, the\n"
        "receipt that blocks the next pass, and the receipts set aside. Each finding\n"
        "is one line, with the next step under it. It changes nothing.\n"
        "\n"
        "  --json   the same as one JSON object, for monitoring (tallyra-status(8))\n"
        "\n"
        "Only root and members of group ";
    text += tallyra::constants::kAdminGroup;
    text +=
        " may use it.\n"
        "\n"
        "Exit status:\n"
        "  0   all is well\n"
        "  1   something needs attention (the lines marked \"!!\")\n"
        "  64  usage error\n"
        "  77  not permitted: neither root nor a member of group ";
    text += tallyra::constants::kAdminGroup;
    text +=
        "\n"
        "  78  the configuration file is missing or invalid\n";
    return text;
}

// ---- text -------------------------------------------------------------------------

// `text` cut to `columns` characters (UTF-8 code points), "…" marking a cut.
std::string fit(const std::string& text, std::size_t columns) {
    // Walks whole code points and remembers where the last one that still leaves room for the
    // ellipsis begins. With columns 4, "abcd" is returned whole, while "abcde" sets cutAt to 3 and
    // gives "abc…", which is again four wide. It expects columns to be at least 1.
    std::size_t count = 0;
    std::size_t i = 0;
    std::size_t cutAt = std::string::npos;
    while (i < text.size()) {
        if (count == columns - 1) cutAt = i;
        if (count == columns) return text.substr(0, cutAt) + "\u2026";
        ++count;
        // Steps over the lead byte, and the loop below over its continuation bytes (those of the
        // form 10xxxxxx), so a cut never falls inside a multi-byte character.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text;
}

// `text` in lines of at most `columns` characters, broken at spaces, the
// first indented by `indent`, the others by two more; a word too long for
// a line of its own is cut.
std::string wrapped(const std::string& text, std::size_t columns, const std::string& indent) {
    std::string out;
    std::string line = indent;
    bool empty = true;
    // Reading by words drops leading blanks and turns any run of white space, line breaks
    // included, into a single space.
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        // Counts code points, not bytes, by skipping continuation bytes; otherwise a line with
        // accented letters would be broken too early.
        const auto width = [](const std::string& t) {
            std::size_t n = 0;
            for (const char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            return n;
        };
        // The 1 is for the space that would go before the word. With columns 100, a line of 94
        // takes a word of 5 (94 + 1 + 5 = 100), but a word of 6 starts a new line.
        if (!empty && width(line) + 1 + width(word) > columns) {
            out += line + "\n";
            line = indent + "  ";
            // Marks that the line holds nothing but its indent, so the next word is added without
            // a space before it and without another break, whatever its length.
            empty = true;
        }
        if (!empty) line += ' ';
        line += word;
        empty = false;
    }
    out += fit(line, columns) + "\n";
    return out;
}

// A word for a shell command line: as it is when it needs no quoting.
std::string shellWord(const std::string& word) {
    // The list names what is allowed instead of what is special, so a character not thought of, a
    // non-ASCII byte included, leads to quoting. An empty word is not plain either: it has to
    // become '' or it would vanish from the command line.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == '/' || c == '@' || c == ':' || c == '%';
    });
    if (plain) return word;
    std::string quoted = "'";
    // Within single quotes the shell treats nothing as special but the closing quote, so each
    // quote in the word closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A unit is used only from two of it upwards, which is why no singular is needed: 119 gives "119
// s", 120 gives "2 min", 7199 gives "119 min", 7200 gives "2 h" and 172800 gives "2 days".
// Divisions round down.
std::string ageText(std::int64_t seconds) {
    // A time stamp can lie ahead of the clock, for example after the clock was set back; such an
    // age is shown as "0 s".
    if (seconds < 0) seconds = 0;
    constexpr std::int64_t kHour = 3600;
    constexpr std::int64_t kDay = 24 * kHour;
    if (seconds < 120) return std::to_string(seconds) + " s";
    if (seconds < 2 * kHour) return std::to_string(seconds / 60) + " min";
    if (seconds < 2 * kDay) return std::to_string(seconds / kHour) + " h";
    return std::to_string(seconds / kDay) + " days";
}

// "10:02:11 (5 min ago)"; the date too when it is not today's.
std::string whenText(std::int64_t at, std::int64_t now) {
    const std::time_t t = static_cast<std::time_t>(at);
    const std::time_t today = static_cast<std::time_t>(now);
    std::tm local{};
    std::tm localNow{};
    char text[32] = {0};
    if (!::localtime_r(&t, &local) || !::localtime_r(&today, &localNow)) return "?";
    // The day of the year alone would make the same date of two years look like one day, so the
    // year is compared as well. Both are local time, so "today" changes at local midnight.
    const bool sameDay = local.tm_year == localNow.tm_year && local.tm_yday == localNow.tm_yday;
    if (std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return "?";
    }
    return std::string(text) + " (" + ageText(now - at) + " ago)";
}

// What the service answered, shortened to its error code and message where
// it has them: {"error":{"code":503,"message":"busy"}} is "error 503: busy".
std::string shortAnswer(const std::string& answer) {
    // An answer that is no JSON object with an "error" member falls through to the last line and
    // is shown as it came, through loggable and cut to 80 characters.
    const auto parsed = tallyra::json::parse(answer);
    if (parsed && parsed->is_object() && parsed->contains("error")) {
        const Value& error = (*parsed)["error"];
        std::string code;
        std::string message;
        if (error.is_object()) {
            // The first of these names that is present wins, and later ones are not looked at. A
            // code may be a number or a string: 503 and "503" both come out as 503, since only a
            // value that is no string goes through dump().
            for (const char* name : {"code", "Code", "status"}) {
                const auto it = error.find(name);
                if (it == error.end()) continue;
                code = it->is_string() ? it->get<std::string>() : it->dump();
                break;
            }
            for (const char* name : {"message", "Message", "description"}) {
                const auto it = error.find(name);
                // Unlike the code, a message that is not a string is passed over and the next name
                // is tried.
                if (it == error.end() || !it->is_string()) continue;
                message = it->get<std::string>();
                break;
            }
        } else if (error.is_string()) {
            message = error.get<std::string>();
        } else if (!error.is_null()) {
            code = error.dump();
        }
        // addFerryd compares the start of this text with "error 401" to choose its hint, so the
        // form "error CODE" must not change without that test.
        std::string text = code.empty() ? "error" : "error " + tallyra::loggable(code);
        if (!message.empty()) text += ": " + tallyra::loggable(message);
        return fit(text, 80);
    }
    return fit(tallyra::loggable(answer), 80);
}

// ---- the report ---------------------------------------------------------------

struct Finding {
    std::string code;
    std::string text;
    std::vector<std::string> hints;
    // Most findings keep this default; addConfiguration raises it to kExitConfig through the
    // reference that Report::find returns.
    int status = kExitAttention;
};

// One line of the report: a fact that is fine, or a finding.
struct Line {
    std::string text;
    std::optional<Finding> finding;
    std::vector<std::string> details;  // under it, before the hints
};

// Carries the two forms of the report side by side: the JSON members, written directly by the add
// functions, and the lines for the text form. The findings exist only in the lines until run()
// copies them into the JSON.
struct Report {
    Value json;
    std::vector<Line> lines;
    // Read once, when the report is made, so that all ages in one report are measured from the
    // same moment.
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    bool underSystemd = false;

    void fine(std::string text) { lines.push_back({std::move(text), std::nullopt, {}}); }
    // Appends a finding and returns it so the caller can change its status. The reference points
    // into the lines vector, and the next fine() or find() may move its elements, so it must be
    // used at once and not kept.
    Finding& find(std::string code, std::string text, std::vector<std::string> hints,
                  std::vector<std::string> details = {}) {
        // The text is copied here and moved only on the next line; both the line and its finding
        // need it, the line for the text form and the finding for the JSON.
        Finding finding{std::move(code), text, std::move(hints)};
        lines.push_back({std::move(text), std::move(finding), std::move(details)});
        return *lines.back().finding;
    }
};

// Every member of the JSON report, each null until something is known.
Value skeleton() {
    Value json = Value::object();
    for (const char* name :
         {"schema", "status", "error", "configuration", "ferryd", "helper", "upload_query", "cups",
          "retry", "queues", "blocking", "set_aside", "findings", "attention"}) {
        // Setting each name to null first means that a part that is never reached, such as the
        // queues when the configuration is invalid, still shows up as a null member.
        json[name] = nullptr;
    }
    json["schema"] = kSchema;
    json["findings"] = Value::array();
    json["attention"] = Value::array();
    return json;
}

// How to start one of the programs: with systemd, its unit; without, the
// command of the README's "Without systemd".
std::string startHint(const Report& report, const std::string& unit, const std::string& program) {
    // The unit and the program are passed separately because they differ for the socket services:
    // the unit to start is the .socket, whereas the program is the plain executable in the libexec
    // directory.
    if (report.underSystemd) return "start it: sudo systemctl start " + unit;
    return "start it as root: " + std::string(kLibexecDirectory) + program +
           " & (README: \"Without systemd\")";
}

std::string logHint(const Report& report, const std::string& unit) {
    if (report.underSystemd) return "journalctl -u " + unit + " for its log";
    return "its log: /var/log/tallyra.log (README: \"Without systemd\"), and the system log";
}

// ---- what is looked at ----------------------------------------------------------

// The process `pid` runs the program `name` (its command name).
bool runs(pid_t pid, const std::string& name) {
    // Signal 0 delivers nothing and only tests that the process exists. EPERM counts as existing,
    // since an administrator who is not root may not signal a process of another user. Zero and
    // negative numbers are turned away first, because kill() takes them as process groups.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    // The name guards against a process number that was given to another program after ferryd
    // ended. The kernel keeps at most 15 characters in comm, so a longer name passed here would
    // not match.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    return std::getline(comm, command) && command == name;
}

// True when some process listens on the UNIX stream socket bound at `path`,
// as the kernel's socket table says; nothing connects to it.
bool listenedOn(const std::string& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode;
        // The seven columns before the path are read only to get past them, apart from the flags.
        // A line that does not have them all is skipped.
        if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode)) {
            continue;
        }
        std::string bound;
        // The rest of the line is taken as a whole, not as another word, so that a path with a
        // space in it stays complete. A socket without a name leaves this empty and matches no
        // path.
        std::getline(fields, bound);
        if (!bound.empty() && bound.front() == ' ') bound.erase(0, 1);
        // 00010000: the socket accepts connections (it listens).
        if (bound == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return true;
    }
    return false;
}

// The spool's path in a text made relative to the spool.
std::string relativeToSpool(std::string text, const std::string& spool) {
    // Needed for the loop to end: an empty string is found at any position and erasing it changes
    // nothing, so the search would go on for ever.
    if (spool.empty()) return text;
    // With the spool "/s/", the text "cannot read /s/a.json" becomes "cannot read a.json". The
    // search goes on at the place of the erased piece, where the text after it now begins.
    for (std::size_t at = text.find(spool); at != std::string::npos; at = text.find(spool, at)) {
        text.erase(at, spool.size());
    }
    return text;
}

// Follows symbolic links, and a path that cannot be looked at counts as no directory.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reports one of three states: valid, missing or invalid. The last two raise the finding's status
// to kExitConfig, which then becomes the exit status of the whole run.
void addConfiguration(Report& report, const std::optional<tallyra::Installation>& installation,
                      const std::string& error) {
    const std::string file = tallyra::constants::kConfigFile;
    report.json["configuration"] = {
        {"file", file}, {"valid", installation.has_value()}, {"error", nullptr}};
    if (installation) {
        report.fine("Configuration: valid (" + tallyra::loggable(file) + ")");
        return;
    }
    // The JSON keeps the error as it was given, with the file's name in front; only the text form
    // shortens it further down.
    report.json["configuration"]["error"] = error;
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link whose target is gone is reported as
    // invalid and not as missing; the hint to write a new file is kept for a name that really is
    // not there.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
        report
            .find("config-missing", "Configuration: " + tallyra::loggable(file) + " does not exist",
                  {"write it from " + std::string(kExampleConfiguration),
                   "as the README's \"Configure\" says (each key: tallyra.conf(5))"})
            .status = kExitConfig;
        return;
    }
    // "FILE:LINE: what" is said as "line LINE: what" under the file's name.
    std::string what = error;
    if (what.starts_with(file + ":")) what = "line " + what.substr(file.size() + 1);
    report
        .find("config-invalid", "Configuration: " + tallyra::loggable(file) + " is invalid",
              {"correct it: sudoedit " + shellWord(file) + " (each key: tallyra.conf(5))"},
              {tallyra::loggable(what)})
        .status = kExitConfig;
}

// Reads the state file first and then checks that the process named in it still lives, because the
// file alone may be left over from a ferryd that has ended. If either fails, one finding is made
// and the last pass is not reported at all. Otherwise the running pass and the last finished pass
// are reported separately.
void addFerryd(Report& report, const std::string& spool) {
    std::string error;
    const auto state = tallyra::readFerrydState(tallyra::constants::kStateFile, &error);
    Value daemon = {{"running", false},
                    {"pid", nullptr},
                    {"started_at", nullptr},
                    {"problem", nullptr},
                    {"pass_started_at", nullptr},
                    {"last_pass", nullptr},
                    {"state_file", tallyra::constants::kStateFile}};
    std::string problem;
    if (!state) {
        // The reader hands back only a text, so a missing file is recognised by its wording, in
        // either spelling. Any other error is shown as it is.
        problem = error.find("No such file") != std::string::npos ||
                          error.find("no such file") != std::string::npos
                      ? "no state file"
                      : "its state file: " + tallyra::loggable(error);
    } else if (!runs(state->pid, "ferryd")) {
        problem = "process " + std::to_string(state->pid) + " of its state file has ended";
    }
    if (!problem.empty()) {
        daemon["problem"] = problem;
        report.json["ferryd"] = daemon;
        report.find("ferryd-not-running", "ferryd: not running (" + problem + ")",
                    {startHint(report, "ferryd", "ferryd"), logHint(report, "ferryd")});
        return;
    }
    daemon["running"] = true;
    daemon["pid"] = state->pid;
    daemon["started_at"] = state->startedAt;
    report.fine("ferryd: running since " + whenText(state->startedAt, report.now) + ", pid " +
                std::to_string(state->pid));

    if (state->passStartedAt) {
        daemon["pass_started_at"] = *state->passStartedAt;
        const std::string since =
            "in progress since " + whenText(*state->passStartedAt, report.now);
        // The comparison is strict: a pass of exactly 30 s is still a fine line, one of 31 s is a
        // finding. The JSON has pass_started_at in both cases.
        if (report.now - *state->passStartedAt > kUploadTimeLimit) {
            report.find("pass-in-progress",
                        "Upload pass: " + since + ", longer than an upload may take (" +
                            std::to_string(kUploadTimeLimit) + " s)",
                        {"if the receipts waiting do not go down, the service does not answer: " +
                             logHint(report, "ferryd"),
                         report.underSystemd ? "sudo systemctl restart ferryd ends the pass; no "
                                               "receipt is lost (one goes only once accepted)"
                                             : "restarting ferryd ends the pass; no receipt is "
                                               "lost (one goes only once accepted)"});
        } else {
            report.fine("Upload pass: " + since);
        }
    }

    // No last pass is normal just after a start, so it is a fine line. The JSON must be stored
    // before this return, or the members gathered so far would be lost.
    if (!state->lastPass) {
        report.fine("Last upload pass: none since ferryd started");
        report.json["ferryd"] = daemon;
        return;
    }
    const tallyra::PassRecord& pass = *state->lastPass;
    const auto orNull = [](const std::string& text) {
        return text.empty() ? Value(nullptr) : Value(text);
    };
    // The members error and failure are null after a good pass, and failure is also null when a
    // failed pass was given no kind. An empty file or queue becomes null too, so a reader of the
    // JSON need not treat "" as a special case.
    daemon["last_pass"] = {
        {"ended_at", pass.endedAt},
        {"uploaded", pass.uploaded},
        {"waiting", pass.waiting},
        {"outcome", pass.ok ? "uploaded" : "failed"},
        {"error", pass.ok ? Value(nullptr) : Value(relativeToSpool(pass.error, spool))},
        {"failure", pass.ok ? Value(nullptr) : orNull(pass.failure)},
        {"file", orNull(pass.file)},
        {"queue", orNull(pass.queue)}};
    report.json["ferryd"] = daemon;
    const std::string when = whenText(pass.endedAt, report.now);
    const std::string counts =
        std::to_string(pass.uploaded) + " uploaded, " + std::to_string(pass.waiting) + " waiting";
    if (pass.ok) {
        report.fine("Last upload pass: " + when + ", " + counts);
        return;
    }
    // The queue on the finding's line, the receipt's file under it: a file
    // name is long.
    const std::string ofQueue = pass.queue.empty()
                                    ? std::string(" a receipt")
                                    : " a receipt of " + tallyra::loggable(pass.queue);
    std::vector<std::string> details;
    if (!pass.file.empty()) details.push_back("the receipt: " + tallyra::loggable(pass.file));
    // The cause is the narrower text and is preferred; the full error stands in when the pass
    // recorded no cause. The spool's path is taken out to leave room for the part that matters.
    const std::string cause = relativeToSpool(pass.cause.empty() ? pass.error : pass.cause, spool);
    const std::string retry = "the retry sends the receipts again; or now: tallyra-notify-post " +
                              std::string(tallyra::constants::kNotificationName);
    const std::string queue =
        pass.queue.empty() ? std::string("the queue") : tallyra::loggable(pass.queue);
    // The kind of failure decides who has to act: the network, the service's sign-in, or the
    // receipt itself. Any kind not named here ends in the general branch, which points to the log.
    if (pass.failure == "service-unreachable") {
        details.push_back("the error: " + fit(tallyra::loggable(cause), 160));
        report.find("service-unreachable",
                    "Last upload pass " + when + ": no answer from the service for" + ofQueue,
                    {"check the network, and device_api_origin in " +
                         std::string(tallyra::constants::kConfigFile),
                     retry},
                    std::move(details));
    } else if (pass.failure == "service-refused") {
        // The answer is passed on unshortened and not yet through loggable, because shortAnswer
        // has to parse it as JSON first; it does both itself before it returns.
        const std::string answer = shortAnswer(pass.cause.empty() ? pass.error : pass.cause);
        details.push_back("its answer: " + answer);
        // 401: the service no longer knows the device's session or key.
        const bool signIn = answer.starts_with("error 401");
        report.find("service-refused",
                    "Last upload pass " + when + ": the service refused" + ofQueue,
                    {signIn ? "sign in again for " + queue +
                                  " in Corvel Cloud Services (its device session has ended)"
                            : "the service could not take it; if that goes on, sign in again for " +
                                  queue + " in Corvel Cloud Services",
                     retry},
                    std::move(details));
    } else if (pass.failure == "receipt") {
        // The receipt that stops the pass is a finding of its own (below).
        report.fine("Last upload pass: " + when + ", " + counts + "; it stopped at" + ofQueue);
    } else {
        // Unlike the named kinds, this detail has no label, since nothing is known about what the
        // text describes.
        details.push_back(fit(tallyra::loggable(cause), 160));
        report.find("pass-failed", "Last upload pass " + when + " failed",
                    {logHint(report, "ferryd"), retry}, std::move(details));
    }
}

// Both sockets are checked by the same loop over a small table, so another service needs only
// another row. The key is the name of the JSON member and must also stand in skeleton() to be
// present in a report that ends early.
void addSockets(Report& report) {
    const struct {
        const char* key;
        const char* code;
        const char* title;
        const char* socket;
        const char* unit;
        const char* program;
    } services[] = {
        {"helper", "helper-not-listening", "File-writing helper", tallyra::constants::kHelperSocket,
         "tallyra-write-file-helper.socket", "tallyra-write-file-helper"},
        {"upload_query", "upload-query-not-listening", "Upload-setting service",
         tallyra::constants::kQuerySocket, "tallyra-upload-query.socket", "tallyra-upload-query"},
    };
    for (const auto& service : services) {
        // A socket file that exists proves nothing, since it stays behind when its owner ends;
        // only the kernel's table tells whether a listener is there.
        const bool listening = listenedOn(service.socket);
        report.json[service.key] = {{"socket", service.socket}, {"listening", listening}};
        if (listening) {
            report.fine(std::string(service.title) + ": listening");
            continue;
        }
        report.find(service.code, std::string(service.title) + ": nobody listens on its socket",
                    {startHint(report, service.unit, service.program)},
                    {tallyra::loggable(service.socket)});
    }
}

// Asks the scheduler for its queues once and returns the listing, even after a failure, so that
// addQueues can tell a queue unknown to CUPS from a scheduler that does not answer.
tallyra::producer::QueueListing addCups(Report& report) {
    tallyra::producer::QueueListing listing = QueueProducer::queueStates();
    const bool answers = listing.outcome == QueueOutcome::kDone;
    report.json["cups"] = {{"answers", answers},
                           {"queues", answers ? Value(listing.queues.size()) : Value(nullptr)},
                           {"error", answers ? Value(nullptr) : Value(listing.error)}};
    if (answers) {
        report.fine("CUPS: answers, " + std::to_string(listing.queues.size()) + " queue(s)");
        return listing;
    }
    report.find(
        "cups-not-answering", "CUPS: the scheduler does not answer",
        {report.underSystemd ? "start it: sudo systemctl start cups" : "start it as root: cupsd",
         "lpstat -r says whether it runs; until it does, nothing prints"},
        {tallyra::loggable(listing.error)});
    return listing;
}

// A line of a crontab that posts the upload notification.
bool postsTheNotification(const std::string& line) {
    const auto first = line.find_first_not_of(" \t");
    // Blank lines and comments are left out, so a cron line that was switched off with a leading #
    // does not count as a schedule, indented or not.
    if (first == std::string::npos || line[first] == '#') return false;
    // Both parts must be on the line: the same command with another notification's name would not
    // start an upload pass.
    return line.find("tallyra-notify-post") != std::string::npos &&
           line.find(tallyra::constants::kNotificationName) != std::string::npos;
}

// The file, of those cron reads, that has such a line; empty when none has.
std::string cronFileWithRetry() {
    const std::string root = tallyra::constants::kRoot;
    std::vector<std::string> files = {root + "/etc/crontab"};
    for (const char* directory : {"/etc/cron.d/", "/var/spool/cron/crontabs/"}) {
        DIR* listing = ::opendir((root + directory).c_str());
        // A directory that is missing or may not be listed is passed over, and the search goes on
        // with the files found elsewhere.
        if (!listing) continue;
        while (const dirent* entry = ::readdir(listing)) {
            // Leaves out "." and ".." along with hidden files.
            if (entry->d_name[0] == '.') continue;
            files.push_back(root + directory + entry->d_name);
        }
        ::closedir(listing);
    }
    // readdir gives names in no fixed order, so they are sorted to make the answer the same on
    // each run. The sort begins after the first element, which keeps /etc/crontab in front; the
    // vector has at least that one, so begin() + 1 is valid.
    std::sort(files.begin() + 1, files.end());
    for (const std::string& file : files) {
        const auto text = tallyra::readRegularFile(file, 256 * 1024, nullptr);
        if (!text) continue;
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            // The first match ends the search. The root prefix is cut off again, so the path is
            // reported as it is seen from inside that root.
            if (postsTheNotification(line)) return file.substr(root.size());
        }
    }
    return {};
}

void addRetry(Report& report) {
    const std::string root = tallyra::constants::kRoot;
    const std::string timer = "tallyra-upload-retry.timer";
    struct stat st {};
    // An enabled timer has a link in timers.target.wants. stat follows it, so a link whose unit
    // file is gone does not count. Without systemd the link is not even looked for, since nothing
    // would act on it.
    const bool timerEnabled =
        report.underSystemd &&
        ::stat((root + "/etc/systemd/system/timers.target.wants/" + timer).c_str(), &st) == 0;
    if (timerEnabled) {
        report.json["retry"] = {{"scheduled", true}, {"by", "timer"}, {"where", timer}};
        report.fine("Retry: " + timer + " is enabled (a pass every 5 min)");
        return;
    }
    // The cron files are read only when the timer is not enabled; with both present, the JSON
    // names the timer alone.
    const std::string cron = cronFileWithRetry();
    if (!cron.empty()) {
        report.json["retry"] = {{"scheduled", true}, {"by", "cron"}, {"where", cron}};
        report.fine("Retry: a cron line in " + tallyra::loggable(cron));
        return;
    }
    report.json["retry"] = {{"scheduled", false}, {"by", nullptr}, {"where", nullptr}};
    report.find("retry-not-scheduled",
                "Retry: not scheduled; a receipt that waited for the service goes only with the "
                "next print",
                {report.underSystemd ? "sudo systemctl enable --now " + timer
                                     : "add the README's cron line (\"Without systemd\") to "
                                       "/etc/cron.d/tallyra"});
}

// The oldest time has a meaning only when count is above zero; its starting value 0 is no real
// time.
struct Waiting {
    std::size_t count = 0;
    std::int64_t oldest = 0;  // modification time of the oldest, seconds since the epoch
};

// When listed is false, problem says why and byQueue is empty, which must not be read as "nothing
// waits". Users therefore test listed before they state a number.
struct Spool {
    bool listed = false;
    std::string problem;
    std::map<std::string, Waiting> byQueue;  // "" for receipts that name no queue
};

// The receipts waiting, by the queue each names (read as ferryd reads it in
// full); the listing keeps ferryd's rules: "*.json", no directories and no
// symbolic links.
Spool lookAtSpool(const std::string& directory) {
    Spool spool;
    DIR* listing = ::opendir(directory.c_str());
    // The message is made before anything else is called, as errno holds the reason only until the
    // next call that changes it.
    if (!listing) {
        spool.problem = "cannot list " + tallyra::loggable(directory) + ": " + std::strerror(errno);
        return spool;
    }
    spool.listed = true;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        if (!std::string_view(name).ends_with(".json")) continue;
        // The two are simply joined, so the directory must end in a slash; run() sees to that.
        const std::string path = directory + name;
        struct stat st {};
        // A receipt may be uploaded and removed between the listing and this call; lstat then
        // fails and the file is not counted.
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) continue;
        std::string queue;
        std::string why;
        const auto bytes =
            tallyra::readRegularFile(path, tallyra::ferryd::TallyraManager::kMaxReceiptBytes, &why);
        // A receipt that is too large, unreadable or not in the expected form keeps the empty
        // queue name and is counted all the same, so it does show up in the report.
        if (bytes) {
            const auto receipt = tallyra::ferryd::TallyraManager::receiptWithBytes(*bytes);
            if (receipt && receipt->value().is_object() && !receipt->value().empty()) {
                // The queue's name is the key of the receipt's first member, not a value inside
                // it. The test for an empty object above is needed because begin() would otherwise
                // have no key to give.
                queue = receipt->value().begin().key();
            }
        }
        Waiting& waiting = spool.byQueue[queue];
        const std::int64_t modified = st.st_mtim.tv_sec;
        // The test for the first receipt is needed because oldest starts at 0, and no usual time
        // is below that. With times 500, 300 and 400 it becomes 500, then 300, and stays 300.
        if (waiting.count == 0 || modified < waiting.oldest) waiting.oldest = modified;
        ++waiting.count;
    }
    ::closedir(listing);
    return spool;
}

// Gives the words for a person and for the JSON member "producer"; the fixed codes for programs
// are chosen separately in addQueues. The text unknown is used only when CUPS gave no state for
// the queue.
std::string captureText(const std::optional<QueueState>& state, const std::string& unknown) {
    if (!state) return "unknown (" + unknown + ")";
    // A raw queue renders nothing: its jobs are captured through the receipt
    // backend or not at all.
    if (state->rawQueue && state->raw == Capture::kOn) {
        return "on (raw jobs, through the receipt backend)";
    }
    // A raw queue whose backend capture is not on arrives here too and is described by its
    // producer state.
    switch (state->producer) {
        case QueueState::kOn:
            return "on";
        case QueueState::kOff:
            return "off";
        case QueueState::kCannotCapture:
            return "cannot capture: " + state->reason;
        default:
            return "unknown (" + state->reason + ")";
    }
}

// A member of a record as text; nothing when it is absent or no string.
std::optional<std::string> memberText(const Value& record, const char* name) {
    const auto it = record.find(name);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string receiptsText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " receipt" : " receipts");
}

// Joins three sources by queue name: account records, waiting receipts and the CUPS states. It
// works on when one of them cannot be read, and leaves that part null or unknown. A queue gets one
// line, a finding or a fine one; the blocking receipt, if no queue's line has named it, and the
// receipts set aside follow after the loop. The directory must end in a slash.
void addQueues(Report& report, const tallyra::Installation& installation,
               const tallyra::producer::QueueListing& listing, const std::string& directory) {
    const auto records = tallyra::readAccountRecords(
        installation.paths.accountFile,
        tallyra::CipherManager(installation.config.cipherKey, installation.config.cipherIv));
    // There is no return here: the receipts in the spool can still be counted without the account
    // file. Later tests of records.dictionary keep an unreadable file from looking like an empty
    // one.
    if (!records.dictionary) {
        report.find("account-unreadable", "Account file: " + records.problem,
                    {"the cipher key and IV in " + std::string(tallyra::constants::kConfigFile) +
                     " must be those it was saved with"});
    }
    const Spool spool = lookAtSpool(directory);
    if (!spool.listed) {
        report.find(
            "spool-unreadable", "Receipt spool: " + spool.problem,
            {"it is made at installation (root:" + std::string(tallyra::constants::kSpoolerUser) +
             " 1770); reinstalling the package makes it again"});
    }

    // Stays empty when CUPS did not answer; each queue then has no state, and none is reported as
    // having its capture off.
    std::map<std::string, QueueState> producers;
    if (listing.outcome == QueueOutcome::kDone) {
        for (const QueueState& state : listing.queues) producers[state.name] = state;
    }
    // Only the keys matter. The map merges the names from both sources without duplicates and in
    // sorted order. A CUPS queue with neither a record nor a waiting receipt is left out, as it
    // has nothing to do with uploads.
    std::map<std::string, bool> queues;  // every queue to show
    if (records.dictionary) {
        for (const auto& [name, record] : records.dictionary->items()) queues[name] = true;
    }
    for (const auto& [name, waiting] : spool.byQueue) {
        // Receipts without a readable queue name are kept out of the list of queues and get a line
        // of their own after the loop.
        if (!name.empty()) queues[name] = true;
    }

    // What the next pass would stop at, by the pass's own code; only where
    // this process sees what ferryd sees, and only when a receipt waits.
    std::optional<tallyra::ferryd::TallyraManager::Blocker> blocker;
    if (records.dictionary && spool.listed && !spool.byQueue.empty()) {
        blocker = tallyra::ferryd::TallyraManager(installation).blockingReceipt();
    }
    report.json["blocking"] = nullptr;
    if (blocker) {
        report.json["blocking"] = {
            {"file", blocker->file},
            {"queue", blocker->queue.empty() ? Value(nullptr) : Value(blocker->queue)},
            {"reason", relativeToSpool(blocker->reason, directory)}};
    }
    // Set when a queue's own line already names the blocking receipt, so that the same receipt is
    // not reported a second time after the loop.
    bool blockerShown = false;

    Value list = Value::array();
    for (const auto& [name, unused] : queues) {
        const std::string shown = tallyra::loggable(name);
        const std::string word = shellWord(shown);
        // Starts with all values null and fills in what is known, so each queue has the same
        // members in the JSON.
        Value entry = {{"queue", name},      {"record", nullptr},  {"producer", nullptr},
                       {"capture", nullptr}, {"waiting", nullptr}, {"oldest_age_seconds", nullptr}};
        const Value* record = nullptr;
        if (records.dictionary) {
            const auto it = records.dictionary->find(name);
            // An entry that is not an object is treated as no record at all, since the lookups
            // below need an object.
            if (it != records.dictionary->end() && it->is_object()) record = &*it;
        }
        bool uploads = false;
        std::string text = "Queue " + shown + ": ";
        std::string recordText;
        if (record) {
            // The test is for a number: 1 and 1.0 are on, whereas true, "1", 2 and a missing
            // member are all off.
            const auto upload = record->find("upload");
            // As the window and ferryd read it: the number 1 is on.
            uploads =
                upload != record->end() && upload->is_number() && upload->get<double>() == 1.0;
            const auto retailer = memberText(*record, "retailer_name");
            const auto device = memberText(*record, "device_name");
            entry["record"] = {{"retailer", retailer ? Value(*retailer) : Value(nullptr)},
                               {"device", device ? Value(*device) : Value(nullptr)},
                               {"upload", uploads}};
            recordText = "retailer " + tallyra::loggable(retailer.value_or("-")) + ", device " +
                         tallyra::loggable(device.value_or("-"));
            text += std::string("upload ") + (uploads ? "on" : "off");
        } else {
            text += "no printer record";
        }
        const auto producer = producers.find(name);
        const std::optional<QueueState> state = producer == producers.end()
                                                    ? std::nullopt
                                                    : std::optional<QueueState>(producer->second);
        const std::string unknown = listing.outcome == QueueOutcome::kDone
                                        ? "the CUPS scheduler has no such queue"
                                        : "the CUPS scheduler does not answer";
        const std::string capture = captureText(state, unknown);
        entry["producer"] = capture;
        // For such a queue the producer state is not the deciding one, so this is tested before
        // it, both for the code below and in the two capture findings.
        const bool rawThroughBackend = state && state->rawQueue && state->raw == Capture::kOn;
        const char* captureCode = !state                                          ? "unknown"
                                  : rawThroughBackend                             ? "on"
                                  : state->producer == QueueState::kOn            ? "on"
                                  : state->producer == QueueState::kOff           ? "off"
                                  : state->producer == QueueState::kCannotCapture ? "cannot-capture"
                                                                                  : "unknown";
        entry["capture"] = captureCode;
        text += "; capture " + fit(capture, 60);

        const auto waiting = spool.byQueue.find(name);
        std::size_t count = 0;
        if (spool.listed) {
            // A listed spool without receipts for this queue gives 0; the null from above remains
            // only when the spool could not be listed. The oldest age stays null when nothing
            // waits.
            entry["waiting"] = 0;
            if (waiting != spool.byQueue.end()) {
                count = waiting->second.count;
                entry["waiting"] = count;
                entry["oldest_age_seconds"] = report.now - waiting->second.oldest;
            }
            text += "; " + std::to_string(count) + " waiting";
            if (count > 0) text += ", the oldest " + ageText(report.now - waiting->second.oldest);
        }
        // Has to come before the findings below, because each of them leaves the loop's turn with
        // continue and the queue would then be missing from the JSON. The entry is moved and must
        // not be used afterwards.
        list.push_back(std::move(entry));

        // A blocker without a file stops the pass before any receipt, so it belongs to no queue
        // and is left for the block after the loop.
        const bool blocksHere = blocker && !blocker->file.empty() && blocker->queue == name;
        // Asks for a readable account file as well; otherwise each queue with receipts would be
        // called unregistered merely because the records could not be read.
        if (!record && count > 0 && records.dictionary) {
            std::string line =
                "Queue " + shown + ": " + receiptsText(count) + " waiting, but no printer record";
            if (blocksHere) {
                line += "; " + tallyra::loggable(blocker->file) + " blocks the pass";
                blockerShown = true;
            }
            report.find("no-record", line,
                        {"register " + shown + " in Corvel Cloud Services",
                         "or, if it no longer uploads, move its receipts into " +
                             tallyra::loggable(directory) + tallyra::kSetAsideDirectoryName + "/"});
            continue;
        }
        // Capture matters only where upload is on, and only when CUPS gave a state: an unknown
        // state is no finding here, since addCups has already reported a scheduler that does not
        // answer.
        if (uploads && state && !rawThroughBackend && state->producer == QueueState::kOff) {
            report.find("capture-off",
                        "Queue " + shown + ": upload on, but its receipt capture is off",
                        {"switch it on: sudo tallyra-queue enable " + word});
            continue;
        }
        if (uploads && state && !rawThroughBackend &&
            state->producer == QueueState::kCannotCapture) {
            report.find("cannot-capture",
                        "Queue " + shown + ": upload on, but its jobs cannot be captured: " +
                            tallyra::loggable(state->reason),
                        {"tallyra-queue status " + word + " says what it captures; see " +
                         "tallyra-queue(8)"});
            continue;
        }
        report.fine(text);
        // Attached to the line that fine() has just appended, so nothing may be added to the
        // report between the two.
        if (!recordText.empty()) report.lines.back().details.push_back(recordText);
    }
    // The list is null only when both sources failed. If one of them could be read, the list holds
    // what that one knows, and an empty list means that there are no queues to show.
    report.json["queues"] = records.dictionary || spool.listed ? list : Value(nullptr);
    if (const auto unnamed = spool.byQueue.find(""); unnamed != spool.byQueue.end()) {
        report.fine(receiptsText(unnamed->second.count) +
                    " waiting name no queue that can be read");
    }

    // Reached by a blocker whose queue has a record or names no queue, and by one without a file.
    // The first kind appears here even though its queue already has a line, because that line does
    // not mention it.
    if (blocker && !blockerShown) {
        const std::string reason = relativeToSpool(blocker->reason, directory);
        // Without a file there is nothing to move aside, so the hint leads to the log instead of a
        // command.
        if (blocker->file.empty()) {
            report.find("receipt-blocks", "Upload pass: stops before any receipt",
                        {logHint(report, "ferryd")}, {tallyra::loggable(reason)});
        } else {
            const std::string file = tallyra::loggable(blocker->file);
            report.find(
                "receipt-blocks", "Receipt " + file + " blocks the upload pass",
                {"every receipt after it waits; move it aside: sudo mv " +
                 shellWord(tallyra::loggable(directory) + file) + " " +
                 shellWord(tallyra::loggable(directory) + tallyra::kSetAsideDirectoryName + "/")},
                {tallyra::loggable(reason)});
        }
    }

    // The receipts of queues whose record was removed.
    const auto setAside = tallyra::setAsideReceipts(installation);
    const std::string asideDirectory =
        tallyra::loggable(directory) + tallyra::kSetAsideDirectoryName + "/";
    // No value means that the directory could not be listed, which is a finding; an empty list is
    // the normal state and gives no line, only an empty array in the JSON.
    if (!setAside) {
        report.json["set_aside"] = nullptr;
        report.find("set-aside-unreadable", "Set aside: " + asideDirectory + " cannot be listed",
                    {"run it as root: sudo tallyra-status"});
    } else {
        Value aside = Value::array();
        std::vector<std::string> details;
        std::map<std::string, std::size_t> byQueue;
        for (const auto& receipt : *setAside) {
            aside.push_back(
                {{"file", std::string(tallyra::kSetAsideDirectoryName) + "/" + receipt.fileName},
                 {"queue", receipt.printerID.empty() ? Value(nullptr) : Value(receipt.printerID)}});
            ++byQueue[receipt.printerID];
            details.push_back(std::string(tallyra::kSetAsideDirectoryName) + "/" +
                              tallyra::loggable(receipt.fileName) +
                              (receipt.printerID.empty()
                                   ? std::string(" (names no queue)")
                                   : " (queue " + tallyra::loggable(receipt.printerID) + ")"));
        }
        report.json["set_aside"] = aside;
        if (!setAside->empty()) {
            std::string queuesText;
            // The map sorts by name, and the empty name comes first: two receipts of A and one
            // without a queue give "no queue: 1, A: 2".
            for (const auto& [queue, n] : byQueue) {
                if (!queuesText.empty()) queuesText += ", ";
                queuesText += (queue.empty() ? std::string("no queue") : tallyra::loggable(queue)) +
                              ": " + std::to_string(n);
            }
            report.find("receipts-set-aside",
                        "Set aside: " + receiptsText(setAside->size()) +
                            " of queues whose record was removed (" + queuesText + ")",
                        {"give them back once their queue is registered again:",
                         "  sudo mv " + asideDirectory + "*.json " + tallyra::loggable(directory) +
                             " && tallyra-notify-post " + tallyra::constants::kNotificationName,
                         "or delete them: sudo rm " + asideDirectory + "*.json"},
                        std::move(details));
        }
    }

    // Only for an account file that was read and holds no records; one that could not be read has
    // its own finding above.
    if (records.dictionary && records.dictionary->empty()) {
        report.find("no-queue-registered", "No queue is registered yet",
                    {"register one in Corvel Cloud Services (the desktop menu, or run "
                     "CorvelCloudServices)"});
    }
}

// ---- output -----------------------------------------------------------------------

struct Style {
    bool colour = false;
    std::string mark(const Line& line) const {
        // Both marks take four columns on the screen, with or without colour, as the escape
        // sequences have no width. plainText relies on this when it cuts the line's text to
        // kColumns - 4.
        if (!line.finding) return colour ? "\033[32mok\033[0m  " : "ok  ";
        return colour ? "\033[1;31m!!\033[0m  " : "!!  ";
    }
};

// Writes the line, then its details, then its hints. A line's own text is cut to fit, while
// details and hints are wrapped, so long names and commands belong in those two.
std::string plainText(const Report& report, int status, const Style& style) {
    std::string out;
    std::size_t findings = 0;
    for (const Line& line : report.lines) {
        out += style.mark(line) + fit(line.text, kColumns - 4) + "\n";
        for (const std::string& detail : line.details) out += wrapped(detail, kColumns, "      ");
        if (!line.finding) continue;
        ++findings;
        for (const std::string& hint : line.finding->hints)
            out += wrapped(hint, kColumns, "      ");
    }
    out += "\n";
    // Each finding has a status above zero, so kExitOk here means the same as no findings.
    if (status == kExitOk) {
        out += "All is well.\n";
    } else if (findings == 1) {
        out += "Needs attention: 1 finding (marked !!).\n";
    } else {
        out += "Needs attention: " + std::to_string(findings) + " findings (marked !!).\n";
    }
    return out;
}

void writeOut(const std::string& out) { std::fwrite(out.data(), 1, out.size(), stdout); }

std::string jsonText(const Value& json) {
    // File names and service answers may hold bytes that are not valid UTF-8. With replace they
    // come out as the replacement character; the default handler would throw and the whole report
    // would be lost.
    return json.dump(2, ' ', false, Value::error_handler_t::replace) + "\n";
}

int run(int argc, char** argv) {
    // Answered before the permission check, so that a user outside the group can still read the
    // help and learn who may use the program.
    if (const auto answered = tallyra::cli::helpOrVersion(argc, argv, kProgram, helpText())) {
        return *answered;
    }
    bool asJson = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--json") {
            asJson = true;
            continue;
        }
        return tallyra::cli::unknownArgument(kProgram, argv[i], kExitUsage);
    }
    // Stands before anything is read. Without it, a user lacking the rights would get a report
    // made of read errors that look like faults of the installation.
    if (!tallyra::isPrinterAdministrator()) {
        const std::string why = std::string("only root and members of group ") +
                                tallyra::constants::kAdminGroup +
                                " may use this command (a user just added to the group logs in "
                                "again first)";
        std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
        // A monitoring check that asked for JSON still gets a complete object on standard output,
        // with its usual members, while the message for people goes to standard error in both
        // cases.
        if (asJson) {
            Value json = skeleton();
            json["status"] = kExitNotPermitted;
            json["error"] = why;
            json["findings"].push_back(
                {{"code", "not-permitted"},
                 {"text", why},
                 {"hints",
                  {"sudo tallyra-status --json", std::string("or join the group: sudo "
                                                             "usermod -a -G ") +
                                                     tallyra::constants::kAdminGroup + " USER"}}});
            json["attention"].push_back(why);
            writeOut(jsonText(json));
        }
        return kExitNotPermitted;
    }

    Report report;
    report.json = skeleton();
    report.underSystemd =
        isDirectory(std::string(tallyra::constants::kRoot) + "/run/systemd/system");
    std::string error;
    const auto installation = tallyra::Installation::installed(&error);
    // An invalid configuration gives no paths, so the built-in spool directory is used; addFerryd
    // still needs one to shorten the errors it shows.
    std::string directory =
        installation ? installation->paths.spoolDirectory : tallyra::constants::kSpoolDirectory;
    // The other functions join this with file names directly, and relativeToSpool removes it as a
    // prefix, slash included. The test for an empty string comes first because back() may not be
    // called on one.
    if (directory.empty() || directory.back() != '/') directory += '/';

    addConfiguration(report, installation, error);
    addFerryd(report, directory);
    addSockets(report);
    // Kept for addQueues, so that the scheduler is asked once and the CUPS line and the queue
    // lines agree.
    const auto listing = addCups(report);
    addRetry(report);
    if (installation) {
        addQueues(report, *installation, listing, directory);
    } else {
        // Without a configuration the account file cannot be read; where it
        // does not exist, nothing is registered either way.
        if (::access(tallyra::constants::kAccountFile, F_OK) != 0 && errno == ENOENT) {
            report.find("no-queue-registered", "No queue is registered yet",
                        {"register one in Corvel Cloud Services once the configuration is "
                         "written"});
        }
    }

    int status = kExitOk;
    for (const Line& line : report.lines) {
        if (!line.finding) continue;
        // For findings with 1, 78 and 1 the status goes 1, 78, 78.
        status = std::max(status, line.finding->status);
        report.json["findings"].push_back({{"code", line.finding->code},
                                           {"text", line.finding->text},
                                           {"hints", line.finding->hints}});
        report.json["attention"].push_back(line.finding->text);
    }
    report.json["status"] = status;
    if (asJson) {
        writeOut(jsonText(report.json));
    } else {
        // A NO_COLOR that is set but empty does not count, so colour is used only on a terminal
        // and only when the variable is unset or empty. Output to a pipe or a file stays free of
        // escape sequences.
        const char* noColour = std::getenv("NO_COLOR");
        Style style;
        style.colour = ::isatty(STDOUT_FILENO) == 1 && !(noColour && *noColour);
        writeOut(plainText(report, status, style));
    }
    // The same number as the JSON member "status", so a check may use either one.
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // No exception is meant to come this far (allocation aside); should one,
    // it is a failure of its own, not a report.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        // Differs from all values of ExitStatus, so a check can tell that the program itself
        // failed and that there is no report to read.
        return 70;  // EX_SOFTWARE
    }
}
