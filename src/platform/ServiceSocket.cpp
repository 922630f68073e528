#include "ServiceSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Files.h"

namespace tallyra {

namespace {

// The directories made for the socket: its clients must be able to pass.
constexpr mode_t kDirectoryMode = 0755;
// The user and group databases answer into a buffer of the caller's; a
// larger one is tried while they say it is too small, up to this size.
constexpr std::size_t kMaxDatabaseBuffer = std::size_t{1} << 20;

std::string errorText(int error) { return std::strerror(error); }

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes way for the socket: a socket nobody listens on is left from an
// earlier run and goes; one that answers belongs to a running service.
bool clearSocketPath(const std::string& path, const struct sockaddr_un& address,
                     const std::string& holder, std::string* error) {
    switch (clearStaleSocket(path, address, SOCK_STREAM)) {
        case StaleSocket::kCleared:
            return true;
        case StaleSocket::kHeld:
            *error = holder + " is already listening on " + path;
            return false;
        case StaleSocket::kNotASocket:
            *error = path + " exists and is not a socket; not replacing it";
            return false;
        case StaleSocket::kCannotExamine:
            *error = "cannot examine " + path + ": " + errorText(errno);
            return false;
        case StaleSocket::kCannotProbe:
            *error = "cannot tell whether " + holder + " is listening on " + path + ": " +
                     errorText(errno);
            return false;
        case StaleSocket::kCannotRemove:
            *error = "cannot remove the stale socket " + path + ": " + errorText(errno);
            return false;
    }
    return false;
}

}  // namespace

SocketActivation takeActivatedSocket(const std::string& path, ServiceListener* listener,
                                     std::string* error) {
    constexpr int kFirstPassedFd = 3;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    // The variables count only when LISTEN_PID names this very process: a child may inherit them
    // from the parent they were meant for. In that case they stay in the environment.
    if (!pid || !count || std::to_string(::getpid()) != pid) return SocketActivation::kNone;
    // Copied first, because unsetenv may invalidate the text that getenv returned.
    const std::string fdCount = count;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (fdCount != "1") {
        *error = "socket activation passed " + fdCount + " sockets; expected exactly one";
        return SocketActivation::kRefused;
    }
    const int fd = kFirstPassedFd;
    int type = 0;
    int domain = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    struct sockaddr_un bound {};
    socklen_t boundLength = sizeof bound;
    const bool isStream =
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    // getsockopt overwrites length with the size it stored, so it is set anew before each call.
    length = sizeof domain;
    const bool isUnix =
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
    length = sizeof listening;
    const bool isListening =
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 1;
    // An unbound socket reports no more than the offset of sun_path, so that is tested before the
    // subtraction. The length may count the terminating zero, which strnlen leaves out: with an
    // offset of 2, "/run/a" reports 9, and strnlen looks at 7 bytes and finds 6.
    const bool atPath =
        isUnix &&
        ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &boundLength) == 0 &&
        boundLength > offsetof(struct sockaddr_un, sun_path) &&
        std::string(bound.sun_path,
                    ::strnlen(bound.sun_path,
                              boundLength - offsetof(struct sockaddr_un, sun_path))) == path;
    if (!isStream || !isUnix || !isListening || !atPath) {
        *error =
            "socket activation passed a socket that is not a listening UNIX stream socket at " +
            path;
        return SocketActivation::kRefused;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The listener takes the descriptor only after all the checks. Nothing is noted in
    // listener->file here, so its remove() has no claim on the socket file, which is systemd's.
    listener->fd.reset(fd);
    listener->activated = true;
    return SocketActivation::kTaken;
}

bool listenOnServiceSocket(const std::string& path, const ServiceGroup& group,
                           const std::string& holder, int backlog, ServiceListener* listener,
                           std::string* error) {
    struct sockaddr_un address {};
    if (!unixSocketAddress(path, address)) {
        *error = "the socket path " + path + " is too long";
        return false;
    }
    if (!makeDirectories(parentOf(path), kDirectoryMode, error)) return false;
    if (!clearSocketPath(path, address, holder, error)) return false;

    listener->fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener->fd.valid()) {
        *error = "cannot create the socket: " + errorText(errno);
        return false;
    }
    // The umask (0077) keeps the new socket root-only until it has its group.
    if (::bind(listener->fd.get(), reinterpret_cast<const struct sockaddr*>(&address),
               sizeof(struct sockaddr_un)) != 0) {
        *error = "cannot bind " + path + ": " + errorText(errno);
        return false;
    }
    if (group.gid && ::chown(path.c_str(), static_cast<uid_t>(-1), *group.gid) != 0) {
        *error = "cannot give " + path + " to group " + group.name + ": " + errorText(errno);
        ::unlink(path.c_str());
        return false;
    }
    if (::chmod(path.c_str(), group.gid ? 0660 : 0600) != 0) {
        *error = "cannot set the mode of " + path + ": " + errorText(errno);
        ::unlink(path.c_str());
        return false;
    }
    listener->file.note(path);
    if (::listen(listener->fd.get(), backlog) != 0) {
        *error = "cannot listen on " + path + ": " + errorText(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

std::optional<gid_t> lookUpGroup(const std::string& name) {
    std::vector<char> buffer(4096);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // getgrnam_r returns its error instead of setting errno. The buffer doubles from 4096
        // bytes and reaches 1 MiB after eight rounds; ERANGE at that size falls through to the
        // failure below.
        if (rc == ERANGE && buffer.size() < kMaxDatabaseBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Zero with a null result means no such group; a database error gives the same empty
        // answer, so callers cannot tell the two apart.
        if (rc != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
}

std::optional<std::string> groupNameOf(gid_t gid) {
    std::vector<char> buffer(4096);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxDatabaseBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return std::string(found->gr_name);
    }
}

std::optional<UserEntry> lookUpUser(const std::string& name) {
    std::vector<char> buffer(4096);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxDatabaseBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return UserEntry{found->pw_uid, found->pw_gid};
    }
}

bool isGroupMember(uid_t uid, gid_t gid) {
    std::vector<char> buffer(4096);
    // Kept outside the loop, unlike in the look-ups above: found points at entry, and its pw_name
    // into buffer, and getgrouplist still needs both below.
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxDatabaseBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return false;
        break;
    }
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        // The primary group passed in is part of the list. When the array is too small the call
        // gives -1 and puts the number needed in count: a user in 40 groups fails with 32, then
        // succeeds with 40.
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // Without a larger count another round would fail the same way, so the answer is no
        // instead of an endless loop.
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    for (const gid_t g : groups) {
        if (g == gid) return true;
    }
    return false;
}

std::optional<ucred> peerCredentials(int connection) {
    struct ucred peer {};
    socklen_t peerLength = sizeof peer;
    // The kernel recorded these when the connection was made, so a later change of the peer's IDs
    // does not show.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
        return std::nullopt;
    }
    return peer;
}

}  // namespace tallyra
