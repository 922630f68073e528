// Owned file descriptors and directory streams: each closes what it holds
// when it goes, and can be moved but not copied. One that has been moved
// from holds nothing, as a default-constructed one.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tallyra {

// One file descriptor: a socket, a file or a directory opened with open().
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held, if any (its result is not looked at), and
    // takes `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Closes now and returns what close() returned, errno set: a write error
    // that the file system reports late shows here. Holding nothing, it
    // fails with EBADF.
    int close() noexcept { return ::close(release()); }

  private:
    int fd_ = -1;
};

// One directory stream of opendir() or fdopendir().
class UniqueDir {
  public:
    UniqueDir() noexcept = default;
    explicit UniqueDir(DIR* dir) noexcept : dir_(dir) {}
    ~UniqueDir() {
        if (dir_) ::closedir(dir_);
    }
    UniqueDir(UniqueDir&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
    UniqueDir& operator=(UniqueDir&& other) noexcept {
        if (this != &other) {
            if (dir_) ::closedir(dir_);
            dir_ = other.dir_;
            other.dir_ = nullptr;
        }
        return *this;
    }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;

    DIR* get() const noexcept { return dir_; }
    bool valid() const noexcept { return dir_ != nullptr; }

  private:
    DIR* dir_ = nullptr;
};

// Calls `each(const dirent&)` for every entry of the directory open as
// `dirFd`, from its start, through a stream of its own (`dirFd` stays open
// and where it was). False when the directory cannot be read.
template <typename Each>
bool forEachDirectoryEntry(int dirFd, Each&& each) {
    UniqueFd listingFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!listingFd.valid()) return false;
    const UniqueDir listing(::fdopendir(listingFd.get()));
    if (!listing.valid()) return false;
    listingFd.release();  // the stream owns it now
    // The copy shares the descriptor's place in the directory.
    ::rewinddir(listing.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) return errno == 0;
        each(*entry);
    }
}

}  // namespace tallyra
