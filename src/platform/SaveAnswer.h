// The file-writing helper's answer to a save: one byte, sent once the helper
// has received the whole content (the client ended its side of the
// connection) and has tried to replace the account file. The helper
// (tallyra-write-file-helper) sends it; the setup application's writeParam
// waits for it. A close without it, or any other byte, is no save: the
// client cannot tell a helper that wrote the file from one that failed
// otherwise.
//
// Each failure names its cause class, so that the user is told what to put
// right (free space, the directory's permissions) instead of a guess.
#pragma once

#include <cerrno>

namespace tallyra::save_answer {

inline constexpr char kSaved = '0';
// The disk (or the user's quota) is full.
inline constexpr char kNoSpace = 'S';
// The helper may not write there: permission refused, or a read-only file system.
inline constexpr char kNotPermitted = 'P';
// The account file's directory is missing and cannot be made, or a part of
// its path is not a directory.
inline constexpr char kNoDirectory = 'D';
// Something that is not a file (a directory) lies at the account file's path.
inline constexpr char kNotAFile = 'F';
// Any other fault of writing, syncing or renaming (an input/output error).
inline constexpr char kIoError = 'I';
// The content was refused before anything was written: empty, too large or
// not whole cipher blocks.
inline constexpr char kRefused = 'R';

// The answer to a save that failed with the system's error `error`.
inline char forError(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
            return kNoSpace;
        case EACCES:
        case EPERM:
        case EROFS:
            return kNotPermitted;
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return kNoDirectory;
        case EISDIR:
        case ENOTEMPTY:
        case EEXIST:
            return kNotAFile;
        default:
            return kIoError;
    }
}

}  // namespace tallyra::save_answer
