// UNIX-domain socket files: the address of a path, making way for a socket
// at a path that an earlier process left behind, and removing one's own
// socket file without touching one that another process has put there since.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace tallyra {

// The address of a UNIX-domain socket path, for bind and connect with the
// full size of the structure. A path that does not fit (with its terminating
// zero) gives false: it is never cut short into another path.
bool unixSocketAddress(const std::string& path, sockaddr_un& address);

// What lies at a socket path, as clearStaleSocket found it.
enum class StaleSocket {
    kCleared,        // nothing is there now: there was nothing, or a socket nobody held (removed)
    kHeld,           // a live process is bound to the socket there
    kNotASocket,     // something else lies at the path; it is left alone
    kCannotExamine,  // lstat failed
    kCannotProbe,    // whether a process holds the socket cannot be told
    kCannotRemove,   // the socket nobody held could not be removed
};

// Makes way at `path` (whose address is `address`) for a socket of `type`
// (SOCK_STREAM or SOCK_DGRAM): a socket that a connect is refused at was
// left by a process that is gone, and is removed; one that takes the
// connect belongs to a live process and stays, and so does anything that is
// not a socket. On the kCannot... outcomes errno holds the reason.
StaleSocket clearStaleSocket(const std::string& path, const sockaddr_un& address, int type);

// A socket file that this process bound, known by device and inode, so that
// a socket that another process has bound at the same path since is never
// taken for it.
class OwnSocketFile {
  public:
    OwnSocketFile() = default;

    // Notes the socket file now at `path` (right after the bind); false
    // when it cannot be examined (errno set).
    bool note(const std::string& path);

    // True while the path still names the socket that was noted.
    bool stillThere() const;

    // Removes the socket file, but only while the path still names it.
    void remove() const;

  private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool noted_ = false;
};

}  // namespace tallyra
