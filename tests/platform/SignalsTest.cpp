// Signal sets and blocks: what a set holds, what a block adds, and that a
// scoped block puts back the mask it found.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "Signals.h"

namespace tallyra {
namespace {

sigset_t currentMask() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

bool blocked(int signal) {
    const sigset_t mask = currentMask();
    return sigismember(&mask, signal) == 1;
}

TEST(Signals, ASetHoldsExactlyItsSignals) {
    const sigset_t set = signalSet({SIGTERM, SIGUSR1});
    for (int s = 1; s < NSIG; ++s) {
        EXPECT_EQ(sigismember(&set, s) == 1, s == SIGTERM || s == SIGUSR1) << s;
    }
    const sigset_t none = signalSet({});
    const sigset_t all = allSignals();
    for (int s = 1; s <= SIGSYS; ++s) {  // the C library keeps two real-time ones for itself
        EXPECT_EQ(sigismember(&none, s), 0) << s;
        EXPECT_EQ(sigismember(&all, s), 1) << s;
    }
}

// Each case on a fresh thread of its own, so the test's own mask is not touched.
TEST(Signals, AScopedBlockAddsToTheMaskAndPutsBackWhatItFound) {
    std::thread([] {
        const sigset_t none = signalSet({});
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ASSERT_TRUE(blockSignals(signalSet({SIGUSR2})));
        {
            const ScopedSignalBlock block(signalSet({SIGUSR1, SIGUSR2}));
            EXPECT_TRUE(blocked(SIGUSR1));
            EXPECT_TRUE(blocked(SIGUSR2));
            EXPECT_FALSE(blocked(SIGTERM));
            // A thread made now inherits the block.
            std::thread([] { EXPECT_TRUE(blocked(SIGUSR1)); }).join();
        }
        EXPECT_FALSE(blocked(SIGUSR1)) << "the block outlived its scope";
        EXPECT_TRUE(blocked(SIGUSR2)) << "a signal blocked before the scope was unblocked";

        {
            const ScopedSignalBlock everything(allSignals());
            EXPECT_TRUE(blocked(SIGTERM));
            EXPECT_TRUE(blocked(SIGINT));
        }
        EXPECT_FALSE(blocked(SIGTERM));
        EXPECT_TRUE(blocked(SIGUSR2));
    }).join();
}

TEST(Signals, ABlockedSignalStaysPendingUntilTaken) {
    std::thread([] {
        const sigset_t set = signalSet({SIGUSR1});
        ASSERT_TRUE(blockSignals(set));
        ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);  // would end the process unblocked
        const timespec now{0, 0};
        EXPECT_EQ(sigtimedwait(&set, nullptr, &now), SIGUSR1);
        EXPECT_EQ(sigtimedwait(&set, nullptr, &now), -1);
    }).join();
}

}  // namespace
}  // namespace tallyra
