/*
 * Holds an exclusive flock on one shared file and uses the file's text to name the holder. tryTake
 * opens or makes the file, locks it without blocking and then writes its own name into it; take
 * repeats tryTake until it succeeds, gives up or runs out of patience. Only the flock decides who
 * holds the lock: the text serves take, to stop at a window, and describe, to word a message. The
 * lock lasts as long as the returned object's descriptor, so the caller must keep that object for
 * the whole read, change and save.
 */
#include "AccountLock.h"

#include <InstallationConstants.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tallyra {

namespace {

constexpr const char kWindowWord[] = "window";
constexpr const char kCommandWord[] = "command";
// How often a waiting command looks again.
constexpr std::chrono::milliseconds kPollInterval{20};

// "/run/x/sock" gives "/run/x", "/sock" gives "/", and a bare "sock" gives ".".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The holder that the file names; kind nothing when it names nobody alive.
AccountLock::Holder readHolder(int fd) {
    char text[64] = {0};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    AccountLock::Holder holder;
    if (n <= 0) return holder;
    const std::string line(text, static_cast<std::size_t>(n));
    const auto space = line.find(' ');
    if (space == std::string::npos) return holder;
    const std::string word = line.substr(0, space);
    // strtol stops at the newline, so "window 123\n" gives 123; text that is no number gives 0 and
    // counts as no holder.
    const long pid = std::strtol(line.c_str() + space + 1, nullptr, 10);
    if (pid <= 0) return holder;
    // A holder that ended without emptying the file (it was killed) left
    // its name behind: whoever holds the lock now has not written yet.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return holder;
    if (word == kWindowWord) holder.kind = AccountLock::Kind::kWindow;
    if (word == kCommandWord) holder.kind = AccountLock::Kind::kCommand;
    // An unknown word leaves the kind empty, and then the pid stays 0 too.
    if (holder.kind) holder.pid = static_cast<pid_t>(pid);
    return holder;
}

}  // namespace

std::string accountLockPath(const Installation& installation) {
    return directoryOf(installation.paths.helperSocket) + "/" + kAccountLockName;
}

std::optional<AccountLock> AccountLock::tryTake(const Installation& installation, Kind kind,
                                                Attempt* attempt) {
    Attempt ignored;
    if (!attempt) attempt = &ignored;
    *attempt = Attempt{};
    const std::string path = accountLockPath(installation);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid() && errno == ENOENT) {
        // Made by whoever comes first with the right to: the helper at its
        // start, or root.
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
        // The umask may have cut the 0660 given to open, so the mode is set again after the group.
        if (fd.valid()) {
            if (const struct group* admins = ::getgrnam(constants::kAdminGroup)) {
                (void)::fchown(fd.get(), static_cast<uid_t>(-1), admins->gr_gid);
            }
            (void)::fchmod(fd.get(), 0660);
        } else if (errno == EEXIST) {
            // Another process made the file between the two opens; its file is used.
            fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        }
    }
    if (!fd.valid()) {
        attempt->error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // O_NOFOLLOW refuses only a symbolic link at the end of the path, so other kinds of file are
    // turned away here, on the descriptor that will be locked.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        attempt->error = "the lock file " + path + " is not a regular file";
        return std::nullopt;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // A signal is no answer about the lock, so the call is repeated.
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            attempt->outcome = Outcome::kHeld;
            attempt->holder = readHolder(fd.get());
            return std::nullopt;
        }
        // The outcome is still kUnavailable here, which makes take return at once instead of
        // polling.
        attempt->error = "cannot lock " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string line = std::string(kind == Kind::kWindow ? kWindowWord : kCommandWord) + " " +
                             std::to_string(::getpid()) + "\n";
    // Should this fail, the lock is held all the same: only the others'
    // message is poorer.
    if (::ftruncate(fd.get(), 0) == 0) (void)::pwrite(fd.get(), line.data(), line.size(), 0);
    attempt->outcome = Outcome::kTaken;
    return AccountLock(std::move(fd));
}

std::optional<AccountLock> AccountLock::take(const Installation& installation, Kind kind,
                                             std::chrono::milliseconds patience, bool stopAtWindow,
                                             Attempt* attempt) {
    Attempt ignored;
    if (!attempt) attempt = &ignored;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto lock = tryTake(installation, kind, attempt);
        if (lock || attempt->outcome != Outcome::kHeld) return lock;
        if (stopAtWindow && attempt->holder.kind == Kind::kWindow) return std::nullopt;
        // Checked after a try, so a patience of zero still tries once. With 50 ms the tries come
        // at about 0, 20, 40 and 60 ms, and the last one ends the wait.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
}

// The file is emptied while the lock is still held; done after the close, it could wipe the name
// of the next holder.
AccountLock::~AccountLock() {
    if (!fd_.valid()) return;
    (void)::ftruncate(fd_.get(), 0);
    // Closing the last descriptor lets the lock go.
}

std::string AccountLock::describe(const Holder& holder) {
    if (!holder.kind) return "another process";
    const std::string process = " (process " + std::to_string(holder.pid) + ")";
    return (*holder.kind == Kind::kWindow ? "the setup window" : "tallyra-register") + process;
}

}  // namespace tallyra
