// tallyra-upload-query: the upload-setting service. The receipt filter runs
// as the spooler's user, next to the rasteriser that parses untrusted jobs,
// and must not read the account file or the configuration (the cipher key);
// yet it may spool a receipt only for a queue whose printer record has
// upload on. This root service answers that one question for it, on a
// root:<spooler's group> 0660 socket (see UploadQuery.h for the protocol).
//
// Each question reads the configuration and the account file afresh, so a
// setting saved in the setup window counts from the next job on. Only root
// and the spooler user are answered; every other peer is logged and hung up
// on. One connection is served at a time, each for at most a second, so a
// client that connects and stays silent cannot hold up the print jobs
// behind it for long.
#include <InstallationConstants.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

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
// long after it was accepted is dropped, so that the jobs waiting behind it
// (one connection is served at a time) are held up no longer.
constexpr std::chrono::milliseconds kConnectionDeadline{1000};
// The account file is at most what the file-writing helper accepts.
constexpr std::size_t kMaxAccountFileBytes = std::size_t{4} * 1024 * 1024;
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

// What the account file says about `queue` now. The reasons name the files
// and what is wrong with them, never the cipher key or a value of a record.
Answer settingOf(const std::string& queue) {
    std::string error;
    const auto config = tallyra::readConfiguration(tallyra::constants::kConfigFile, &error);
    if (!config) return {std::nullopt, "cannot read the configuration: " + error};

    const std::string accountFile = tallyra::constants::kAccountFile;
    // No account file yet: no queue has been registered.
    struct stat st {};
    if (::stat(accountFile.c_str(), &st) != 0 && errno == ENOENT) {
        return {UploadSetting::kNoRecord, {}};
    }
    const std::string cannotRead = "cannot read the account file " + accountFile + ": ";
    std::string why;
    const auto content = tallyra::readRegularFile(accountFile, kMaxAccountFileBytes, &why);
    if (!content) return {std::nullopt, cannotRead + why};

    const tallyra::CipherManager cipher(config->cipherKey, config->cipherIv);
    const auto read =
        tallyra::decodeAccountFile(tallyra::Bytes(content->begin(), content->end()), cipher);
    switch (read.outcome) {
        case tallyra::AccountFileRead::kUnreadable:
        case tallyra::AccountFileRead::kUndecryptable:
            return {std::nullopt, cannotRead +
                                      "it does not decrypt with the configured cipher key and IV "
                                      "(damaged, or written under another key)"};
        case tallyra::AccountFileRead::kNotJson:
            return {std::nullopt, cannotRead + "its content is not JSON (" + read.error + ")"};
        case tallyra::AccountFileRead::kNotObject:
            return {std::nullopt, cannotRead + read.error};
        case tallyra::AccountFileRead::kRead:
            break;
    }
    // Only an object is a printer record, as in the setup window. (kRead:
    // the top level is an object.)
    const auto* accounts = read.dictionary.get_ptr<const Value::object_t*>();
    if (!accounts) return {UploadSetting::kNoRecord, {}};
    const auto entry = accounts->find(queue);
    const auto* record =
        entry == accounts->end() ? nullptr : entry->second.get_ptr<const Value::object_t*>();
    if (!record) return {UploadSetting::kNoRecord, {}};
    return {isUploadOn(*record) ? UploadSetting::kUploads : UploadSetting::kDoesNotUpload, {}};
}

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

// ---- one connection --------------------------------------------------------

struct Spooler {
    std::string name;
    std::optional<tallyra::UserEntry> user;  // nothing: no such user here
};

enum class ReadOutcome { kLine, kTooLong, kEnded, kTooSlow, kFailed, kStopping };

// Reads the request line (up to and with its line feed) until `deadline`,
// or until the service is told to stop.
ReadOutcome readRequest(int connection, int signalFd, Clock::time_point deadline, std::string* line,
                        std::string* error) {
    // The longest request: the longest queue name and its line feed.
    constexpr std::size_t kMaxRequest = tallyra::kMaxQueryQueueBytes + 1;
    line->clear();
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ReadOutcome::kTooSlow;
        struct pollfd fds[2] = {{connection, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            *error = "poll failed: " + errorText(errno);
            return ReadOutcome::kFailed;
        }
        if (fds[1].revents & POLLIN) return ReadOutcome::kStopping;
        if (ready == 0) continue;  // the deadline is checked at the top

        char chunk[kMaxRequest + 1];
        const ssize_t n = ::recv(connection, chunk, kMaxRequest + 1 - line->size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = "reading failed: " + errorText(errno);
            return ReadOutcome::kFailed;
        }
        if (n == 0) return ReadOutcome::kEnded;
        line->append(chunk, static_cast<std::size_t>(n));
        if (const auto newline = line->find('\n'); newline != std::string::npos) {
            // Whatever follows the line is not looked at: one question per connection.
            line->resize(newline + 1);
            return ReadOutcome::kLine;
        }
        if (line->size() > kMaxRequest) return ReadOutcome::kTooLong;
    }
}

void sendAnswer(int connection, const std::string& answer, unsigned uid) {
    // The answer fits in the socket's empty buffer: it goes at once or never.
    const ssize_t n = ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(answer.size())) {
        serviceLog(LOG_WARNING, "could not send the answer to uid %u: %s", uid,
                   n < 0 ? errorText(errno).c_str() : "not all of it sent");
    }
}

// Answers the question about `queue` from uid `uid` on `connection`.
void answerQuestion(int connection, const std::string& queue, unsigned uid) {
    const Answer answer = settingOf(queue);
    if (!answer.setting) {
        // The queue name is printable ASCII: safe to log as it is.
        serviceLog(LOG_ERR, "cannot answer uid %u for queue %s: %s", uid, queue.c_str(),
                   answer.reason.c_str());
        sendAnswer(connection, tallyra::uploadQueryErrorAnswer(answer.reason), uid);
        return;
    }
    serviceLog(LOG_INFO, "queue %s %s (asked by uid %u)", queue.c_str(), wordFor(*answer.setting),
               uid);
    sendAnswer(connection, tallyra::uploadQueryAnswer(*answer.setting), uid);
}

// Serves one connection, accepted at `accepted`: one question. Returns false
// when the service must stop.
bool serveConnection(int connection, Clock::time_point accepted, int signalFd,
                     const Spooler& spooler) {
    const auto peer = tallyra::peerCredentials(connection);
    if (!peer) {
        serviceLog(LOG_ERR, "refused a connection: cannot read the peer's credentials: %s",
                   errorText(errno).c_str());
        return true;
    }
    const auto uid = static_cast<unsigned>(peer->uid);
    if (peer->uid != 0 && !(spooler.user && peer->uid == spooler.user->uid)) {
        serviceLog(
            LOG_WARNING,
            "refused a connection from uid %u (pid %d): neither root nor the spooler user %s", uid,
            static_cast<int>(peer->pid), spooler.name.c_str());
        return true;
    }

    std::string line;
    std::string error;
    switch (readRequest(connection, signalFd, accepted + kConnectionDeadline, &line, &error)) {
        case ReadOutcome::kStopping:
            serviceLog(LOG_NOTICE, "abandoned the question from uid %u: the service is stopping",
                       uid);
            return false;
        case ReadOutcome::kTooSlow:
            serviceLog(LOG_WARNING,
                       "dropped the connection from uid %u (pid %d): no question within %lld ms",
                       uid, static_cast<int>(peer->pid),
                       static_cast<long long>(kConnectionDeadline.count()));
            return true;
        case ReadOutcome::kEnded:
            serviceLog(LOG_WARNING, "the connection from uid %u (pid %d) ended without a question",
                       uid, static_cast<int>(peer->pid));
            return true;
        case ReadOutcome::kFailed:
            serviceLog(LOG_WARNING, "dropped the connection from uid %u: %s", uid, error.c_str());
            return true;
        case ReadOutcome::kTooLong:
            error = "the request is longer than a queue name can be";
            break;
        case ReadOutcome::kLine:
            break;
    }
    const auto queue =
        error.empty() ? tallyra::queueOfUploadQueryRequest(line, &error) : std::nullopt;
    if (!queue) {
        serviceLog(LOG_WARNING, "refused the question from uid %u: %s", uid, error.c_str());
        sendAnswer(connection, tallyra::uploadQueryErrorAnswer("cannot answer: " + error), uid);
        return true;
    }

    answerQuestion(connection, *queue, uid);
    return true;
}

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
                 "and the account file afresh for each question, and answers only root and\n"
                 "user %s. Runs in the foreground, as root, logs to syslog and ends on\n"
                 "SIGTERM. Under systemd's socket activation it serves the socket it is\n"
                 "handed (LISTEN_FDS) instead of making its own.\n"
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
    const Spooler spooler{tallyra::constants::kSpoolerUser,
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
    if (!tallyra::openServiceListener(socketPath, group, kSocketHolder, &listener)) return 1;
    // Non-blocking: a read or write never waits past the connection's deadline.
    return tallyra::serveConnections(socketPath, &listener, signalFd->get(), SOCK_NONBLOCK,
                                     [&](int connection, Clock::time_point accepted) {
                                         return serveConnection(connection, accepted,
                                                                signalFd->get(), spooler);
                                     });
}
