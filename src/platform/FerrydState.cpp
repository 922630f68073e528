#include "FerrydState.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Files.h"
#include "Json.h"
#include "UniqueFd.h"

namespace tallyra {

namespace {

// The record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxStateBytes = std::size_t{16} * 1024;

// Longest error text in the service manager's one-line status.
constexpr std::size_t kStatusErrorLimit = 160;

// A cut text keeps at most `limit` bytes and then gains "...", so it can end up three bytes over
// the limit. With limit 160 and a three-byte character starting at byte 159, byte 160 is a
// continuation byte, so the cut moves back and keeps 159 bytes.
std::string cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Not inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "...";
}

// A time that cannot be converted becomes "?", so the status line is still built.
std::string clockTime(std::int64_t at) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm local{};
    char text[16] = {0};
    if (!::localtime_r(&t, &local) || std::strftime(text, sizeof text, "%H:%M", &local) == 0) {
        return "?";
    }
    return text;
}

// Leaves `out` untouched and returns false when the field is absent, negative or not an integer;
// 3.0 is a float to the parser and is refused too.
template <typename T>
bool take(const json::Value& object, const char* name, T& out) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return false;
    const auto value = it->get<std::int64_t>();
    if (value < 0) return false;
    out = static_cast<T>(value);
    return true;
}

}  // namespace

std::string ferrydStateText(const FerrydState& state) {
    json::Value value{{"pid", static_cast<std::int64_t>(state.pid)},
                      {"started_at", state.startedAt}};
    if (state.lastPass) {
        const PassRecord& pass = *state.lastPass;
        value["last_pass"] = {
            {"ended_at", pass.endedAt}, {"uploaded", pass.uploaded},
            {"waiting", pass.waiting},  {"outcome", pass.ok ? "uploaded" : "failed"},
            {"error", pass.error},      {"failure", pass.failure},
            {"cause", pass.cause},      {"file", pass.file},
            {"queue", pass.queue}};
    }
    if (state.passStartedAt) value["pass_started_at"] = *state.passStartedAt;
    // Error texts are log lines, which are valid text; a byte that is not
    // is written replaced rather than failing the record.
    return value.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

std::optional<FerrydState> parseFerrydState(std::string_view text) {
    const auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    FerrydState state;
    if (!take(*value, "pid", state.pid) || !take(*value, "started_at", state.startedAt)) {
        return std::nullopt;
    }
    if (value->contains("pass_started_at")) {
        std::int64_t started = 0;
        if (!take(*value, "pass_started_at", started)) return std::nullopt;
        state.passStartedAt = started;
    }
    const auto pass = value->find("last_pass");
    if (pass == value->end()) return state;
    if (!pass->is_object()) return std::nullopt;
    PassRecord record;
    const auto outcome = pass->find("outcome");
    const auto error = pass->find("error");
    if (!take(*pass, "ended_at", record.endedAt) || !take(*pass, "uploaded", record.uploaded) ||
        !take(*pass, "waiting", record.waiting) || outcome == pass->end() ||
        !outcome->is_string() || error == pass->end() || !error->is_string()) {
        return std::nullopt;
    }
    record.ok = *outcome == "uploaded";
    if (!record.ok && *outcome != "failed") return std::nullopt;
    record.error = error->get<std::string>();
    // Written by later versions only: absent is empty.
    const struct {
        const char* name;
        std::string* to;
    } texts[] = {{"failure", &record.failure},
                 {"cause", &record.cause},
                 {"file", &record.file},
                 {"queue", &record.queue}};
    for (const auto& text : texts) {
        const auto it = pass->find(text.name);
        if (it == pass->end()) continue;
        if (!it->is_string()) return std::nullopt;
        *text.to = it->get<std::string>();
    }
    state.lastPass = std::move(record);
    return state;
}

bool writeFerrydState(const std::string& path, const FerrydState& state, std::string* error) {
    const auto slash = path.rfind('/');
    // A bare file name has no slash and belongs to the current directory.
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!makeDirectories(directory, 0755, error)) return false;
    const std::string temporary = path + ".new";
    const std::string text = ferrydStateText(state);
    const auto fail = [&](const std::string& what) {
        // Saved first, because unlink may overwrite errno before the message is built.
        const int err = errno;
        ::unlink(temporary.c_str());
        if (error) *error = "cannot write " + path + ": " + what + ": " + std::strerror(err);
        return false;
    };
    {
        // The inner block closes the descriptor before the rename. O_NOFOLLOW makes the open fail
        // on a symbolic link left at the temporary name, instead of truncating the file it points
        // to.
        const UniqueFd file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!file.valid()) return fail("open");
        // Whatever the umask: readers are not only root.
        if (::fchmod(file.get(), 0644) != 0) return fail("chmod");
        std::size_t written = 0;
        // write may take only part of the text, so each round goes on from the first byte not yet
        // written.
        while (written < text.size()) {
            const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("write");
            }
            written += static_cast<std::size_t>(n);
        }
    }
    // The temporary name lies in the same directory, so the rename swaps the file in one step: a
    // reader finds the old record or the new one, not a half-written one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("rename");
    return true;
}

std::optional<FerrydState> readFerrydState(const std::string& path, std::string* error) {
    std::string why;
    const auto text = readRegularFile(path, kMaxStateBytes, &why);
    if (!text) {
        if (error) *error = why;
        return std::nullopt;
    }
    auto state = parseFerrydState(*text);
    if (!state && error) *error = "not a state record of ferryd";
    return state;
}

std::string ferrydStatusLine(const FerrydState& state) {
    if (!state.lastPass) return "waiting for the first upload pass";
    const PassRecord& pass = *state.lastPass;
    std::string line = "last pass " + clockTime(pass.endedAt) + ": ";
    if (pass.ok) {
        line += std::to_string(pass.uploaded) + " uploaded";
    } else {
        line += cutText(pass.error, kStatusErrorLimit);
        if (pass.uploaded > 0) line += "; " + std::to_string(pass.uploaded) + " uploaded";
    }
    // A failed pass shows the count even when it is 0; a successful one mentions it only when
    // receipts remain, as in "last pass 10:02: 3 uploaded; 2 waiting".
    if (pass.waiting > 0 || !pass.ok) line += "; " + std::to_string(pass.waiting) + " waiting";
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

bool notifyServiceStatus(std::string_view line, bool ready) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (!socketName || !*socketName) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketName);
    if ((socketName[0] != '/' && socketName[0] != '@') || length >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socketName, length);
    // '@' names a socket in the abstract namespace, whose name starts with a NUL.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return false;
    std::string message = ready ? "READY=1\nSTATUS=" : "STATUS=";
    for (const char c : line) message += c == '\n' ? ' ' : c;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    return sent == static_cast<ssize_t>(message.size());
}

}  // namespace tallyra
