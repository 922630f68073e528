// A preload library (LD_PRELOAD) for the tests of the receipt spool writer,
// run under a real program that writes receipts. For the files of one
// directory it records the calls that make a receipt file durable and
// visible, in the order they were made, and it can make that directory's
// file system run full at a chosen byte. Nothing changes for any other file.
//
//   TALLYRA_SHIM_DIRECTORY   the directory watched (no trailing slash)
//   TALLYRA_SHIM_LOG         the file that gets one line per call, fields
//                            separated by tabs:
//       write  PATH  RESULT    bytes written, or -errno
//       fsync  PATH  INODE     fsync or fdatasync that succeeded (the
//                              directory's own as well)
//       rename FROM  TO        rename, renameat, renameat2 that succeeded
//       link   FROM  TO        link, linkat that succeeded
//   TALLYRA_SHIM_FULL_AFTER  how many bytes the writes into the directory may
//                            add in all: the write that passes the figure
//                            writes what still fits, every later one fails
//                            with ENOSPC, as on a full file system
//
// PATH is where the descriptor's file was at the time of the call
// (/proc/self/fd), so a file written under one name and renamed later shows
// under the name it had then.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using SyncFunction = int (*)(int);
using RenameFunction = int (*)(const char*, const char*);
using RenameAtFunction = int (*)(int, const char*, int, const char*);
using RenameAt2Function = int (*)(int, const char*, int, const char*, unsigned int);
using LinkAtFunction = int (*)(int, const char*, int, const char*, int);

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

WriteFunction realWrite() {
    static const auto function = next<WriteFunction>("write");
    return function;
}

struct Shim {
    char directory[PATH_MAX] = {0};
    std::size_t directoryLength = 0;
    int log = -1;
    bool limited = false;
    unsigned long long bytesLeft = 0;

    Shim() {
        const char* directoryValue = std::getenv("TALLYRA_SHIM_DIRECTORY");
        const char* logValue = std::getenv("TALLYRA_SHIM_LOG");
        if (!directoryValue || !*directoryValue || !logValue || !*logValue) return;
        std::snprintf(directory, sizeof directory, "%s", directoryValue);
        directoryLength = std::strlen(directory);
        log = ::open(logValue, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (const char* full = std::getenv("TALLYRA_SHIM_FULL_AFTER"); full && *full) {
            limited = true;
            bytesLeft = std::strtoull(full, nullptr, 10);
        }
    }

    bool active() const { return log >= 0; }

    // The directory itself or a name in it.
    bool watches(const char* path) const {
        return std::strncmp(path, directory, directoryLength) == 0 &&
               (path[directoryLength] == '\0' || path[directoryLength] == '/');
    }

    // One line, in one write, keeping the caller's errno.
    void record(const char* call, const char* first, const char* second) const {
        const int saved = errno;
        char line[3 * PATH_MAX];
        const int n = std::snprintf(line, sizeof line, "%s\t%s\t%s\n", call, first, second);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
            [[maybe_unused]] const ssize_t written = realWrite()(log, line, n);
        }
        errno = saved;
    }
};

Shim& shim() {
    static Shim instance;
    return instance;
}

// Where the file of `fd` is now; false when that cannot be read.
bool descriptorPath(int fd, char (&path)[PATH_MAX]) {
    const int saved = errno;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    errno = saved;
    if (n <= 0) return false;
    path[n] = '\0';
    return true;
}

// `path` as the call saw it: relative names against `dirFd`.
bool fullPath(int dirFd, const char* path, char (&out)[PATH_MAX]) {
    if (!path) return false;
    if (path[0] == '/') {
        std::snprintf(out, sizeof out, "%s", path);
        return true;
    }
    char base[PATH_MAX];
    if (dirFd == AT_FDCWD) {
        const int saved = errno;
        const bool known = ::getcwd(base, sizeof base) != nullptr;
        errno = saved;
        if (!known) return false;
    } else if (!descriptorPath(dirFd, base)) {
        return false;
    }
    const int n = std::snprintf(out, sizeof out, "%s/%s", base, path);
    return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

int recordSync(int fd, int result) {
    Shim& s = shim();
    char path[PATH_MAX];
    if (result == 0 && s.active() && descriptorPath(fd, path) && s.watches(path)) {
        const int saved = errno;
        struct stat st {};
        const unsigned long long inode = ::fstat(fd, &st) == 0 ? st.st_ino : 0;
        errno = saved;
        char number[32];
        std::snprintf(number, sizeof number, "%llu", inode);
        s.record("fsync", path, number);
    }
    return result;
}

// Records a rename or link that succeeded into the watched directory.
int recordMove(const char* call, int fromDir, const char* from, int toDir, const char* to,
               int result) {
    Shim& s = shim();
    char fromPath[PATH_MAX];
    char toPath[PATH_MAX];
    if (result == 0 && s.active() && fullPath(toDir, to, toPath) && s.watches(toPath) &&
        fullPath(fromDir, from, fromPath)) {
        s.record(call, fromPath, toPath);
    }
    return result;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    Shim& s = shim();
    char path[PATH_MAX];
    if (!s.active() || size == 0 || !descriptorPath(fd, path) || !s.watches(path)) {
        return realWrite()(fd, data, size);
    }
    std::size_t allowed = size;
    if (s.limited) {
        if (s.bytesLeft == 0) {
            s.record("write", path, "-28");
            errno = ENOSPC;
            return -1;
        }
        if (allowed > s.bytesLeft) allowed = static_cast<std::size_t>(s.bytesLeft);
    }
    const ssize_t n = realWrite()(fd, data, allowed);
    const int saved = errno;
    if (n > 0 && s.limited) s.bytesLeft -= static_cast<unsigned long long>(n);
    char result[32];
    std::snprintf(result, sizeof result, "%zd", n < 0 ? -static_cast<ssize_t>(saved) : n);
    s.record("write", path, result);
    errno = saved;
    return n;
}

int fsync(int fd) {
    static const auto real = next<SyncFunction>("fsync");
    return recordSync(fd, real(fd));
}

int fdatasync(int fd) {
    static const auto real = next<SyncFunction>("fdatasync");
    return recordSync(fd, real(fd));
}

int rename(const char* from, const char* to) {
    static const auto real = next<RenameFunction>("rename");
    return recordMove("rename", AT_FDCWD, from, AT_FDCWD, to, real(from, to));
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto real = next<RenameAtFunction>("renameat");
    return recordMove("rename", fromDir, from, toDir, to, real(fromDir, from, toDir, to));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    static const auto real = next<RenameAt2Function>("renameat2");
    return recordMove("rename", fromDir, from, toDir, to, real(fromDir, from, toDir, to, flags));
}

int link(const char* from, const char* to) {
    static const auto real = next<RenameFunction>("link");
    return recordMove("link", AT_FDCWD, from, AT_FDCWD, to, real(from, to));
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    static const auto real = next<LinkAtFunction>("linkat");
    return recordMove("link", fromDir, from, toDir, to, real(fromDir, from, toDir, to, flags));
}

}  // extern "C"
