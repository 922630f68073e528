// Socket files: what clearStaleSocket removes and what it leaves, and that
// OwnSocketFile removes its own socket only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    EXPECT_TRUE(unixSocketAddress(path, address)) << path;
    return address;
}

// A socket of `type` bound at `path`; listening when `backlog` is not negative.
UniqueFd bindAt(const std::string& path, int type, int backlog = -1) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    const sockaddr_un address = addressOf(path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << path << ": " << std::strerror(errno);
    if (backlog >= 0) {
        EXPECT_EQ(::listen(fd.get(), backlog), 0);
    }
    return fd;
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Queues clients on the listener at `path` until its queue is full.
std::vector<UniqueFd> fillQueue(const std::string& path) {
    std::vector<UniqueFd> clients;
    const sockaddr_un address = addressOf(path);
    for (int i = 0; i < 64; ++i) {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const bool queued = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address),
                                      sizeof address) == 0;
        clients.push_back(std::move(client));
        if (!queued) return clients;  // EAGAIN: the queue is full now
    }
    ADD_FAILURE() << "the queue never filled";
    return clients;
}

constexpr int kNothing = -3;   // no socket at the path
constexpr int kNoListen = -1;  // bound, never listened on

TEST(ClearStaleSocket, RemovesOnlyASocketNobodyHolds) {
    struct Case {
        const char* what;
        int type;
        int backlog;     // kNothing, kNoListen, or the listen backlog
        bool open;       // the process that bound it is still there
        bool fullQueue;  // its listen queue is full
        StaleSocket outcome;
    } cases[] = {
        {"nothing at the path", SOCK_STREAM, kNothing, false, false, StaleSocket::kCleared},
        {"a stream socket whose process is gone", SOCK_STREAM, 4, false, false,
         StaleSocket::kCleared},
        {"a stream socket bound but never listened on", SOCK_STREAM, kNoListen, true, false,
         StaleSocket::kCleared},
        {"a datagram socket whose process is gone", SOCK_DGRAM, kNoListen, false, false,
         StaleSocket::kCleared},
        {"a live listener", SOCK_STREAM, 4, true, false, StaleSocket::kHeld},
        {"a live datagram receiver", SOCK_DGRAM, kNoListen, true, false, StaleSocket::kHeld},
        // The probe must not wait for a place in the queue: that could be forever.
        {"a live listener whose queue is full", SOCK_STREAM, 0, true, true, StaleSocket::kHeld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string path = dir.file("socket");
        UniqueFd bound;
        std::vector<UniqueFd> clients;
        if (c.backlog != kNothing) bound = bindAt(path, c.type, c.backlog);
        if (c.fullQueue) clients = fillQueue(path);
        if (!c.open) bound.reset();  // the file stays behind

        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(clearStaleSocket(path, addressOf(path), c.type), c.outcome);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "the probe waited";
        const bool held = c.outcome == StaleSocket::kHeld;
        EXPECT_EQ(isSocket(path), held);
        // A path made free takes a new socket.
        if (!held) {
            EXPECT_TRUE(bindAt(path, c.type).valid());
        }
    }
}

TEST(ClearStaleSocket, LeavesWhatIsNotASocket) {
    test::TempDir dir;
    const std::string live = dir.file("live");
    const UniqueFd listener = bindAt(live, SOCK_STREAM, 4);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> put;
    } cases[] = {
        {"a regular file", [](const std::string& p) { test::writeFile(p, "data"); }},
        {"a directory", [](const std::string& p) { test::makeDirectories(p); }},
        {"a link to a live socket",
         [&](const std::string& p) { ASSERT_EQ(::symlink(live.c_str(), p.c_str()), 0); }},
        {"a link to nothing",
         [](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent", p.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(std::string("at-") + std::to_string(&c - cases));
        c.put(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        EXPECT_EQ(clearStaleSocket(path, addressOf(path), SOCK_STREAM), StaleSocket::kNotASocket);
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "it was removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_TRUE(isSocket(live));
}

TEST(OwnSocketFile, RemovesItsOwnSocketAndNeverOneThatReplacedIt) {
    test::TempDir dir;
    const std::string path = dir.file("socket");

    OwnSocketFile nothingNoted;
    EXPECT_FALSE(nothingNoted.stillThere());
    EXPECT_FALSE(nothingNoted.note(dir.file("absent")));
    EXPECT_EQ(errno, ENOENT);

    {
        const UniqueFd first = bindAt(path, SOCK_DGRAM);
        OwnSocketFile own;
        ASSERT_TRUE(own.note(path));
        EXPECT_TRUE(own.stillThere());
        own.remove();
        EXPECT_FALSE(isSocket(path));
        EXPECT_FALSE(own.stillThere());
    }

    const UniqueFd first = bindAt(path, SOCK_DGRAM);
    OwnSocketFile own;
    ASSERT_TRUE(own.note(path));
    // Another process takes the name over: removes the file and binds anew.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const UniqueFd second = bindAt(path, SOCK_DGRAM);
    EXPECT_FALSE(own.stillThere());
    own.remove();
    EXPECT_TRUE(isSocket(path)) << "the socket of another was removed";
}

}  // namespace
}  // namespace tallyra
