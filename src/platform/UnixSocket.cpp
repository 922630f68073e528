#include "UnixSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "UniqueFd.h"

namespace tallyra {

bool unixSocketAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

namespace {

enum class Holder { kLive, kGone, kUnknown };

// Whether some process is bound to the socket at `address`: a connect is
// refused only when nobody is. The probe never waits: a listener whose queue
// is full (EAGAIN) is alive all the same.
Holder probeHolder(const sockaddr_un& address, int type) {
    const UniqueFd probe(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return Holder::kUnknown;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return Holder::kLive;
    }
    switch (errno) {
        case EAGAIN:
            return Holder::kLive;
        case ECONNREFUSED:
        case ENOENT:  // gone since it was looked at
            return Holder::kGone;
        default:
            return Holder::kUnknown;
    }
}

}  // namespace

StaleSocket clearStaleSocket(const std::string& path, const sockaddr_un& address, int type) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? StaleSocket::kCleared : StaleSocket::kCannotExamine;
    }
    // Never remove a file, a directory or a link that happens to carry the name.
    if (!S_ISSOCK(st.st_mode)) return StaleSocket::kNotASocket;
    switch (probeHolder(address, type)) {
        case Holder::kLive:
            return StaleSocket::kHeld;
        case Holder::kUnknown:
            return StaleSocket::kCannotProbe;
        case Holder::kGone:
            break;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return StaleSocket::kCannotRemove;
    return StaleSocket::kCleared;
}

bool OwnSocketFile::note(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    path_ = path;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    noted_ = true;
    return true;
}

bool OwnSocketFile::stillThere() const {
    struct stat st {};
    return noted_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ &&
           st.st_ino == inode_;
}

void OwnSocketFile::remove() const {
    if (stillThere()) ::unlink(path_.c_str());
}

}  // namespace tallyra
