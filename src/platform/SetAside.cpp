/*
 * Picks out the spool's JSON files whose top-level member names one of the given printers and
 * renames them into a subdirectory, or lists what lies there. Both tasks take the same path:
 * receiptNamesAt lists the candidates of an open directory, readReceiptAt loads each one under a
 * size limit, and receiptPrinterID gets the ID from the text. They differ over a file that yields
 * no ID: the listing still names it, while the move leaves it where it is. Files are opened and
 * renamed relative to open directory descriptors, so a directory renamed meanwhile does not turn
 * the work elsewhere.
 */
#include "SetAside.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Json.h"
#include "Loggable.h"
#include "UniqueFd.h"

namespace tallyra {

namespace {

constexpr const char kReceiptSuffix[] = ".json";
// Only root and the spool directory's group may look at what was set aside.
constexpr mode_t kSetAsideMode = 0750;
// How many ".N" names are tried when a set-aside name is taken already.
constexpr int kMaxNameAttempts = 1000;

std::string withSlash(std::string directory) {
    // The emptiness test comes first because back() needs a character; an empty path becomes "/".
    if (directory.empty() || directory.back() != '/') directory += '/';
    return directory;
}

std::string errorText(int error) { return std::strerror(error); }

// The whole of a regular file below `dirFd`, never following a link and never
// blocking on a FIFO; nothing when it is not one or is larger than a receipt.
std::optional<std::string> readReceiptAt(int dirFd, const char* name) {
    const UniqueFd fd(
        ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    // The type is read from the open descriptor, not from the name again, so the file checked is
    // the file read even if the name is replaced in between.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::size_t>(st.st_size) > kMaxReceiptFileBytes) return std::nullopt;
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after fstat, so the limit is checked again on what was really read; at
        // most one buffer beyond it is ever held.
        if (text.size() > kMaxReceiptFileBytes) return std::nullopt;
    }
    return text;
}

// The names of the regular "*.json" files directly below `dirFd`; nothing
// when the directory cannot be read.
std::optional<std::vector<std::string>> receiptNamesAt(int dirFd) {
    std::vector<std::string> names;
    const bool read = forEachDirectoryEntry(dirFd, [&](const dirent& entry) {
        const std::string_view name = entry.d_name;
        if (!name.ends_with(kReceiptSuffix)) return;
        struct stat st {};
        if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISREG(st.st_mode)) names.emplace_back(name);
    });
    if (!read) return std::nullopt;
    // Directory order is arbitrary; sorting makes the order of listing and moving the same on
    // every run.
    std::sort(names.begin(), names.end());
    return names;
}

// "NAME.json", then "NAME.1.json", "NAME.2.json", ...
std::string attemptName(const std::string& name, int attempt) {
    if (attempt == 0) return name;
    // sizeof counts the terminating zero, so 6 - 1 = 5 characters come off: "a.json" at attempt 2
    // gives the stem "a" and then "a.2.json". The name must end in the suffix, which
    // receiptNamesAt has checked; a shorter one would make the subtraction wrap.
    const std::string stem = name.substr(0, name.size() - (sizeof kReceiptSuffix - 1));
    return stem + "." + std::to_string(attempt) + kReceiptSuffix;
}

// The set-aside directory below the spool directory `spoolFd`, made when
// missing; an invalid descriptor with `error` set when it cannot be had.
UniqueFd openSetAsideDirectory(int spoolFd, const std::string& path, std::string* error) {
    // Creating first and looking at EEXIST afterwards leaves no gap between a check and the
    // creation.
    if (::mkdirat(spoolFd, kSetAsideDirectoryName, kSetAsideMode) == 0) {
        UniqueFd made(::openat(spoolFd, kSetAsideDirectoryName,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat spool {};
        // The umask may have cut the mode given to mkdirat, so group and mode are set on the open
        // descriptor. Only a directory made here gets them; one that existed keeps its own.
        if (made.valid() && ::fstat(spoolFd, &spool) == 0) {
            // The spool's group may list it; a failure here only narrows that.
            (void)::fchown(made.get(), static_cast<uid_t>(-1), spool.st_gid);
            (void)::fchmod(made.get(), kSetAsideMode);
        }
        if (!made.valid()) *error = "cannot open the directory " + path + ": " + errorText(errno);
        return made;
    }
    if (errno != EEXIST) {
        *error = "cannot create the directory " + path + ": " + errorText(errno);
        return UniqueFd();
    }
    UniqueFd existing(
        ::openat(spoolFd, kSetAsideDirectoryName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!existing.valid()) {
        // Kept before the message is built, since allocating strings may change errno.
        const int err = errno;
        *error = path + (err == ENOTDIR || err == ELOOP ? std::string(" is not a directory")
                                                        : ": " + errorText(err));
    }
    return existing;
}

std::string moveError(const std::string& from, const std::string& to, const std::string& why) {
    return "cannot move " + loggable(from) + " to " + to + ": " + why;
}

}  // namespace

std::string setAsideDirectory(const Installation& installation) {
    return withSlash(installation.paths.spoolDirectory) + kSetAsideDirectoryName + "/";
}

std::optional<std::string> receiptPrinterID(const std::string& text) {
    const auto value = json::parse(text);
    // begin() may be dereferenced only when there is a member: {"q1": {}} gives "q1", while {} and
    // [] give nothing.
    if (!value || !value->is_object() || value->empty()) return std::nullopt;
    return value->begin().key();
}

std::optional<std::vector<SetAsideReceipt>> setAsideReceipts(const Installation& installation) {
    const std::string directory = setAsideDirectory(installation);
    const UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid()) {
        if (errno == ENOENT) return std::vector<SetAsideReceipt>{};
        return std::nullopt;
    }
    const auto names = receiptNamesAt(dirFd.get());
    if (!names) return std::nullopt;
    std::vector<SetAsideReceipt> receipts;
    for (const auto& name : *names) {
        SetAsideReceipt receipt{name, {}};
        if (const auto text = readReceiptAt(dirFd.get(), name.c_str())) {
            receipt.printerID = receiptPrinterID(*text).value_or("");
        }
        receipts.push_back(std::move(receipt));
    }
    return receipts;
}

bool setAsideReceiptsOf(const std::set<std::string>& printerIDs, const Installation& installation,
                        std::string* error, std::size_t* moved) {
    // Callers may pass null for either result; pointing them at locals lets the code below write
    // without testing.
    std::string ignored;
    if (!error) error = &ignored;
    std::size_t ignoredCount = 0;
    if (!moved) moved = &ignoredCount;
    *moved = 0;
    // Returns before the spool is opened, so a missing spool directory is no failure when no
    // printer is asked for.
    if (printerIDs.empty()) return true;
    const std::string spool = withSlash(installation.paths.spoolDirectory);
    const UniqueFd spoolFd(::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!spoolFd.valid()) {
        *error = "cannot open the spool directory " + spool + ": " + errorText(errno);
        return false;
    }
    const auto names = receiptNamesAt(spoolFd.get());
    if (!names) {
        *error = "cannot list the spool directory " + spool + ": " + errorText(errno);
        return false;
    }
    const std::string asidePath = setAsideDirectory(installation);
    // Opened at the first matching receipt and reused for the rest, so a run that matches nothing
    // creates no directory.
    UniqueFd asideFd;
    for (const auto& name : *names) {
        const auto text = readReceiptAt(spoolFd.get(), name.c_str());
        if (!text) continue;  // gone since the listing, or not a receipt
        const auto printerID = receiptPrinterID(*text);
        if (!printerID || printerIDs.count(*printerID) == 0) continue;
        if (!asideFd.valid()) {
            asideFd = openSetAsideDirectory(spoolFd.get(), asidePath, error);
            if (!asideFd.valid()) return false;
        }
        bool done = false;
        // Attempt 0 keeps the name and the last, 999, gives "NAME.999.json". Only EEXIST leads to
        // another round; the kernel tests and renames in one step, so a name taken by another
        // process meanwhile is also just skipped.
        for (int attempt = 0; attempt < kMaxNameAttempts && !done; ++attempt) {
            const std::string target = attemptName(name, attempt);
            // Never over a receipt set aside before.
            if (::renameat2(spoolFd.get(), name.c_str(), asideFd.get(), target.c_str(),
                            RENAME_NOREPLACE) == 0) {
                done = true;
                ++*moved;
            } else if (errno == ENOENT) {
                done = true;  // uploaded or taken away since it was read
            } else if (errno != EEXIST) {
                *error = moveError(spool + name, asidePath, errorText(errno));
                // Receipts moved earlier in the loop stay set aside and remain counted in `moved`;
                // a later call finds only the rest in the spool.
                return false;
            }
        }
        if (!done) {
            *error = moveError(spool + name, asidePath, "every name is taken");
            return false;
        }
    }
    return true;
}

}  // namespace tallyra
