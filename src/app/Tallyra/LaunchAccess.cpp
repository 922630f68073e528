#include "LaunchAccess.h"

#include <InstallationConstants.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tallyra::app {

namespace {

// The ownership of `path` (following links, as an open or connect does);
// nothing when it cannot be read (missing: nothing to decide).
std::optional<FileOwnership> ownershipOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileOwnership{st.st_mode, st.st_uid, st.st_gid};
}

// The first place on the way to `path` that refuses `user`: a directory it
// may not search, or `path` itself without the rights `want`. Empty when the
// way is open or ends at something missing.
std::string refusingPlace(const std::string& path, const UserIdentity& user, int want) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string directory = path.substr(0, slash);
        const std::optional<FileOwnership> dir = ownershipOf(directory);
        if (!dir) return std::string();
        if (!permits(*dir, user, X_OK)) return directory;
    }
    const std::optional<FileOwnership> file = ownershipOf(path);
    if (file && !permits(*file, user, want)) return path;
    return std::string();
}

// What to do about it: the command that adds `user` to the printer
// administrators (USER where the user has no name to give).
std::string adviceToJoin(const UserIdentity& user) {
    const passwd* entry = ::getpwuid(user.uid);
    const std::string name = entry && entry->pw_name && *entry->pw_name ? entry->pw_name : "USER";
    return std::string(" Only root and members of group ") + constants::kAdminGroup +
           " (printer administrators) may. An administrator adds you with \"sudo usermod -aG " +
           constants::kAdminGroup + " " + name + "\"; then log out and log in again.";
}

// " (Permission denied at PLACE)", or without the place when it is the path
// already named.
std::string denied(const std::string& place, const std::string& path) {
    return place == path ? std::string(" (Permission denied)")
                         : " (Permission denied at " + place + ")";
}

}  // namespace

UserIdentity UserIdentity::current() {
    UserIdentity user;
    user.uid = ::getuid();
    user.gid = ::getgid();
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        user.groups.resize(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, user.groups.data());
        user.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return user;
}

bool permits(const FileOwnership& file, const UserIdentity& user, int want) {
    if (user.uid == 0) return true;
    // The classes do not add up: an owner is judged by the owner's bits
    // alone, even where the group's or the others' would allow more.
    int shift = 0;
    if (user.uid == file.owner) {
        shift = 6;
    } else if (user.gid == file.group ||
               std::find(user.groups.begin(), user.groups.end(), file.group) != user.groups.end()) {
        shift = 3;
    }
    const int granted = static_cast<int>((file.mode >> shift) & 07);
    return (granted & want) == want;
}

std::optional<std::string> launchAccessProblem(const InstallationPaths& paths,
                                               const UserIdentity& user) {
    if (const std::string place = refusingPlace(paths.accountFile, user, R_OK); !place.empty()) {
        return "You may not read the account file " + paths.accountFile +
               denied(place, paths.accountFile) + "." + adviceToJoin(user);
    }
    // Connecting to a UNIX socket takes the right to write it.
    if (const std::string place = refusingPlace(paths.helperSocket, user, W_OK); !place.empty()) {
        return "You may not save the account file: the file-writing helper's socket " +
               paths.helperSocket + " refuses your user" + denied(place, paths.helperSocket) + "." +
               adviceToJoin(user);
    }
    return std::nullopt;
}

}  // namespace tallyra::app
