// The listening socket of the product's small root services (the
// file-writing helper and the upload-setting service), and who may talk to
// them. Both serve one UNIX stream socket: the one systemd's socket unit
// hands over, or one they make themselves at their fixed path with a group
// and mode; both check every peer's credentials against the user and group
// databases. One copy here, so that the two never drift apart in what they
// accept.
//
// Failures are returned with a message fit for the service's log (the
// services log each at LOG_ERR).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra {

// A group that a service's socket file is given, by name; nothing in `gid`:
// the group does not exist here, and the socket is root's alone.
struct ServiceGroup {
    std::string name;
    std::optional<gid_t> gid;
};

struct ServiceListener {
    UniqueFd fd;
    OwnSocketFile file;  // the socket file made by listenOnServiceSocket
    // Handed over by systemd's socket unit, which owns the socket file (its
    // group and mode) and removes it: the service leaves the file alone.
    bool activated = false;
};

enum class SocketActivation { kNone, kTaken, kRefused };

// The listening socket passed by socket activation (LISTEN_PID, LISTEN_FDS,
// the descriptor 3), if there is one; the variables are removed from the
// environment once read. Only one socket is taken, and only a listening
// UNIX stream socket bound at `path`: anything else is a unit that does not
// belong to this service, and serving on it would admit peers the socket's
// mode was never meant to admit. On kRefused `error` says why.
SocketActivation takeActivatedSocket(const std::string& path, ServiceListener* listener,
                                     std::string* error);

// The listen backlog of a service that serves one connection at a time and
// has few clients (the file-writing helper).
inline constexpr int kServiceBacklog = 16;

// Makes the socket at `path` and listens on it with `backlog` (connections
// not yet accepted): the missing directories (0755, so that the clients
// reach it), then the socket, given `group` and mode 0660 (0600 without the
// group). A socket nobody listens on is left from an earlier run and goes;
// one that answers belongs to a running service, which `holder` names in
// the message ("another helper"). False with `error` set when the socket
// cannot be made.
bool listenOnServiceSocket(const std::string& path, const ServiceGroup& group,
                           const std::string& holder, int backlog, ServiceListener* listener,
                           std::string* error);

// The group's ID; nothing when there is no such group.
std::optional<gid_t> lookUpGroup(const std::string& name);

// The name of the group `gid`; nothing when there is no such group.
std::optional<std::string> groupNameOf(gid_t gid);

struct UserEntry {
    uid_t uid = 0;
    gid_t gid = 0;  // the primary group
};

// The user's IDs; nothing when there is no such user.
std::optional<UserEntry> lookUpUser(const std::string& name);

// Whether the group database makes the user `uid` a member of `gid` (as
// primary or supplementary group). The database decides, not the groups the
// peer process happens to hold.
bool isGroupMember(uid_t uid, gid_t gid);

// The credentials of the process at the other end of `connection`, from the
// kernel (SO_PEERCRED); nothing with errno set when they cannot be read.
std::optional<ucred> peerCredentials(int connection);

}  // namespace tallyra
