#include "AccountFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tallyra {

std::optional<Bytes> readWholeFile(const std::string& path) {
    // Non-blocking open: a FIFO put in the file's place must not hang a reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.insert(content.end(), chunk, chunk + n);
    }
    ::close(fd);
    return content;
}

AccountFileRead decodeAccountFile(const Bytes& content, const CipherManager& cipher) {
    AccountFileRead read;
    const auto plain = cipher.crypto(content, CipherManager::kDecrypt);
    if (!plain) {
        read.outcome = AccountFileRead::kUndecryptable;
        return read;
    }
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    auto value = json::parse(text, &read.error);
    if (!value) {
        read.outcome = AccountFileRead::kNotJson;
        return read;
    }
    if (!value->is_object()) {
        read.outcome = AccountFileRead::kNotObject;
        read.error = std::string("the account file's top level is a JSON ") + value->type_name() +
                     ", not an object";
        return read;
    }
    read.outcome = AccountFileRead::kRead;
    read.dictionary = std::move(*value);
    return read;
}

AccountFileRead readAccountFile(const std::string& path, const CipherManager& cipher) {
    const auto content = readWholeFile(path);
    if (!content) return AccountFileRead{};
    return decodeAccountFile(*content, cipher);
}

}  // namespace tallyra
