// Real obstacles to the helper's save of the account file, for the tests of
// the file-writing helper and of its client (writeParam, the window): a
// directory at the file's path, a parent that is a file or a dangling link,
// a full disk and a read-only file system (a tmpfs mounted over the file's
// directory, as root). A site is prepared before the test's first save, so
// that an old file can lie on the tmpfs, and the obstacle is put in place
// after it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "TestSupport.h"

namespace tallyra::test {

enum class SaveObstacle {
    kNone,
    kDirectoryAtTheFile,
    kParentIsAFile,
    kParentIsADanglingLink,
    kFullDisk,
    kReadOnly,
};

// Whether a save before the obstacle can leave an old account file behind
// it (the parent cases take the file's directory away).
inline bool keepsAnOldFile(SaveObstacle obstacle) {
    return obstacle == SaveObstacle::kNone || obstacle == SaveObstacle::kFullDisk ||
           obstacle == SaveObstacle::kReadOnly;
}

// The account file's directory with the obstacle of one test; the tmpfs goes
// when the site does.
class SaveObstacleSite {
  public:
    SaveObstacleSite(std::string accountFile, SaveObstacle obstacle)
        : file_(std::move(accountFile)),
          directory_(file_.substr(0, file_.rfind('/'))),
          obstacle_(obstacle) {}
    ~SaveObstacleSite() {
        if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
    }
    SaveObstacleSite(const SaveObstacleSite&) = delete;
    SaveObstacleSite& operator=(const SaveObstacleSite&) = delete;

    // Mounts the tmpfs where the obstacle needs one. False, with the reason,
    // when this machine does not let the test mount (the test is skipped).
    bool prepare(std::string* whyNot) {
        if (obstacle_ != SaveObstacle::kFullDisk && obstacle_ != SaveObstacle::kReadOnly) {
            return true;
        }
        if (::geteuid() != 0) {
            *whyNot = "needs root to mount a tmpfs over the account file's directory";
            return false;
        }
        makeDirectories(directory_);
        // Four pages: room for a small old file, none for a save of a megabyte.
        if (::mount("tallyra-test", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=16k,mode=0755") != 0) {
            *whyNot = "cannot mount a tmpfs over " + directory_ + ": " + std::strerror(errno);
            return false;
        }
        mounted_ = true;
        return true;
    }

    // Puts the obstacle in place; false when that failed (a test failure).
    bool apply(std::string* error) {
        switch (obstacle_) {
            case SaveObstacle::kNone:
                return true;
            case SaveObstacle::kFullDisk:
                return fill(error);
            case SaveObstacle::kDirectoryAtTheFile:
                removeTree(file_);
                makeDirectories(file_ + "/kept");
                return true;
            case SaveObstacle::kParentIsAFile:
                removeTree(directory_);
                writeFile(directory_, "not a directory");
                return true;
            case SaveObstacle::kParentIsADanglingLink:
                removeTree(directory_);
                if (::symlink((directory_ + ".gone/nowhere").c_str(), directory_.c_str()) != 0) {
                    *error = "symlink: " + std::string(std::strerror(errno));
                    return false;
                }
                return true;
            case SaveObstacle::kReadOnly:
                if (::mount(nullptr, directory_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
                            nullptr) != 0) {
                    *error = "remount read-only: " + std::string(std::strerror(errno));
                    return false;
                }
                return true;
        }
        return false;
    }

    // The name of the file that fills the full disk.
    static constexpr const char kFiller[] = "filler";

  private:
    // Takes the rest of the tmpfs's room, so that even the smallest save
    // finds none.
    bool fill(std::string* error) {
        const std::string path = directory_ + "/" + kFiller;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = "open " + path + ": " + std::strerror(errno);
            return false;
        }
        const std::string chunk(512, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        const int full = errno;
        ::close(fd);
        if (full != ENOSPC) {
            *error = "filling " + path + ": " + std::strerror(full);
            return false;
        }
        return true;
    }

    std::string file_;
    std::string directory_;
    SaveObstacle obstacle_;
    bool mounted_ = false;
};

}  // namespace tallyra::test
