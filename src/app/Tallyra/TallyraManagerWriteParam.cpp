// TallyraManager::writeParam: the application's saving of the account file.
// The application never writes the file itself: it sends the encrypted
// account dictionary to the file-writing helper, one connection per save,
// and the end of the connection marks the end of the data. The helper then
// answers with one byte (SaveAnswer.h), the only proof of a save.
#include <InstallationConstants.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "CipherManager.h"
#include "DiagnosticLog.h"
#include "SaveAnswer.h"
#include "TallyraManager.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra::app {

namespace {

// A helper that closes early must not end the application: a plain write to
// a closed socket raises SIGPIPE, so the send is told not to.
ssize_t sendWithoutSignal(int socket, const void* data, std::size_t length) {
    return ::send(socket, data, length, MSG_NOSIGNAL);
}

std::atomic<TallyraManager::SocketWrite> gSocketWrite{&sendWithoutSignal};

// Pacing of the transfer to the helper, after every successful write.
constexpr useconds_t kPauseAfterWrite = 50000;

// The window saves on its own thread: a helper that does not take the
// connection or the data (its listen queue full, or stuck) must not hold it
// longer than this, well inside the helper's own limit for a silent client.
constexpr std::chrono::milliseconds kSaveLimit{5000};

using Clock = std::chrono::steady_clock;

// Bounds the next connect or send (SO_SNDTIMEO) or receive (SO_RCVTIMEO) on
// `socket` by the time left until `deadline` (a UNIX socket's connect waits
// under the send timeout too).
bool boundBy(int socket, Clock::time_point deadline, int option = SO_SNDTIMEO) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        errno = ETIMEDOUT;
        return false;
    }
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(left.count() / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    return ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// What a failed exchange with the helper means to the user, in words they can
// act on.
Error helperFailure(int error, const std::string& socketPath) {
    std::string text;
    switch (error) {
        case ENOENT:
        case ECONNREFUSED:
            text =
                "The file-writing helper (tallyra-write-file-helper) is not running: nothing "
                "listens on " +
                socketPath + ". Start the helper, then try again.";
            break;
        case EACCES:
        case EPERM:
        case EPIPE:
        case ECONNRESET:
            text = std::string(
                       "The file-writing helper refused the connection: only root and "
                       "members of group ") +
                   constants::kAdminGroup +
                   " (printer administrators) may save the account file. Ask your administrator "
                   "to add your user to that group, log in again, then try again.";
            break;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT:
            text = "The file-writing helper did not take the account data within " +
                   std::to_string(kSaveLimit.count() / 1000) +
                   " seconds. Check that it is running, then try again.";
            break;
        case ENAMETOOLONG:
            text = "The helper socket path " + socketPath + " is too long for a socket.";
            break;
        default:
            text = std::string("The account data could not be sent to the file-writing helper: ") +
                   std::strerror(error) + ".";
            break;
    }
    return Error{kSaveErrorDomain, error, text};
}

// What the helper's answer `code` to a save that it received whole means
// to the user; nullopt for a save.
std::optional<Error> answerFailure(char code, const std::string& accountFile) {
    const std::string file =
        "The file-writing helper could not save the account file " + accountFile + ": ";
    const std::string log =
        " The helper's log (journalctl -u tallyra-write-file-helper) names the fault.";
    switch (code) {
        case save_answer::kSaved:
            return std::nullopt;
        case save_answer::kNoSpace:
            return Error{
                kSaveErrorDomain, ENOSPC,
                file + std::strerror(ENOSPC) + ". Free some space on that disk, then try again."};
        case save_answer::kNotPermitted:
            return Error{kSaveErrorDomain, EACCES,
                         file +
                             "the helper may not write there (permission denied, or a "
                             "read-only file system)." +
                             log};
        case save_answer::kNoDirectory:
            return Error{kSaveErrorDomain, ENOTDIR,
                         file +
                             "its directory is missing and cannot be made, or a part of its "
                             "path is not a directory." +
                             log};
        case save_answer::kNotAFile:
            return Error{
                kSaveErrorDomain, EISDIR,
                file + "something that is not a file (a directory) lies at its path." + log};
        case save_answer::kIoError:
            return Error{kSaveErrorDomain, EIO, file + std::strerror(EIO) + "." + log};
        case save_answer::kRefused:
            return Error{kSaveErrorDomain, EBADMSG,
                         "The file-writing helper refused the account data as incomplete or "
                         "malformed; the account file is unchanged." +
                             log};
        default:
            return Error{kSaveErrorDomain, EPROTO,
                         "The file-writing helper gave an answer that this application does not "
                         "know; the account file may not have been saved." +
                             log};
    }
}

void report(Error* failure, Error error) {
    if (failure) *failure = std::move(error);
}

}  // namespace

void TallyraManager::setSocketWriteForTesting(SocketWrite write) {
    gSocketWrite.store(write ? write : &sendWithoutSignal);
}

bool TallyraManager::writeParam(const json::Value& dictionary, const Installation& installation,
                                Error* failure) {
    const Clock::time_point deadline = Clock::now() + kSaveLimit;
    std::string error;
    const auto text = json::pretty(dictionary, &error);
    if (!text) {
        diagnosticLog("[NSJSONSerialization dataWithJSONObject:options:error: failed. error = %s",
                      error.c_str());
        report(failure, Error{kSaveErrorDomain, 0,
                              "The account data could not be written as JSON text: " + error});
        return false;
    }

    const auto ciphertext = CipherManager::sharedManager().crypto(Bytes(text->begin(), text->end()),
                                                                  CipherManager::kEncrypt);
    if (!ciphertext) {
        // Only a broken configuration gets here. Sending nothing would make
        // the helper refuse the save anyway; say so and report the failure.
        diagnosticLog("Couldn't encrypt the account file content; nothing was saved.");
        report(failure, Error{kSaveErrorDomain, 0,
                              "The account data could not be encrypted: the cipher key or IV of "
                              "the configuration file cannot be used."});
        return false;
    }

    // Close-on-exec: a browser started from another thread must not inherit
    // the connection and so keep the helper waiting for its end.
    const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        const int saved = errno;
        std::perror("socket");
        report(failure, helperFailure(saved, installation.paths.helperSocket));
        return false;
    }

    // The installation always names a socket, so a path that does not fit
    // is one too long.
    sockaddr_un address;
    if (!unixSocketAddress(installation.paths.helperSocket, address)) {
        errno = ENAMETOOLONG;
        std::perror("connect");
        report(failure, helperFailure(ENAMETOOLONG, installation.paths.helperSocket));
        return false;
    }
    if (!boundBy(socket.get(), deadline) ||
        ::connect(socket.get(), reinterpret_cast<const struct sockaddr*>(&address),
                  sizeof(struct sockaddr_un)) != 0) {
        const int saved = errno;
        std::perror("connect");
        report(failure, helperFailure(saved, installation.paths.helperSocket));
        return false;
    }

    // The bytes go out from a zero-filled send buffer of their own.
    const std::size_t length = ciphertext->size();
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[length]());
    if (!buffer) {
        diagnosticLog("Memory allocation error.");
        report(failure, helperFailure(ENOMEM, installation.paths.helperSocket));
        return false;
    }
    std::memcpy(buffer.get(), ciphertext->data(), length);

    const SocketWrite write = gSocketWrite.load();
    std::size_t written = 0;
    while (written < length) {
        const bool bounded = boundBy(socket.get(), deadline);
        const ssize_t result =
            bounded ? write(socket.get(), buffer.get() + written, length - written) : -1;
        // A write that moves nothing would repeat for ever; it ends the save
        // like a failed one.
        if (result <= 0) {
            const int saved = result < 0 ? errno : EPIPE;
            diagnosticLog("write returned %ld", static_cast<long>(result));
            report(failure, helperFailure(saved, installation.paths.helperSocket));
            return false;
        }
        written += static_cast<std::size_t>(result);
        ::usleep(kPauseAfterWrite);
    }

    // The helper reads to the end of the data, tries to save, and answers
    // with one byte before it closes: only that byte tells a save from a
    // failed one. A helper that refuses the peer closes without reading,
    // which resets the connection; one that closes without an answer (it
    // stopped, or it is too old to answer) may not have saved either: data
    // that fit into the socket buffers is no proof of a save.
    if (::shutdown(socket.get(), SHUT_WR) != 0) {
        const int saved = errno;
        diagnosticLog("shutdown failed: %s", std::strerror(saved));
        report(failure, helperFailure(saved, installation.paths.helperSocket));
        return false;
    }
    for (;;) {
        char answer = 0;
        const ssize_t n = boundBy(socket.get(), deadline, SO_RCVTIMEO)
                              ? ::recv(socket.get(), &answer, sizeof answer, 0)
                              : -1;
        if (n > 0) {
            std::optional<Error> refused = answerFailure(answer, installation.paths.accountFile);
            if (!refused) return true;
            diagnosticLog("The file-writing helper did not save the account file (answer %d)",
                          static_cast<int>(static_cast<unsigned char>(answer)));
            report(failure, std::move(*refused));
            return false;
        }
        if (n == 0) {
            diagnosticLog("The file-writing helper closed the connection without an answer");
            report(failure,
                   Error{kSaveErrorDomain, EPROTO,
                         "The file-writing helper closed the connection without confirming the "
                         "save; the account file may not have been saved. The helper's log "
                         "(journalctl -u tallyra-write-file-helper) names the fault."});
            return false;
        }
        if (errno == EINTR) continue;
        const int saved = errno;
        diagnosticLog("The file-writing helper did not confirm the save: %s", std::strerror(saved));
        report(failure, helperFailure(saved, installation.paths.helperSocket));
        return false;
    }
}

}  // namespace tallyra::app
