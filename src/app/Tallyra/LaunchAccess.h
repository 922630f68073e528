// LaunchAccess: whether the user who runs the setup window may read the
// account file and connect to the file-writing helper's socket, decided at
// launch from the permission bits and owners of the paths and the user's
// identity (user, group and supplementary groups), without opening or
// connecting to anything. ViewController::readLaunchState asks it, so that a
// user outside the printer administrators hears why at once, instead of after
// typing a password and creating a cloud device whose record cannot be saved.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Installation.h"

namespace tallyra::app {

// Who asks: what the kernel compares with a file's owner and group.
struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups

    // The real identity of this process: the rights the user has.
    static UserIdentity current();
};

// What a path's permissions are decided by.
struct FileOwnership {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

// Whether `user` has every right in `want` (R_OK, W_OK, X_OK bits) on a file
// with `file`'s mode and owners, as the kernel decides it: the owner's bits
// for its owner, else the group's bits for a member of its group, else the
// others' bits. Root has every right.
bool permits(const FileOwnership& file, const UserIdentity& user, int want);

// Why `user` may not read the account file or connect to the helper socket
// of `paths` (a directory on the way not searchable, the file not readable,
// the socket not writable), in words for the user that name the path and the
// printer administrators' group; nothing when both are usable, or not there
// yet (a missing file or socket is no question of rights).
std::optional<std::string> launchAccessProblem(const InstallationPaths& paths,
                                               const UserIdentity& user);

}  // namespace tallyra::app
