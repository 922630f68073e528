#include "Notify.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Files.h"
#include "Installation.h"
#include "Signals.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra {

namespace {

bool validName(const char* name) {
    if (!name || !*name) return false;
    const std::string_view n(name);
    if (n == "." || n == "..") return false;
    return n.find('/') == std::string_view::npos;
}

struct Registration {
    UniqueFd socket;
    UniqueFd stopRead;
    UniqueFd stopWrite;
    // Changes in the notify directory, to notice that the socket path no
    // longer names our socket; invalid when inotify is not available.
    UniqueFd watch;
    std::string path;
    OwnSocketFile bound;  // the socket file at `path` once bound
    std::thread listener;
    std::atomic<bool> ended{false};
    std::atomic<int> endSignal{0};
};

// Every datagram on the socket is one post; each becomes one kill(). Returns
// true when it was stopped by notify_cancel, false when it ended on its own:
// a poll error, a socket error, or the socket gone from its path (no post
// can reach it any more).
bool listenForPosts(const Registration& reg, int signalNumber) {
    const int socketFd = reg.socket.get();
    for (;;) {
        pollfd fds[3] = {
            {socketFd, POLLIN, 0}, {reg.stopRead.get(), POLLIN, 0}, {reg.watch.get(), POLLIN, 0}};
        if (::poll(fds, reg.watch.valid() ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return true;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
        if (fds[2].revents != 0) {
            char events[4096];
            while (::read(reg.watch.get(), events, sizeof events) > 0) {
            }
            if (!reg.bound.stillThere()) return false;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        char buffer[64];
        for (;;) {
            const ssize_t got = ::recv(socketFd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0) {
                if (errno == EINTR) continue;
                break;  // drained
            }
            ::kill(::getpid(), signalNumber);
        }
    }
}

void listen(Registration* reg, int signalNumber) {
    if (listenForPosts(*reg, signalNumber)) return;
    // Ended on its own: the receiver learns that no more posts will come.
    // (The setter of the end signal checks `ended` after storing it, so one
    // of the two raises it.)
    reg->ended = true;
    if (const int endSignal = reg->endSignal.load(); endSignal != 0) ::kill(::getpid(), endSignal);
}

// The registrations of this process. Deliberately never destroyed: a
// registration lives as long as the process unless it is cancelled, and its
// listener thread must not be torn down by static destruction at exit.
struct Registry {
    std::mutex mutex;
    int nextToken = 1;
    std::map<int, std::unique_ptr<Registration>> entries;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

}  // namespace

std::string notifySocketPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

int notify_register_signal(const std::string& directory, const char* name, int signalNumber,
                           int* token) {
    if (!token) return kNotifyStatusInvalidToken;
    if (!validName(name)) return kNotifyStatusInvalidName;
    if (signalNumber <= 0 || signalNumber >= NSIG) return kNotifyStatusInvalidSignal;

    auto reg = std::make_unique<Registration>();
    reg->path = notifySocketPath(directory, name);
    sockaddr_un address{};
    if (!unixSocketAddress(reg->path, address)) return kNotifyStatusInvalidName;
    // Posters of every user must reach the socket: 0755 whatever the umask.
    if (!makeDirectories(directory, 0755, nullptr)) return kNotifyStatusNoDirectory;

    reg->socket = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!reg->socket.valid()) return kNotifyStatusSocketFailed;
    const auto* sa = reinterpret_cast<const sockaddr*>(&address);
    if (::bind(reg->socket.get(), sa, sizeof address) != 0) {
        if (errno != EADDRINUSE) return kNotifyStatusSocketFailed;
        // A socket left behind by a process that is gone is removed, and
        // the name taken over.
        switch (clearStaleSocket(reg->path, address, SOCK_DGRAM)) {
            case StaleSocket::kCleared:
                break;
            case StaleSocket::kHeld:
                return kNotifyStatusNameTaken;
            case StaleSocket::kNotASocket:
                return kNotifyStatusPathTaken;
            case StaleSocket::kCannotExamine:
            case StaleSocket::kCannotProbe:
            case StaleSocket::kCannotRemove:
                return kNotifyStatusSocketFailed;
        }
        if (::bind(reg->socket.get(), sa, sizeof address) != 0) {
            return errno == EADDRINUSE ? kNotifyStatusNameTaken : kNotifyStatusSocketFailed;
        }
    }
    // Every local process may post; a post carries nothing but the wake-up.
    if (::chmod(reg->path.c_str(), 0666) != 0 || !reg->bound.note(reg->path)) {
        ::unlink(reg->path.c_str());
        return kNotifyStatusSocketFailed;
    }

    int stopPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        ::unlink(reg->path.c_str());
        return kNotifyStatusSocketFailed;
    }
    reg->stopRead = UniqueFd(stopPipe[0]);
    reg->stopWrite = UniqueFd(stopPipe[1]);
    // Without inotify the listener still serves posts; it only cannot tell
    // that its socket was removed.
    reg->watch = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (reg->watch.valid() &&
        ::inotify_add_watch(reg->watch.get(), directory.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        reg->watch.reset();
    }

    // The listener inherits a mask with every signal blocked, so the signal it
    // raises is never taken by it and stays pending for the process's own thread.
    bool started = true;
    {
        const ScopedSignalBlock blocked(allSignals());
        try {
            reg->listener = std::thread(listen, reg.get(), signalNumber);
        } catch (const std::system_error&) {
            started = false;
        }
    }
    if (!started) {
        ::unlink(reg->path.c_str());
        return kNotifyStatusSocketFailed;
    }

    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    *token = r.nextToken++;
    r.entries.emplace(*token, std::move(reg));
    return kNotifyStatusOK;
}

int notify_register_signal(const char* name, int signalNumber, int* token) {
    return notify_register_signal(InstallationPaths::installed().notifyDirectory, name,
                                  signalNumber, token);
}

int notify_cancel(int token) {
    std::unique_ptr<Registration> reg;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.entries.find(token);
        if (it == r.entries.end()) return kNotifyStatusInvalidToken;
        reg = std::move(it->second);
        r.entries.erase(it);
    }
    const char stop = 1;
    while (::write(reg->stopWrite.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    if (reg->listener.joinable()) reg->listener.join();
    // Only our own socket: another process may have taken the name since.
    reg->bound.remove();
    return kNotifyStatusOK;
}

int notify_set_end_signal(int token, int endSignal) {
    if (endSignal <= 0 || endSignal >= NSIG) return kNotifyStatusInvalidSignal;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(token);
    if (it == r.entries.end()) return kNotifyStatusInvalidToken;
    Registration& reg = *it->second;
    reg.endSignal = endSignal;
    if (reg.ended) ::kill(::getpid(), endSignal);
    return kNotifyStatusOK;
}

bool notify_listening(int token) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(token);
    return it != r.entries.end() && !it->second->ended;
}

int notify_post(const std::string& directory, const char* name) {
    if (!validName(name)) {
        errno = EINVAL;
        return kNotifyStatusInvalidName;
    }
    sockaddr_un address{};
    if (!unixSocketAddress(notifySocketPath(directory, name), address)) {
        errno = ENAMETOOLONG;
        return kNotifyStatusInvalidName;
    }
    UniqueFd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender.valid()) return kNotifyStatusPostFailed;
    const char wake = 1;
    for (;;) {
        if (::sendto(sender.get(), &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&address), sizeof address) == 1) {
            return kNotifyStatusOK;
        }
        switch (errno) {
            case EINTR:
                continue;
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                // The receiver's queue is full of posts it has not read yet;
                // reading them raises the signal, which this post merges into.
                return kNotifyStatusOK;
            case ENOENT:
            case ENOTDIR:
            case ECONNREFUSED:
            case EPROTOTYPE:
                return kNotifyStatusNoReceiver;
            default:
                return kNotifyStatusPostFailed;
        }
    }
}

int notify_post(const char* name) {
    return notify_post(InstallationPaths::installed().notifyDirectory, name);
}

}  // namespace tallyra
