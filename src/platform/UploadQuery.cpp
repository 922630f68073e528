#include "UploadQuery.h"

#include <InstallationConstants.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kYes = "yes";
constexpr std::string_view kNo = "no";
constexpr std::string_view kNoRecord = "no-record";
constexpr std::string_view kErrorPrefix = "error ";

// While the service's listen queue is full it is busy with other jobs'
// questions; the connect is tried again this often until the deadline.
constexpr std::chrono::milliseconds kBusyRetry{10};

// Plain bounds rather than isprint, so the locale does not matter. Bytes from 0x80 up are refused
// whether char is signed (they are negative) or unsigned (they exceed 0x7E).
bool isPrintable(char c) { return c >= 0x20 && c <= 0x7E; }

// The bytes the scheduler refuses in a queue name: the control characters,
// space, DEL, '/' (it would split the queue's URI path) and '#' (it would
// end it). Every other byte it takes, from 0x80 on without asking for UTF-8.
bool isRefusedInQueueName(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '/' || c == '#';
}

// "2 s" or "1500 ms": how the messages name the time the client waited.
std::string durationText(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
    return std::to_string(timeout.count()) + " ms";
}

// The time left until `deadline` for poll: rounded up, so that a wait never
// ends just before the deadline and spins.
int pollTimeout(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    // Zero, not the negative difference: poll would take a negative time as no limit at all. With
    // 1.2 ms left the result is 2.
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Outside text for a status line: printable ASCII only, at most `limit`
// bytes (the service's words, or an answer it should not have given).
std::string printableText(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) out += isPrintable(c) ? c : ' ';
    if (text.size() > limit) out += "...";
    return out;
}

// Waits until `fd` is ready for `events`. False at the deadline (`error`:
// `noAnswer`) or when the wait itself fails (`error` says why).
bool waitFor(int fd, short events, Clock::time_point deadline, const std::string& noAnswer,
             std::string* error) {
    for (;;) {
        // The time left is worked out anew each round from the fixed deadline, so repeated signals
        // do not lengthen the wait.
        struct pollfd entry = {fd, events, 0};
        const int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            *error =
                std::string("cannot wait for the upload-setting service: ") + std::strerror(errno);
            return false;
        }
        // This includes POLLERR and POLLHUP, which poll reports unasked; the caller's next send or
        // recv then shows what happened.
        if (ready > 0) return true;
        if (Clock::now() >= deadline) {
            *error = noAnswer;
            return false;
        }
    }
}

std::optional<UploadSetting> settingOfAnswer(std::string_view line, std::string* error) {
    if (line == kYes) return UploadSetting::kUploads;
    if (line == kNo) return UploadSetting::kDoesNotUpload;
    if (line == kNoRecord) return UploadSetting::kNoRecord;
    // The prefix ends in a space, so a bare "error" does not match here and counts as an unknown
    // answer.
    if (line.substr(0, kErrorPrefix.size()) == kErrorPrefix) {
        *error = "the upload-setting service " +
                 printableText(line.substr(kErrorPrefix.size()), kMaxQueryAnswerBytes);
        return std::nullopt;
    }
    *error =
        "the upload-setting service gave an answer that is none of yes, no, no-record and "
        "error: '" +
        printableText(line, 40) + "'";
    return std::nullopt;
}

}  // namespace

bool isQueryableQueueName(std::string_view queue) {
    return !queue.empty() && queue.size() <= kMaxQueryQueueBytes &&
           std::none_of(queue.begin(), queue.end(), isRefusedInQueueName);
}

std::optional<std::string> queueOfUploadQueryRequest(std::string_view line, std::string* why) {
    auto fail = [why](const char* reason) -> std::optional<std::string> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (line.empty() || line.back() != '\n') return fail("the request does not end in a line feed");
    line.remove_suffix(1);
    if (line.empty()) return fail("the request names no queue");
    if (line.size() > kMaxQueryQueueBytes) return fail("the queue name is longer than 127 bytes");
    if (std::any_of(line.begin(), line.end(), isRefusedInQueueName)) {
        return fail(
            "the queue name holds a byte that CUPS refuses in a queue name (a control character, "
            "space, DEL, '/' or '#')");
    }
    return std::string(line);
}

std::string uploadQueryAnswer(UploadSetting setting) {
    switch (setting) {
        case UploadSetting::kUploads:
            return std::string(kYes) + "\n";
        case UploadSetting::kDoesNotUpload:
            return std::string(kNo) + "\n";
        case UploadSetting::kNoRecord:
            return std::string(kNoRecord) + "\n";
    }
    return std::string(kNoRecord) + "\n";
}

std::string uploadQueryErrorAnswer(std::string_view reason) {
    std::string line(kErrorPrefix);
    // What is left for the reason after the 6 bytes of the prefix and the closing line feed, so
    // that the line stays within what the client accepts. A line feed in the reason becomes a
    // space and cannot split the answer.
    const std::size_t room = kMaxQueryAnswerBytes - line.size() - 1;
    for (const char c : reason.substr(0, room)) line += isPrintable(c) ? c : ' ';
    line += '\n';
    return line;
}

UploadQuestion::UploadQuestion(UniqueFd fd, Clock::time_point deadline, std::string noAnswer)
    : fd_(std::move(fd)), deadline_(deadline), noAnswer_(std::move(noAnswer)) {}

std::optional<UploadQuestion> UploadQuestion::ask(const std::string& socketPath,
                                                  std::string_view queue,
                                                  std::chrono::milliseconds timeout,
                                                  std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    const auto deadline = Clock::now() + timeout;
    if (!isQueryableQueueName(queue)) {
        *error =
            "the queue name cannot be asked about: CUPS takes no such name (1 to 127 bytes, "
            "none of them a control character, space, DEL, '/' or '#')";
        return std::nullopt;
    }
    struct sockaddr_un address {};
    if (!unixSocketAddress(socketPath, address)) {
        *error = "the upload-setting service's socket path " + socketPath + " is too long";
        return std::nullopt;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error = std::string("cannot make a socket to ask the upload-setting service: ") +
                 std::strerror(errno);
        return std::nullopt;
    }
    std::string noAnswer = "no answer within " + durationText(timeout) +
                           " from the upload-setting service at " + socketPath;

    // A UNIX stream connect completes at once, or fails with EAGAIN while
    // the listen queue is full.
    while (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address),
                     sizeof address) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (Clock::now() >= deadline) {
                *error = noAnswer + " (its queue of questions is full)";
                return std::nullopt;
            }
            std::this_thread::sleep_for(
                std::min<Clock::duration>(kBusyRetry, deadline - Clock::now()));
            continue;
        }
        if (errno == ENOENT || errno == ECONNREFUSED) {
            *error =
                "the upload-setting service is not running (no listener at " + socketPath + ")";
        } else {
            *error = "cannot reach the upload-setting service at " + socketPath + ": " +
                     std::strerror(errno);
        }
        return std::nullopt;
    }

    const std::string request = std::string(queue) + "\n";
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // Gone before the whole question arrived: whatever it said before
        // it went is still to be read.
        if (errno == EPIPE || errno == ECONNRESET) break;
        if (errno != EAGAIN) {
            *error = std::string("cannot ask the upload-setting service: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (!waitFor(fd.get(), POLLOUT, deadline, noAnswer, error)) return std::nullopt;
    }
    return UploadQuestion(std::move(fd), deadline, std::move(noAnswer));
}

int UploadQuestion::pollTimeout() const { return tallyra::pollTimeout(deadline_); }

std::optional<UploadSetting> UploadQuestion::answer(std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    std::string answer;
    for (;;) {
        const auto newline = answer.find('\n');
        if (newline != std::string::npos) {
            return settingOfAnswer(std::string_view(answer).substr(0, newline), error);
        }
        if (answer.size() >= kMaxQueryAnswerBytes) {
            *error = "the upload-setting service gave an answer longer than " +
                     std::to_string(kMaxQueryAnswerBytes) + " bytes";
            return std::nullopt;
        }
        char chunk[kMaxQueryAnswerBytes];
        const ssize_t n = ::recv(fd_.get(), chunk, kMaxQueryAnswerBytes - answer.size(), 0);
        if (n > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || errno == ECONNRESET) {
            *error = answer.empty()
                         ? std::string(
                               "the upload-setting service closed the connection without "
                               "an answer (it answers only root and ") +
                               constants::kSpoolerUser + ")"
                         : "the upload-setting service closed the connection in the middle of "
                           "its answer";
            return std::nullopt;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            *error = std::string("cannot read the upload-setting service's answer: ") +
                     std::strerror(errno);
            return std::nullopt;
        }
        if (!waitFor(fd_.get(), POLLIN, deadline_, noAnswer_, error)) return std::nullopt;
    }
}

std::optional<UploadSetting> askUploadSetting(const std::string& socketPath, std::string_view queue,
                                              std::chrono::milliseconds timeout,
                                              std::string* error) {
    auto question = UploadQuestion::ask(socketPath, queue, timeout, error);
    if (!question) return std::nullopt;
    return question->answer(error);
}

}  // namespace tallyra
