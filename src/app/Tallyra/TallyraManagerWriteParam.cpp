// TallyraManager::writeParam: the application's saving of the account file.
// The application never writes the file itself: it sends the encrypted
// account dictionary to the file-writing helper, one connection per save,
// and the end of the connection marks the end of the data.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "CipherManager.h"
#include "DiagnosticLog.h"
#include "TallyraManager.h"
#include "UnixSocket.h"

namespace tallyra {

namespace {

// A helper that closes early must not end the application: a plain write to
// a closed socket raises SIGPIPE, so the send is told not to.
ssize_t sendWithoutSignal(int socket, const void* data, std::size_t length) {
    return ::send(socket, data, length, MSG_NOSIGNAL);
}

std::atomic<TallyraManager::SocketWrite> gSocketWrite{&sendWithoutSignal};

// Pacing of the transfer to the helper, after every successful write.
constexpr useconds_t kPauseAfterWrite = 50000;

class SocketFd {
  public:
    explicit SocketFd(int fd) : fd_(fd) {}
    ~SocketFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

void TallyraManager::setSocketWriteForTesting(SocketWrite write) {
    gSocketWrite.store(write ? write : &sendWithoutSignal);
}

bool TallyraManager::writeParam(const json::Value& dictionary, const Installation& installation) {
    std::string error;
    const auto text = json::pretty(dictionary, &error);
    if (!text) {
        diagnosticLog("[NSJSONSerialization dataWithJSONObject:options:error: failed. error = %s",
                      error.c_str());
        return false;
    }

    const auto ciphertext = CipherManager::sharedManager().crypto(Bytes(text->begin(), text->end()),
                                                                  CipherManager::kEncrypt);
    if (!ciphertext) {
        // Only a broken configuration gets here. Sending nothing would make
        // the helper refuse the save anyway; say so and report the failure.
        diagnosticLog("Couldn't encrypt the account file content; nothing was saved.");
        return false;
    }

    // Close-on-exec: a browser started from another thread must not inherit
    // the connection and so keep the helper waiting for its end.
    SocketFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        std::perror("socket");
        return false;
    }

    // The installation always names a socket, so a path that does not fit
    // is one too long.
    sockaddr_un address;
    if (!unixSocketAddress(installation.paths.helperSocket, address)) {
        errno = ENAMETOOLONG;
        std::perror("connect");
        return false;
    }
    if (::connect(socket.get(), reinterpret_cast<const struct sockaddr*>(&address),
                  sizeof(struct sockaddr_un)) != 0) {
        std::perror("connect");
        return false;
    }

    // The bytes go out from a zero-filled send buffer of their own.
    const std::size_t length = ciphertext->size();
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[length]());
    if (!buffer) {
        diagnosticLog("Memory allocation error.");
        return false;
    }
    std::memcpy(buffer.get(), ciphertext->data(), length);

    const SocketWrite write = gSocketWrite.load();
    std::size_t written = 0;
    while (written < length) {
        const ssize_t result = write(socket.get(), buffer.get() + written, length - written);
        // A write that moves nothing would repeat for ever; it ends the save
        // like a failed one.
        if (result <= 0) {
            diagnosticLog("write returned %ld", static_cast<long>(result));
            return false;
        }
        written += static_cast<std::size_t>(result);
        ::usleep(kPauseAfterWrite);
    }
    return true;
}

}  // namespace tallyra
