// One signal held blocked in the test's thread, for the tests of signals
// delivered to this process (notifications, end signals): every thread made
// meanwhile inherits the block, so a raised signal stays pending until the
// test takes it.
#pragma once

#include <signal.h>

#include <ctime>

#include "Signals.h"

namespace tallyra::test {

// Blocks `signal` while it lives (a member of a test fixture: the whole
// test); one left pending is discarded at both ends.
class BlockedSignal {
  public:
    explicit BlockedSignal(int signal) : signal_(signal), set_(signalSet({signal})), block_(set_) {
        discardPending();
    }
    ~BlockedSignal() { discardPending(); }
    BlockedSignal(const BlockedSignal&) = delete;
    BlockedSignal& operator=(const BlockedSignal&) = delete;

    // Takes the signal when it is pending or arrives within `seconds`.
    bool take(int seconds = 10) const {
        const timespec timeout{seconds, 0};
        return sigtimedwait(&set_, nullptr, &timeout) == signal_;
    }
    void discardPending() const {
        while (take(0)) {
        }
    }

  private:
    int signal_;
    sigset_t set_;
    ScopedSignalBlock block_;
};

}  // namespace tallyra::test
