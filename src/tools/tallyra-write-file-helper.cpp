// tallyra-write-file-helper: the privileged helper that owns the account
// file. The setup application runs as a printer administrator and cannot
// write the file itself; it sends the file's new content (the encrypted
// account dictionary) over the helper socket, one connection per save, and
// the helper replaces the file with exactly those bytes.
//
// Who may save: root and the members of the administrator group of the
// build. The socket's mode keeps others out, and every peer's credentials
// are checked as well. Readers (the application and ferryd) never see a torn
// file: the new content goes to a temporary file in the same directory,
// which is synced and renamed over the account file.
//
// Once the client has ended its side of the connection, the helper answers
// with one byte (SaveAnswer.h): saved, or why not. A close alone says
// nothing, so that the client never takes a failed save for a done one.
#include <InstallationConstants.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AccountFile.h"
#include "AccountLock.h"
#include "CipherManager.h"
#include "CommandLine.h"
#include "Files.h"
#include "Installation.h"
#include "Loggable.h"
#include "Notify.h"
#include "SaveAnswer.h"
#include "ServiceLoop.h"
#include "ServiceSocket.h"
#include "SetAside.h"
#include "UniqueFd.h"

namespace {

constexpr const char kProgramName[] = "tallyra-write-file-helper";
// An account file holds one small record per printer queue; anything near
// this size is not one.
constexpr std::size_t kMaxContent = std::size_t{4} * 1024 * 1024;
constexpr std::size_t kCipherBlock = 16;
// One save is a few kilobytes: a connection that has not ended this long
// after it was accepted is dropped, however it trickles, so that no client
// holds the helper (which serves one save at a time) for longer.
constexpr int kConnectionSeconds = 10;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// The directories the helper makes: readers of the account file and clients
// of the socket must be able to pass.
constexpr mode_t kDirectoryMode = 0755;

using tallyra::Bytes;

using tallyra::serviceLog;

std::string errorText(int error) { return std::strerror(error); }

namespace save_answer = tallyra::save_answer;
using tallyra::makeDirectories;
using tallyra::UniqueDir;
using tallyra::UniqueFd;

// ---- paths -----------------------------------------------------------------

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- the administrator group -----------------------------------------------

using AdminGroup = tallyra::ServiceGroup;

// Root, or a user whom the group database makes a member of the group.
bool isAdministrator(uid_t uid, const AdminGroup& group) {
    if (uid == 0) return true;
    return group.gid && tallyra::isGroupMember(uid, *group.gid);
}

// ---- the account file ------------------------------------------------------

std::string tempPrefix(const std::string& accountFile) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "." + string&&.
    std::string prefix = ".";
    prefix += baseOf(accountFile);
    prefix += ".new-";
    return prefix;
}

// Temporary files left by a helper that was killed during a save.
void removeLeftoverTempFiles(const std::string& accountFile) {
    UniqueDir dir(::opendir(parentOf(accountFile).c_str()));
    if (!dir.valid()) return;
    const std::string prefix = tempPrefix(accountFile);
    int removed = 0;
    while (struct dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) == 0) ++removed;
        }
    }
    if (removed > 0) {
        serviceLog(LOG_NOTICE, "removed %d unfinished temporary file(s) beside %s", removed,
                   accountFile.c_str());
    }
}

// Removes the temporary file unless the save got as far as the rename.
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!renamed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void markRenamed() { renamed_ = true; }

  private:
    std::string path_;
    bool renamed_ = false;
};

// On failure `*cause` is the system's error number.
bool writeAll(int fd, const Bytes& content, std::string* error, int* cause) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that moves nothing and gives no reason: only a full
            // disk does that.
            *cause = n < 0 ? errno : ENOSPC;
            *error = "cannot write the temporary file: " + errorText(*cause);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the account file with `content`: readers see the old file or the
// new one, never a part of either. On failure `*cause` is the system's error
// number of the step that failed, which the client is told in its class.
bool replaceAccountFile(const std::string& accountFile, const Bytes& content,
                        const AdminGroup& group, std::string* error, int* cause) {
    // Called right after the failed call, so errno is still its own: the
    // temporary file's unlink and close come only on the way out.
    const auto fail = [&](const std::string& what) {
        *cause = errno;
        *error = what + ": " + errorText(*cause);
        return false;
    };
    const std::string directory = parentOf(accountFile);
    if (!makeDirectories(directory, kDirectoryMode, error)) {
        // The mkdir's EEXIST is left over when something that is not a
        // directory lies at the path.
        *cause = errno == EEXIST ? ENOTDIR : errno;
        return false;
    }

    std::string pattern = directory + "/" + tempPrefix(accountFile) + "XXXXXX";
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) return fail("cannot create a temporary file in " + directory);
    TempFile temp(pattern);

    if (!writeAll(fd.get(), content, error, cause)) return false;
    // The file holds the retailers' passwords: readable by the
    // administrators, and only by them.
    if (group.gid && ::fchown(fd.get(), static_cast<uid_t>(-1), *group.gid) != 0) {
        return fail("cannot give the temporary file to group " + group.name);
    }
    if (::fchmod(fd.get(), group.gid ? 0640 : 0600) != 0) {
        return fail("cannot set the temporary file's mode");
    }
    if (::fsync(fd.get()) != 0) return fail("cannot sync the temporary file");
    if (fd.close() != 0) return fail("cannot close the temporary file");
    if (::rename(temp.path().c_str(), accountFile.c_str()) != 0) {
        return fail("cannot rename the temporary file over " + accountFile);
    }
    temp.markRenamed();

    // The rename itself lasts only once the directory is on disk.
    UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid() || ::fsync(dirFd.get()) != 0) {
        serviceLog(LOG_WARNING, "the account file was replaced, but %s could not be synced: %s",
                   directory.c_str(), errorText(errno).c_str());
    }
    return true;
}

// ---- the receipts of a removed record -----------------------------------------

// The printer IDs of an account file's content; nothing when it cannot be
// decrypted and read as an account dictionary.
std::optional<std::set<std::string>> printerIDsOf(const Bytes& content,
                                                  const tallyra::CipherManager& cipher) {
    const auto read = tallyra::decodeAccountFile(content, cipher);
    if (read.outcome != tallyra::AccountFileRead::kRead) return std::nullopt;
    std::set<std::string> ids;
    for (auto it = read.dictionary.begin(); it != read.dictionary.end(); ++it) ids.insert(it.key());
    return ids;
}

// The account file as it is before a save: empty when there is none yet.
std::optional<Bytes> currentAccountContent(const std::string& accountFile) {
    std::string why;
    if (const auto text = tallyra::readRegularFile(accountFile, kMaxContent, &why)) {
        return Bytes(text->begin(), text->end());
    }
    struct stat st {};
    if (::lstat(accountFile.c_str(), &st) != 0 && errno == ENOENT) return Bytes{};
    return std::nullopt;
}

// A save that removed the record of a queue leaves that queue's waiting
// receipts without an account: ferryd's pass would stop at the first of them
// for good, before the receipts of every other queue. They are set aside (not
// deleted), and the upload notification tells ferryd to go on with the rest.
void setAsideRemovedReceipts(const std::optional<Bytes>& before, const Bytes& after, unsigned uid) {
    if (!before || before->empty()) return;  // no record before this save
    std::string error;
    const auto installation = tallyra::Installation::installed(&error);
    if (!installation) {
        serviceLog(LOG_WARNING,
                   "cannot tell whether the save from uid %u removed a queue's record, so no "
                   "receipt was set aside: %s",
                   uid, error.c_str());
        return;
    }
    const tallyra::CipherManager cipher(installation->config.cipherKey,
                                        installation->config.cipherIv);
    const auto old = printerIDsOf(*before, cipher);
    const auto now = printerIDsOf(after, cipher);
    if (!old) return;  // the file replaced was no account dictionary of this installation
    if (!now) {
        serviceLog(LOG_WARNING,
                   "the content saved by uid %u cannot be read with this installation's key and "
                   "IV; no receipt was set aside",
                   uid);
        return;
    }
    std::set<std::string> removed;
    for (const auto& id : *old) {
        if (now->count(id) == 0) removed.insert(id);
    }
    if (removed.empty()) return;
    std::size_t moved = 0;
    const bool ok = tallyra::setAsideReceiptsOf(removed, *installation, &error, &moved);
    for (const auto& id : removed) {
        serviceLog(LOG_NOTICE, "the record of queue %s was removed by uid %u",
                   tallyra::loggable(id).c_str(), uid);
    }
    if (!ok) {
        serviceLog(LOG_ERR, "cannot set aside the waiting receipts of the removed queue(s): %s",
                   error.c_str());
    }
    if (moved == 0) return;
    serviceLog(LOG_NOTICE, "set aside %zu waiting receipt(s) in %s", moved,
               tallyra::setAsideDirectory(*installation).c_str());
    if (tallyra::notify_post(installation->paths.notifyDirectory,
                             installation->paths.notificationName.c_str()) != 0) {
        serviceLog(LOG_WARNING,
                   "cannot post %s: %s; the other queues' receipts go at the next pass",
                   installation->paths.notificationName.c_str(), errorText(errno).c_str());
    }
}

// ---- one connection --------------------------------------------------------

enum class ReadOutcome { kComplete, kTooSlow, kTooLarge, kFailed, kStopping };

using Clock = std::chrono::steady_clock;

// Reads until the client closes, at most kMaxContent bytes; gives up at
// `deadline` (whether or not bytes still arrive), or when the helper is told
// to stop.
ReadOutcome readContent(int connection, int signalFd, Clock::time_point deadline, Bytes* content,
                        std::string* error) {
    content->clear();
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) return ReadOutcome::kTooSlow;
        struct pollfd fds[2] = {{connection, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int ready = ::poll(
            fds, 2,
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) +
                1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            *error = "poll failed: " + errorText(errno);
            return ReadOutcome::kFailed;
        }
        if (fds[1].revents & POLLIN) return ReadOutcome::kStopping;
        if (ready == 0) continue;  // the deadline is checked at the top

        // One byte past the limit is enough to know the content is too large.
        const std::size_t have = content->size();
        const std::size_t room = std::min(kReadChunk, kMaxContent + 1 - have);
        content->resize(have + room);
        const ssize_t n = ::read(connection, content->data() + have, room);
        if (n < 0) {
            content->resize(have);
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = "reading failed: " + errorText(errno);
            return ReadOutcome::kFailed;
        }
        content->resize(have + static_cast<std::size_t>(n));
        if (n == 0) return ReadOutcome::kComplete;
        if (content->size() > kMaxContent) return ReadOutcome::kTooLarge;
    }
}

// Tells the client how its save ended (SaveAnswer.h). A client that has
// gone already (its own time limit ran out) misses only the answer: the log
// has the outcome. Never waits: the client reads nothing else, so the byte
// always fits.
void answer(int connection, char code) {
    (void)::send(connection, &code, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Serves one connection, accepted at `accepted`: one save. Returns false
// when the helper must stop. A refused peer gets no answer: its connection is
// closed unread, which the client sees as a reset.
bool serveConnection(int connection, Clock::time_point accepted, int signalFd,
                     const AdminGroup& group) {
    const auto credentials = tallyra::peerCredentials(connection);
    if (!credentials) {
        serviceLog(LOG_ERR, "refused a connection: cannot read the peer's credentials: %s",
                   errorText(errno).c_str());
        return true;
    }
    const struct ucred peer = *credentials;
    const auto uid = static_cast<unsigned>(peer.uid);
    if (!isAdministrator(peer.uid, group)) {
        serviceLog(
            LOG_WARNING,
            "refused a connection from uid %u (pid %d): neither root nor a member of group %s; "
            "the account file is unchanged",
            uid, static_cast<int>(peer.pid), group.name.c_str());
        return true;
    }

    Bytes content;
    std::string error;
    const auto deadline = accepted + std::chrono::seconds(kConnectionSeconds);
    switch (readContent(connection, signalFd, deadline, &content, &error)) {
        case ReadOutcome::kStopping:
            serviceLog(LOG_NOTICE,
                       "abandoned the save from uid %u: the helper is stopping; "
                       "the account file is unchanged",
                       uid);
            return false;
        case ReadOutcome::kTooSlow:
            serviceLog(LOG_WARNING,
                       "refused the save from uid %u: the client did not finish within %d s (%zu "
                       "bytes received); the account file is unchanged",
                       uid, kConnectionSeconds, content.size());
            answer(connection, save_answer::kRefused);
            return true;
        case ReadOutcome::kTooLarge:
            serviceLog(
                LOG_WARNING,
                "refused the save from uid %u: more than %zu bytes; the account file is unchanged",
                uid, kMaxContent);
            answer(connection, save_answer::kRefused);
            return true;
        case ReadOutcome::kFailed:
            serviceLog(LOG_WARNING,
                       "refused the save from uid %u: %s; the account file is unchanged", uid,
                       error.c_str());
            return true;
        case ReadOutcome::kComplete:
            break;
    }
    if (content.empty()) {
        serviceLog(LOG_WARNING,
                   "refused the save from uid %u: no content; the account file is unchanged", uid);
        answer(connection, save_answer::kRefused);
        return true;
    }
    if (content.size() % kCipherBlock != 0) {
        serviceLog(
            LOG_WARNING,
            "refused the save from uid %u: %zu bytes is not a multiple of %zu; the account file "
            "is unchanged",
            uid, content.size(), kCipherBlock);
        answer(connection, save_answer::kRefused);
        return true;
    }
    const auto before = currentAccountContent(tallyra::constants::kAccountFile);
    int cause = 0;
    if (!replaceAccountFile(tallyra::constants::kAccountFile, content, group, &error, &cause)) {
        serviceLog(LOG_ERR, "the save from uid %u failed: %s; the account file is unchanged", uid,
                   error.c_str());
        answer(connection, save_answer::forError(cause));
        return true;
    }
    serviceLog(LOG_INFO, "saved %zu bytes from uid %u to %s", content.size(), uid,
               tallyra::constants::kAccountFile);
    // Before the answer, so that a client that removed a record finds its
    // receipts set aside once its save is done.
    setAsideRemovedReceipts(before, content, uid);
    answer(connection, save_answer::kSaved);
    return true;
}

// ---- the account lock --------------------------------------------------------

// The lock file that the setup window and tallyra-register take
// (AccountLock.h), beside the socket: made here when the installation has
// not made it (tmpfiles.d does in a package), for the administrators to open.
// One that exists is left as it is.
void makeAccountLockFile(const std::string& socketPath, const AdminGroup& group) {
    const std::string path = parentOf(socketPath) + "/" + tallyra::kAccountLockName;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    const UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid()) {
        serviceLog(LOG_WARNING,
                   "cannot make the account lock file %s: %s; the setup window and "
                   "tallyra-register cannot keep out of each other's way",
                   path.c_str(), errorText(errno).c_str());
        return;
    }
    if (group.gid && ::fchown(fd.get(), 0, *group.gid) == 0) (void)::fchmod(fd.get(), 0660);
}

// ---- the listening socket --------------------------------------------------

// The name the messages give a process that holds the socket already.
constexpr const char kSocketHolder[] = "another helper";

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: %s [--help | --version]\n"
                 "\n"
                 "The file-writing helper of the Tallyra setup application. It listens on\n"
                 "  %s\n"
                 "and replaces the account file\n"
                 "  %s\n"
                 "with the bytes of each connection (one connection is one save; the client\n"
                 "ends its side when it has sent them all). It answers each save with one\n"
                 "byte before it closes: '0' saved; 'S' no space left, 'P' permission denied\n"
                 "or read-only, 'D' the directory is missing or not one, 'F' the file's path\n"
                 "is not a file, 'I' another I/O error, 'R' content refused. Only root\n"
                 "and members of group %s may save. Runs in the foreground, as root, logs\n"
                 "to syslog and ends on SIGTERM. Under systemd's socket activation it\n"
                 "serves the socket it is handed (LISTEN_FDS) instead of making its own.\n"
                 "\n"
                 "  -h, --help   show this text and exit\n"
                 "  --version    show the version and exit\n"
                 "\n"
                 "Exit status: 0 after SIGTERM, 2 for an argument, 1 when it cannot serve.\n",
                 kProgramName, tallyra::constants::kHelperSocket, tallyra::constants::kAccountFile,
                 tallyra::constants::kAdminGroup);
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

    AdminGroup group{tallyra::constants::kAdminGroup,
                     tallyra::lookUpGroup(tallyra::constants::kAdminGroup)};
    if (!group.gid) {
        serviceLog(
            LOG_WARNING,
            "group %s does not exist: only root can save, and the socket and the account file "
            "are root's alone (0600)",
            group.name.c_str());
    }

    const std::string socketPath = tallyra::constants::kHelperSocket;
    tallyra::ServiceListener listener;
    if (!tallyra::openServiceListener(socketPath, group, kSocketHolder, &listener)) return 1;
    removeLeftoverTempFiles(tallyra::constants::kAccountFile);
    makeAccountLockFile(socketPath, group);
    return tallyra::serveConnections(
        socketPath, &listener, signalFd->get(), 0, [&](int connection, Clock::time_point accepted) {
            return serveConnection(connection, accepted, signalFd->get(), group);
        });
}
