// tallyra-upload-query: the upload-setting service. The receipt filter runs
// as the spooler's user, next to the rasteriser that parses untrusted jobs,
// and must not read the account file or the configuration (the cipher key);
// yet it may spool a receipt only for a queue whose printer record has
// upload on. This root service answers that one question for it, on a
// root:<spooler's group> 0660 socket (see UploadQuery.h for the protocol).
//
// Each question reads the configuration afresh, and the account file
// whenever it has changed since the last reading (a file of up to 4 MiB
// takes a tenth of a second to decrypt and parse, and every job asks: many
// queues printing at once ask together), so a setting saved in the setup
// window counts from the next job on. Only root and the spooler user are
// answered; every other peer is logged (at most once a second) and hung up
// on. Connections are served side by side by one thread, each with its own
// deadline of a second, so a client that connects and stays silent holds up
// nobody but itself.
#include <InstallationConstants.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "AccountFile.h"
#include "CipherManager.h"
#include "CommandLine.h"
#include "Files.h"
#include "Installation.h"
#include "Loggable.h"
#include "ServiceLoop.h"
#include "ServiceSocket.h"
#include "UniqueFd.h"
#include "UploadQuery.h"

namespace {

constexpr const char kProgramName[] = "tallyra-upload-query";
// A question is one short line: a connection that has not brought it this
// long after it was accepted is dropped, so that its place is free again.
constexpr std::chrono::milliseconds kConnectionDeadline{1000};
// Connections held at once while their questions come in. Each job asks
// once, at its start, and sends its line as it connects; only silent
// clients stay for long, and a new connection takes the place of the
// oldest when all are taken.
constexpr std::size_t kMaxConnections = 128;
// Connections not accepted yet: the scheduler runs one job per queue at a
// time, and all its jobs at once may ask together (it keeps 500 jobs by
// default). The socket unit's Backlog= says the same.
constexpr int kQueryBacklog = 1024;
// The account file is at most what the file-writing helper accepts.
constexpr std::size_t kMaxAccountFileBytes = std::size_t{4} * 1024 * 1024;
// A file whose modification time is at least this old when it is read
// shows any later change in its identity: a change gets a later time. One
// changed more recently may change again within the same tick of the file
// system's clock (or second, on a file system that keeps whole seconds),
// leaving size and time as they were; its content is compared as well.
constexpr std::chrono::seconds kSettledAge{2};
// The name the messages give a process that holds the socket already.
constexpr const char kSocketHolder[] = "another upload-setting service";

using Clock = std::chrono::steady_clock;
using tallyra::UniqueFd;
using tallyra::UploadSetting;

using tallyra::serviceLog;

std::string errorText(int error) { return std::strerror(error); }

// ---- the answer ------------------------------------------------------------

using Value = tallyra::json::Value;

// "On" is what the setup window shows as on: the number 1 (it stores 1 and
// 0). The text "1", true or anything else is off, as in the window. (The
// objects are searched through get_ptr and the object's own find, whose
// results never throw where the JSON iterators would.)
bool isUploadOn(const Value::object_t& record) {
    const auto it = record.find("upload");
    if (it == record.end()) return false;
    const Value& upload = it->second;
    if (const auto* n = upload.get_ptr<const Value::number_integer_t*>()) return *n == 1;
    if (const auto* n = upload.get_ptr<const Value::number_unsigned_t*>()) return *n == 1;
    if (const auto* n = upload.get_ptr<const Value::number_float_t*>()) return *n == 1.0;
    return false;
}

struct Answer {
    std::optional<UploadSetting> setting;  // nothing: no clear answer, `reason` says why
    std::string reason;                    // completes "the upload-setting service ..."
};

// What tells one state of the account file from another without reading
// it: a file replaced (as the file-writing helper saves, by rename) is
// another inode; one rewritten in place has another size or modification
// time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

FileIdentity identityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// Whether `modified` lies kSettledAge or more before the present time.
bool isSettled(const struct timespec& modified) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - modified.tv_sec > kSettledAge.count() ||
           (now.tv_sec - modified.tv_sec == kSettledAge.count() && now.tv_nsec >= modified.tv_nsec);
}

// The account file as it was last read, kept while it and the cipher key
// and IV stay the same, so that the questions of many jobs cost one
// decryption and parse of the file between two of its changes.
class AccountReading {
  public:
    // What the account file says about `queue` now, under `config`'s key.
    // The reasons name the files and what is wrong with them, never the
    // cipher key or a value of a record.
    Answer settingOf(const std::string& queue, const tallyra::Configuration& config) {
        const std::string accountFile = tallyra::constants::kAccountFile;
        // Looked at before it is read: a change after this look shows at
        // the next question, never hidden behind an identity it came after.
        struct stat st {};
        const bool looked = ::stat(accountFile.c_str(), &st) == 0;
        // No account file yet: no queue has been registered.
        if (!looked && errno == ENOENT) return {UploadSetting::kNoRecord, {}};
        const std::optional<FileIdentity> identity =
            looked ? std::optional(identityOf(st)) : std::nullopt;

        const bool sameKey =
            kept_ && kept_->key == config.cipherKey && kept_->iv == config.cipherIv;
        if (!(sameKey && identity && kept_->identity == identity && kept_->settled)) {
            std::string why;
            auto content = tallyra::readRegularFile(accountFile, kMaxAccountFileBytes, &why);
            // Not kept: a file that cannot be read now may be readable at the
            // next question.
            if (!content) return {std::nullopt, cannotRead() + why};
            if (!(sameKey && kept_->content == content)) kept_ = read(*content, config);
            kept_->identity = identity;
            kept_->settled = identity && isSettled(identity->modified);
            // Compared only until the file has settled: then its identity tells.
            if (kept_->settled) {
                kept_->content.reset();
            } else {
                kept_->content = std::move(content);
            }
        }
        return kept_->settingOf(queue);
    }

  private:
    struct Reading {
        std::string key;  // the cipher key and IV it was read with
        std::string iv;
        std::optional<FileIdentity> identity;  // of the file, looked at before it was read
        bool settled = false;                  // the identity tells any later change
        std::optional<std::string> content;    // the file's bytes, until it has settled
        std::optional<std::string> problem;    // why it gives no answer
        // Upload on or off, by queue, for each record that is an object.
        std::unordered_map<std::string, bool> uploads;

        Answer settingOf(const std::string& queue) const {
            if (problem) return {std::nullopt, *problem};
            const auto found = uploads.find(queue);
            if (found == uploads.end()) return {UploadSetting::kNoRecord, {}};
            return {found->second ? UploadSetting::kUploads : UploadSetting::kDoesNotUpload, {}};
        }
    };

    static std::string cannotRead() {
        return std::string("cannot read the account file ") + tallyra::constants::kAccountFile +
               ": ";
    }

    static Reading read(const std::string& content, const tallyra::Configuration& config) {
        Reading reading;
        reading.key = config.cipherKey;
        reading.iv = config.cipherIv;
        const tallyra::CipherManager cipher(config.cipherKey, config.cipherIv);
        const auto read =
            tallyra::decodeAccountFile(tallyra::Bytes(content.begin(), content.end()), cipher);
        switch (read.outcome) {
            case tallyra::AccountFileRead::kUnreadable:
            case tallyra::AccountFileRead::kUndecryptable:
                reading.problem = cannotRead() +
                                  "it does not decrypt with the configured cipher key and IV "
                                  "(damaged, or written under another key)";
                return reading;
            case tallyra::AccountFileRead::kNotJson:
                reading.problem = cannotRead() + "its content is not JSON (" + read.error + ")";
                return reading;
            case tallyra::AccountFileRead::kNotObject:
                reading.problem = cannotRead() + read.error;
                return reading;
            case tallyra::AccountFileRead::kRead:
                break;
        }
        // Only an object is a printer record, as in the setup window. (kRead:
        // the top level is an object.)
        const auto* accounts = read.dictionary.get_ptr<const Value::object_t*>();
        if (!accounts) return reading;
        for (const auto& [queue, value] : *accounts) {
            if (const auto* record = value.get_ptr<const Value::object_t*>()) {
                reading.uploads.emplace(queue, isUploadOn(*record));
            }
        }
        return reading;
    }

    std::optional<Reading> kept_;
};

const char* wordFor(UploadSetting setting) {
    switch (setting) {
        case UploadSetting::kUploads:
            return "uploads";
        case UploadSetting::kDoesNotUpload:
            return "does not upload";
        case UploadSetting::kNoRecord:
            return "has no printer record";
    }
    return "?";
}

// ---- the connections ------------------------------------------------------

struct Spooler {
    std::string name;
    std::optional<tallyra::UserEntry> user;  // nothing: no such user here
};

void sendAnswer(int connection, const std::string& answer, unsigned uid) {
    // The answer fits in the socket's empty buffer: it goes at once or never.
    const ssize_t n = ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(answer.size())) {
        serviceLog(LOG_WARNING, "could not send the answer to uid %u: %s", uid,
                   n < 0 ? errorText(errno).c_str() : "not all of it sent");
    }
}

// The questions of root and the spooler user, one line per connection. What
// any other peer, or a client that sends nothing or nonsense, makes the
// service log is throttled: such a client may repeat it as fast as it can.
class QueryService : public tallyra::LineService {
  public:
    explicit QueryService(Spooler spooler) : spooler_(std::move(spooler)) {}

    bool admit(int connection, ucred* peer) override {
        const auto credentials = tallyra::peerCredentials(connection);
        if (!credentials) {
            refused_.log("refused a connection: cannot read the peer's credentials: %s",
                         errorText(errno).c_str());
            return false;
        }
        *peer = *credentials;
        if (peer->uid != 0 && !(spooler_.user && peer->uid == spooler_.user->uid)) {
            refused_.log(
                "refused a connection from uid %u (pid %d): neither root nor the spooler user %s",
                static_cast<unsigned>(peer->uid), static_cast<int>(peer->pid),
                spooler_.name.c_str());
            return false;
        }
        return true;
    }

    void answer(int connection, const ucred& peer, std::string_view request) override {
        const auto uid = static_cast<unsigned>(peer.uid);
        std::string error;
        // Without its line feed: no line within the longest request.
        const bool whole = !request.empty() && request.back() == '\n';
        const auto queue =
            whole ? tallyra::queueOfUploadQueryRequest(request, &error) : std::nullopt;
        if (!queue) {
            if (error.empty()) error = "the request is longer than a queue name can be";
            badRequests_.log("refused the question from uid %u: %s", uid, error.c_str());
            sendAnswer(connection, tallyra::uploadQueryErrorAnswer("cannot answer: " + error), uid);
            return;
        }
        // Any name CUPS takes: outside text for the log.
        const std::string shown = tallyra::loggable(*queue);

        std::string configError;
        const auto config =
            tallyra::readConfiguration(tallyra::constants::kConfigFile, &configError);
        const Answer answer =
            config ? reading_.settingOf(*queue, *config)
                   : Answer{std::nullopt, "cannot read the configuration: " + configError};
        if (!answer.setting) {
            serviceLog(LOG_ERR, "cannot answer uid %u for queue %s: %s", uid, shown.c_str(),
                       answer.reason.c_str());
            sendAnswer(connection, tallyra::uploadQueryErrorAnswer(answer.reason), uid);
            return;
        }
        serviceLog(LOG_INFO, "queue %s %s (asked by uid %u)", shown.c_str(),
                   wordFor(*answer.setting), uid);
        sendAnswer(connection, tallyra::uploadQueryAnswer(*answer.setting), uid);
    }

    void dropped(const ucred& peer, tallyra::LineDrop why, const std::string& detail) override {
        const auto uid = static_cast<unsigned>(peer.uid);
        const auto pid = static_cast<int>(peer.pid);
        switch (why) {
            case tallyra::LineDrop::kTooSlow:
                dropped_.log(
                    "dropped the connection from uid %u (pid %d): no question within %lld ms", uid,
                    pid, static_cast<long long>(kConnectionDeadline.count()));
                return;
            case tallyra::LineDrop::kEnded:
                dropped_.log(
                    "dropped the connection from uid %u (pid %d): it ended without a question", uid,
                    pid);
                return;
            case tallyra::LineDrop::kFailed:
                dropped_.log("dropped the connection from uid %u (pid %d): %s", uid, pid,
                             detail.c_str());
                return;
            case tallyra::LineDrop::kCrowdedOut:
                dropped_.log(
                    "dropped the connection from uid %u (pid %d): no question yet, and %zu "
                    "connections are held already",
                    uid, pid, kMaxConnections);
                return;
            case tallyra::LineDrop::kStopping:
                serviceLog(LOG_NOTICE,
                           "abandoned the question from uid %u: the service is stopping", uid);
                return;
        }
    }

    std::optional<Clock::time_point> tend(Clock::time_point now) override {
        std::optional<Clock::time_point> due;
        for (tallyra::ThrottledLog* log : {&refused_, &dropped_, &badRequests_}) {
            const auto next = log->flush(now);
            if (next && (!due || *next < *due)) due = next;
        }
        return due;
    }

  private:
    Spooler spooler_;
    AccountReading reading_;
    tallyra::ThrottledLog refused_{LOG_WARNING, "refused a connection"};
    tallyra::ThrottledLog dropped_{LOG_WARNING, "dropped the connection"};
    tallyra::ThrottledLog badRequests_{LOG_WARNING, "refused the question"};
};

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s [--help | --version]\n"
                 "\n"
                 "The upload-setting service of the Tallyra receipt filter. It listens on\n"
                 "  %s\n"
                 "and answers whether a queue's printer record in the account file\n"
                 "  %s\n"
                 "has upload on: one line with the queue name in, \"yes\", \"no\",\n"
                 "\"no-record\" or \"error <reason>\" out. It reads the configuration\n"
                 "  %s\n"
                 "for each question and the account file again whenever it has changed,\n"
                 "answers many clients at once and only root and user %s. Runs in the\n"
                 "foreground, as root, logs to syslog and ends on SIGTERM. Under systemd's\n"
                 "socket activation it serves the socket it is handed (LISTEN_FDS) instead\n"
                 "of making its own.\n"
                 "\n"
                 "  -h, --help   show this text and exit\n"
                 "  --version    show the version and exit\n"
                 "\n"
                 "Exit status: 0 after SIGTERM, 2 for an argument, 1 when it cannot serve.\n",
                 kProgramName, tallyra::constants::kQuerySocket, tallyra::constants::kAccountFile,
                 tallyra::constants::kConfigFile, tallyra::constants::kSpoolerUser);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = tallyra::cli::helpOrVersion(argc, argv, kProgramName, printUsage)) {
        return *answered;
    }
    // The documented status of a usage error.
    if (argc > 1) {
        return tallyra::cli::unknownArgument(kProgramName, argv[1], 2);
    }

    const auto signalFd = tallyra::startService(kProgramName);
    if (!signalFd) return 1;

    // The socket belongs to the spooler user's own group: the filters run
    // with that group and no other.
    Spooler spooler{tallyra::constants::kSpoolerUser,
                    tallyra::lookUpUser(tallyra::constants::kSpoolerUser)};
    tallyra::ServiceGroup group;
    if (spooler.user) {
        group.gid = spooler.user->gid;
        group.name = tallyra::groupNameOf(spooler.user->gid)
                         .value_or(std::to_string(static_cast<unsigned>(spooler.user->gid)));
    } else {
        serviceLog(LOG_WARNING,
                   "user %s does not exist: only root is answered, and the socket is root's alone "
                   "(0600)",
                   spooler.name.c_str());
    }

    const std::string socketPath = tallyra::constants::kQuerySocket;
    tallyra::ServiceListener listener;
    if (!tallyra::openServiceListener(socketPath, group, kSocketHolder, &listener, kQueryBacklog)) {
        return 1;
    }
    QueryService service(std::move(spooler));
    const tallyra::LineLimits limits{.maxConnections = kMaxConnections,
                                     .deadline = kConnectionDeadline,
                                     .maxRequestBytes = tallyra::kMaxQueryQueueBytes + 1};
    return tallyra::serveRequestLines(socketPath, &listener, signalFd->get(), limits, service);
}
