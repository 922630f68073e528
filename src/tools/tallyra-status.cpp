// tallyra-status: tells an administrator, or a monitoring check, whether
// uploads work: the configuration, whether ferryd runs and how its last pass
// ended (its state file), whether the file-writing helper's and the
// upload-setting service's sockets are listened on, each queue's printer
// record, receipt producer and waiting receipts, and the receipt that blocks
// the next pass, found by ferryd's own rules (TallyraManager). It changes
// nothing and sends nothing: it never connects to a socket, since a connect
// to the helper would start a save.
//
// For root and members of the printer administrator group, who may read the
// account file.
#include <InstallationConstants.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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
#include "TallyraManager.h"

namespace {

using tallyra::producer::QueueOutcome;
using tallyra::producer::QueueProducer;
using tallyra::producer::QueueState;

constexpr const char kProgram[] = "tallyra-status";

// The exit statuses of sysexits.h where one fits, so a check can tell them apart.
enum ExitStatus : int {
    kExitOk = 0,
    kExitAttention = 1,
    kExitUsage = tallyra::cli::kExitUsage,
    kExitNotPermitted = 77,
    kExitConfig = 78,
};

std::string helpText() {
    std::string text =
        "Usage: tallyra-status [--json]\n"
        "       tallyra-status --help | --version\n"
        "\n"
        "Shows whether receipt uploads work: the configuration, whether ferryd runs\n"
        "and how its last upload pass ended, whether the sockets of the file-writing\n"
        "helper and of the upload-setting service are listened on, each queue with a\n"
        "printer record or receipts waiting (record, receipt producer, receipts\n"
        "waiting and the age of the oldest), and the receipt that blocks the next\n"
        "pass, by file and reason. It changes nothing.\n"
        "\n"
        "  --json   the same as one JSON object, for monitoring\n"
        "\n"
        "Only root and members of group ";
    text += tallyra::constants::kAdminGroup;
    text +=
        " may use it.\n"
        "\n"
        "Exit status:\n"
        "  0   all is well\n"
        "  1   something needs attention (shown under \"Needs attention\")\n"
        "  64  usage error\n"
        "  77  not permitted: neither root nor a member of group ";
    text += tallyra::constants::kAdminGroup;
    text +=
        "\n"
        "  78  the configuration file is missing or invalid\n";
    return text;
}

// ---- what is looked at ----------------------------------------------------------

struct Daemon {
    bool running = false;
    std::optional<tallyra::FerrydState> state;
    std::string problem;  // why it is not running
};

// The process `pid` runs the program `name` (its command name).
bool runs(pid_t pid, const std::string& name) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    return std::getline(comm, command) && command == name;
}

Daemon lookAtFerryd() {
    Daemon daemon;
    std::string error;
    daemon.state = tallyra::readFerrydState(tallyra::constants::kStateFile, &error);
    if (!daemon.state) {
        daemon.problem = "not running (its state file " +
                         tallyra::loggable(tallyra::constants::kStateFile) + ": " + error + ")";
    } else if (!runs(daemon.state->pid, "ferryd")) {
        daemon.problem = "not running (process " + std::to_string(daemon.state->pid) +
                         " of its state file has ended)";
    } else {
        daemon.running = true;
    }
    return daemon;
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
        if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode)) {
            continue;
        }
        std::string bound;
        std::getline(fields, bound);
        if (!bound.empty() && bound.front() == ' ') bound.erase(0, 1);
        // 00010000: the socket accepts connections (it listens).
        if (bound == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) return true;
    }
    return false;
}

using Records = tallyra::AccountRecords;

Records readRecords(const tallyra::Installation& installation) {
    return tallyra::readAccountRecords(
        installation.paths.accountFile,
        tallyra::CipherManager(installation.config.cipherKey, installation.config.cipherIv));
}

struct Waiting {
    std::size_t count = 0;
    std::int64_t oldest = 0;  // modification time of the oldest, seconds since the epoch
};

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
    if (!listing) {
        spool.problem = "cannot list " + tallyra::loggable(directory) + ": " + std::strerror(errno);
        return spool;
    }
    spool.listed = true;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        if (!std::string_view(name).ends_with(".json")) continue;
        const std::string path = directory + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) continue;
        std::string queue;
        std::string why;
        const auto bytes =
            tallyra::readRegularFile(path, tallyra::ferryd::TallyraManager::kMaxReceiptBytes, &why);
        if (bytes) {
            const auto receipt = tallyra::ferryd::TallyraManager::receiptWithBytes(*bytes);
            if (receipt && receipt->value().is_object() && !receipt->value().empty()) {
                queue = receipt->value().begin().key();
            }
        }
        Waiting& waiting = spool.byQueue[queue];
        const std::int64_t modified = st.st_mtim.tv_sec;
        if (waiting.count == 0 || modified < waiting.oldest) waiting.oldest = modified;
        ++waiting.count;
    }
    ::closedir(listing);
    return spool;
}

std::string ageText(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 120) return std::to_string(seconds) + " s";
    constexpr std::int64_t kHour = 3600;
    constexpr std::int64_t kDay = 24 * kHour;
    if (seconds < 2 * kHour) return std::to_string(seconds / 60) + " min";
    if (seconds < 2 * kDay) return std::to_string(seconds / kHour) + " h";
    return std::to_string(seconds / 86400) + " days";
}

std::string timeText(std::int64_t at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm local{};
    char text[32] = {0};
    if (!::localtime_r(&t, &local) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return "?";
    }
    return text;
}

std::string producerText(const std::optional<QueueState>& state, const std::string& unknown) {
    if (!state) return "unknown (" + unknown + ")";
    // A raw queue renders nothing: its jobs are captured through the receipt
    // backend or not at all.
    if (state->rawQueue && state->raw == tallyra::producer::Capture::kOn) {
        return "on (raw jobs, through the receipt backend)";
    }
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

std::string memberText(const tallyra::json::Value& record, const char* name) {
    const auto it = record.find(name);
    if (it == record.end() || !it->is_string()) return "-";
    return tallyra::loggable(it->get<std::string>());
}

// ---- the report ---------------------------------------------------------------

struct Report {
    tallyra::json::Value json = tallyra::json::Value::object();
    std::vector<std::string> lines;      // the plain table
    std::vector<std::string> attention;  // what needs it
};

void addDaemons(Report& report) {
    const Daemon ferryd = lookAtFerryd();
    tallyra::json::Value daemon{{"running", ferryd.running}};
    if (ferryd.running) {
        report.lines.push_back("ferryd: running (pid " + std::to_string(ferryd.state->pid) +
                               ", started " + timeText(ferryd.state->startedAt) + ")");
        daemon["pid"] = ferryd.state->pid;
    } else {
        report.lines.push_back("ferryd: " + ferryd.problem);
        report.attention.push_back("ferryd is " + ferryd.problem);
        daemon["problem"] = ferryd.problem;
    }
    if (ferryd.running && ferryd.state->lastPass) {
        const tallyra::PassRecord& pass = *ferryd.state->lastPass;
        std::string line = "  last pass " + timeText(pass.endedAt) + ": " +
                           std::to_string(pass.uploaded) + " uploaded, " +
                           std::to_string(pass.waiting) + " waiting, " +
                           (pass.ok ? std::string("no failure") : "failed: " + pass.error);
        report.lines.push_back(line);
        if (!pass.ok) report.attention.push_back("the last upload pass failed: " + pass.error);
        daemon["last_pass"] = {{"ended_at", pass.endedAt},
                               {"uploaded", pass.uploaded},
                               {"waiting", pass.waiting},
                               {"outcome", pass.ok ? "uploaded" : "failed"},
                               {"error", pass.error}};
    } else if (ferryd.running) {
        report.lines.push_back("  no upload pass since it started");
        daemon["last_pass"] = nullptr;
    }
    report.json["ferryd"] = daemon;

    const struct {
        const char* key;
        const char* title;
        const char* socket;
    } services[] = {
        {"helper", "file-writing helper", tallyra::constants::kHelperSocket},
        {"upload_query", "upload-setting service", tallyra::constants::kQuerySocket},
    };
    for (const auto& service : services) {
        const bool listening = listenedOn(service.socket);
        const std::string where = tallyra::loggable(service.socket);
        report.lines.push_back(std::string(service.title) + ": " +
                               (listening ? "listening on " : "not listening on ") + where);
        if (!listening) {
            report.attention.push_back(std::string("the ") + service.title +
                                       " does not listen on " + where);
        }
        report.json[service.key] = {{"socket", service.socket}, {"listening", listening}};
    }
}

void addQueues(Report& report, const tallyra::Installation& installation) {
    const Records records = readRecords(installation);
    if (!records.dictionary) report.attention.push_back(records.problem);
    std::string directory = installation.paths.spoolDirectory;
    if (directory.empty() || directory.back() != '/') directory += '/';
    const Spool spool = lookAtSpool(directory);
    if (!spool.listed) report.lines.push_back("Receipts waiting: unknown (" + spool.problem + ")");

    const tallyra::producer::QueueListing listing = QueueProducer::queueStates();
    std::map<std::string, QueueState> producers;
    if (listing.outcome == QueueOutcome::kDone) {
        for (const QueueState& state : listing.queues) producers[state.name] = state;
    }
    std::map<std::string, bool> queues;  // every queue to show
    if (records.dictionary) {
        for (const auto& [name, record] : records.dictionary->items()) queues[name] = true;
    }
    for (const auto& [name, waiting] : spool.byQueue) {
        if (!name.empty()) queues[name] = true;
    }

    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<std::vector<std::string>> rows = {
        {"QUEUE", "RETAILER", "DEVICE", "UPLOAD", "PRODUCER", "WAITING", "OLDEST"}};
    tallyra::json::Value list = tallyra::json::Value::array();
    for (const auto& [name, unused] : queues) {
        tallyra::json::Value entry{{"queue", name}};
        std::vector<std::string> row = {tallyra::loggable(name)};
        const tallyra::json::Value* record = nullptr;
        if (records.dictionary) {
            const auto it = records.dictionary->find(name);
            if (it != records.dictionary->end() && it->is_object()) record = &*it;
        }
        bool uploads = false;
        if (record) {
            const auto upload = record->find("upload");
            // As the window and ferryd read it: the number 1 is on.
            uploads =
                upload != record->end() && upload->is_number() && upload->get<double>() == 1.0;
            row.push_back(memberText(*record, "retailer_name"));
            row.push_back(memberText(*record, "device_name"));
            row.push_back(uploads ? "on" : "off");
            entry["record"] = {{"retailer", memberText(*record, "retailer_name")},
                               {"device", memberText(*record, "device_name")},
                               {"upload", uploads}};
        } else {
            row.insert(row.end(), {"-", "-", "-"});
            entry["record"] = nullptr;
        }
        const auto producer = producers.find(name);
        const std::optional<QueueState> state = producer == producers.end()
                                                    ? std::nullopt
                                                    : std::optional<QueueState>(producer->second);
        const std::string unknown = listing.outcome == QueueOutcome::kDone
                                        ? "the CUPS scheduler has no such queue"
                                        : listing.error;
        const std::string producerState = producerText(state, unknown);
        row.push_back(producerState);
        entry["producer"] = producerState;
        // A queue that uploads but whose jobs make no receipt.
        if (uploads && state &&
            (state->producer == QueueState::kOff ||
             state->producer == QueueState::kCannotCapture) &&
            !(state->rawQueue && state->raw == tallyra::producer::Capture::kOn)) {
            report.attention.push_back("queue " + tallyra::loggable(name) +
                                       " uploads, but its receipt producer is " + producerState);
        }
        const auto waiting = spool.byQueue.find(name);
        if (!spool.listed) {
            row.insert(row.end(), {"?", "?"});
            entry["waiting"] = nullptr;
        } else if (waiting == spool.byQueue.end()) {
            row.insert(row.end(), {"0", "-"});
            entry["waiting"] = 0;
            entry["oldest_age_seconds"] = nullptr;
        } else {
            row.push_back(std::to_string(waiting->second.count));
            row.push_back(ageText(now - waiting->second.oldest));
            entry["waiting"] = waiting->second.count;
            entry["oldest_age_seconds"] = now - waiting->second.oldest;
        }
        rows.push_back(std::move(row));
        list.push_back(std::move(entry));
    }
    report.json["queues"] = list;
    if (const auto unnamed = spool.byQueue.find(""); unnamed != spool.byQueue.end()) {
        report.lines.push_back(std::to_string(unnamed->second.count) +
                               " receipt file(s) name no queue that can be read");
    }
    if (rows.size() > 1) {
        std::vector<std::size_t> widths(rows.front().size(), 0);
        for (const auto& row : rows) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], row[i].size());
            }
        }
        report.lines.push_back("");
        for (const auto& row : rows) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
            report.lines.push_back(line);
        }
    } else {
        report.lines.push_back("No queue has a printer record or receipts waiting.");
    }

    // What the next pass would stop at, by the pass's own code; only where
    // this process sees what ferryd sees, and only when a receipt waits.
    report.json["blocking"] = nullptr;
    if (!records.dictionary || !spool.listed || spool.byQueue.empty()) return;
    const tallyra::ferryd::TallyraManager manager(installation);
    const auto blocker = manager.blockingReceipt();
    if (!blocker) return;
    std::string text = blocker->file.empty()
                           ? blocker->reason
                           : tallyra::loggable(blocker->file) + ": " + blocker->reason +
                                 "; every receipt after it waits";
    report.lines.push_back("");
    report.lines.push_back("Blocking the pass: " + text);
    report.attention.push_back("a receipt blocks the upload pass: " + text);
    report.json["blocking"] = {
        {"file", blocker->file}, {"queue", blocker->queue}, {"reason", blocker->reason}};
}

int run(int argc, char** argv) {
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
    if (!tallyra::isPrinterAdministrator()) {
        std::fprintf(stderr,
                     "%s: only root and members of group %s may use this command (a user "
                     "just added to the group logs in again first)\n",
                     kProgram, tallyra::constants::kAdminGroup);
        return kExitNotPermitted;
    }

    Report report;
    std::string error;
    const auto installation = tallyra::Installation::installed(&error);
    if (installation) {
        report.lines.push_back("Configuration: valid (" +
                               tallyra::loggable(tallyra::constants::kConfigFile) + ")");
        report.json["configuration"] = {{"file", tallyra::constants::kConfigFile}, {"valid", true}};
    } else {
        report.lines.push_back("Configuration: invalid: " + tallyra::loggable(error));
        report.attention.push_back("the configuration is invalid: " + tallyra::loggable(error));
        report.json["configuration"] = {
            {"file", tallyra::constants::kConfigFile}, {"valid", false}, {"error", error}};
    }
    addDaemons(report);
    // Without a configuration the account file cannot be read.
    if (installation) addQueues(report, *installation);

    const int status = !installation              ? kExitConfig
                       : report.attention.empty() ? kExitOk
                                                  : kExitAttention;
    report.json["attention"] = report.attention;
    report.json["status"] = status;
    std::string out;
    if (asJson) {
        out =
            report.json.dump(2, ' ', false, tallyra::json::Value::error_handler_t::replace) + "\n";
    } else {
        for (const auto& line : report.lines) out += line + "\n";
        out += "\n";
        if (report.attention.empty()) {
            out += "All is well.\n";
        } else {
            out += "Needs attention:\n";
            for (const auto& item : report.attention) out += "  - " + item + "\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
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
        return 70;  // EX_SOFTWARE
    }
}
