// A file-writing helper of the test's own that takes every connection and
// then neither reads nor answers, as a stuck one does, for the tests of the
// window's saves: each save waits on it until its own time limit, or until
// release() drops the held connections (a close without an answer).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra::test {

class SilentHelper {
  public:
    explicit SilentHelper(const std::string& path) : path_(path) {
        ::unlink(path_.c_str());
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address;
        if (listener_.get() < 0 || !unixSocketAddress(path_, address) ||
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 ||
            ::listen(listener_.get(), 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << path_;
            return;
        }
        thread_ = std::thread([this] { acceptAll(); });
    }
    ~SilentHelper() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::unlink(path_.c_str());
    }
    SilentHelper(const SilentHelper&) = delete;
    SilentHelper& operator=(const SilentHelper&) = delete;

    std::size_t accepted() const { return accepted_; }
    // Closes the held connections and every later one at once.
    void release() { released_ = true; }

  private:
    void acceptAll() {
        std::vector<UniqueFd> held;
        while (!stop_) {
            if (released_) held.clear();
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() < 0) continue;
            ++accepted_;
            if (!released_) held.push_back(std::move(connection));
        }
    }

    std::string path_;
    UniqueFd listener_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<bool> released_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tallyra::test
