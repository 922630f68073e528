// Blocking signals: the sets a program waits on (sigwait, signalfd) or keeps
// away from a thread, built in one place.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace tallyra {

// The set of `signals`; empty for an empty list.
sigset_t signalSet(std::initializer_list<int> signals);

// Every signal.
sigset_t allSignals();

// Blocks the signals of `set` in the calling thread, on top of those it
// blocks already; the threads it makes afterwards inherit the mask. Called
// in main before any thread starts, that is the whole process's mask. False
// on failure, with errno set.
bool blockSignals(const sigset_t& set);

// Blocks the signals of `set` in the calling thread while it lives, then
// puts back the mask the thread had before.
class ScopedSignalBlock {
  public:
    explicit ScopedSignalBlock(const sigset_t& set);
    ~ScopedSignalBlock();
    ScopedSignalBlock(const ScopedSignalBlock&) = delete;
    ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

  private:
    sigset_t previous_{};
};

}  // namespace tallyra
