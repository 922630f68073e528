// AccountLock: the one lock on the account dictionary between the setup
// window and tallyra-register. The window keeps the dictionary in memory and
// saves it whole, so a record that a command saved while a window is open
// would be lost at that window's next save. The window therefore holds the
// lock for as long as it runs; the command holds it for its read, change and
// save, and refuses while a window holds it. Two commands wait for each
// other.
//
// The lock is flock(2) on a file next to the file-writing helper's socket
// (the helper makes it at its start, root and the administrator group
// read-write). The kernel lets it go when its holder ends, however it ends.
// While held, the file says who holds it ("window PID" or "command PID").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "Installation.h"
#include "UniqueFd.h"

namespace tallyra {

// The lock file's name, in the helper socket's directory.
inline constexpr const char kAccountLockName[] = "com.corvelion.tallyra.account.lock";

// "<directory of the helper socket>/com.corvelion.tallyra.account.lock".
std::string accountLockPath(const Installation& installation);

class AccountLock {
  public:
    enum class Kind { kWindow, kCommand };

    // Who holds the lock, as far as its file says: nothing known (a holder
    // that has not written yet, or the file is unreadable) is kind nothing
    // and pid 0.
    struct Holder {
        std::optional<Kind> kind;
        pid_t pid = 0;
    };

    enum class Outcome {
        kTaken,
        kHeld,         // another process holds it; `holder` says who
        kUnavailable,  // the lock file cannot be opened or made; `error` says why
    };

    struct Attempt {
        Outcome outcome = Outcome::kUnavailable;
        Holder holder;
        std::string error;
    };

    // Tries to take the lock once, without waiting.
    static std::optional<AccountLock> tryTake(const Installation& installation, Kind kind,
                                              Attempt* attempt);

    // Takes the lock, waiting while another command holds it, at most
    // `patience`. Gives up at once when a window holds it (`stopAtWindow`),
    // and when the file is unavailable.
    static std::optional<AccountLock> take(const Installation& installation, Kind kind,
                                           std::chrono::milliseconds patience, bool stopAtWindow,
                                           Attempt* attempt);

    AccountLock(AccountLock&&) noexcept = default;
    AccountLock& operator=(AccountLock&&) noexcept = default;
    // Empties the file (it names no holder any more) and lets the lock go.
    ~AccountLock();

    // The words for a holder: "the setup window (process 123)",
    // "tallyra-register (process 123)", "another process".
    static std::string describe(const Holder& holder);

  private:
    explicit AccountLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tallyra
