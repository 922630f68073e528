/*
 * Builds signal sets and blocks them in the calling thread, either until the mask is changed again
 * or for a scope.
 */
#include "Signals.h"

#include <pthread.h>

#include <cerrno>

namespace tallyra {

sigset_t signalSet(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : signals) sigaddset(&set, s);
    return set;
}

sigset_t allSignals() {
    sigset_t set;
    sigfillset(&set);
    return set;
}

bool blockSignals(const sigset_t& set) {
    // pthread_sigmask returns its error number instead of setting errno, so it is copied there for
    // the caller.
    const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (error == 0) return true;
    errno = error;
    return false;
}

ScopedSignalBlock::ScopedSignalBlock(const sigset_t& set) {
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

ScopedSignalBlock::~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace tallyra
