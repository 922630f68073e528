// SIGUSR1 held blocked in the test's thread, for the tests of notifications
// delivered to this process: every thread made meanwhile inherits the block,
// so a raised SIGUSR1 stays pending until the test takes it.
#pragma once

#include <signal.h>

#include <ctime>

namespace tallyra::test {

// Takes a pending SIGUSR1, waiting up to `seconds`.
inline bool takeSigusr1(int seconds = 10) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    const timespec timeout{seconds, 0};
    return sigtimedwait(&set, nullptr, &timeout) == SIGUSR1;
}

inline void discardPendingSigusr1() {
    while (takeSigusr1(0)) {
    }
}

// Blocks SIGUSR1 while it lives (a member of a test fixture: the whole
// test); a SIGUSR1 left pending is discarded at both ends.
class BlockedSigusr1 {
public:
    BlockedSigusr1() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
        discardPendingSigusr1();
    }
    ~BlockedSigusr1() {
        discardPendingSigusr1();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    BlockedSigusr1(const BlockedSigusr1&) = delete;
    BlockedSigusr1& operator=(const BlockedSigusr1&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace tallyra::test
