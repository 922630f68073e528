// Notify against real UNIX datagram sockets and real signals of this process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BlockedSignal.h"
#include "Notify.h"
#include "TestSupport.h"
#include "UniqueFd.h"
#include "UnixSocket.h"

namespace tallyra {
namespace {

// A datagram socket bound at `path` by the test itself.
// A datagram socket bound at `path`; invalid when it could not be bound.
UniqueFd boundSocket(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un a{};
    // The order matters: bind runs only once the address has been filled in. A successful bind
    // creates the socket file, and closing the descriptor later does not remove it.
    if (!unixSocketAddress(path, a) ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fd.reset();
    }
    return fd;
}

// The kernel lists each thread of the process as a directory under /proc/self/task, named by its
// thread id. The result is empty when that directory cannot be opened.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    const UniqueDir d(::opendir("/proc/self/task"));
    while (const dirent* e = d.valid() ? ::readdir(d.get()) : nullptr) {
        if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    return ids;
}

// The kernel prints the blocked signals of a thread as a hexadecimal mask after "SigBlk:", with
// signal s at bit s - 1. stoull skips the white space left after those seven characters. A thread
// that is gone gives 0, which reads as nothing blocked and so fails the caller's checks.
unsigned long long blockedMask(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

// Gives each test its own notify directory and keeps SIGUSR1 blocked, so that a post leaves the
// signal pending for blocked_.take() instead of ending the process.
class NotifyTest : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so the registrations end while the directory still
    // exists and SIGUSR1 is still blocked. It also runs after a failed ASSERT. A token the test
    // has cancelled itself is merely refused here.
    void TearDown() override {
        for (int token : tokens_) notify_cancel(token);
    }
    // Records successful registrations only, since a refused one yields no token to cancel. Tests
    // that cancel as their subject call notify_register_signal directly.
    int registerName(const std::string& directory, const std::string& name, int* token) {
        const int status = notify_register_signal(directory, name.c_str(), SIGUSR1, token);
        if (status == kNotifyStatusOK) tokens_.push_back(*token);
        return status;
    }

    // First in, last out: blocked for the whole test, fixture included.
    test::BlockedSignal blocked_{SIGUSR1};
    test::TempDir dir_;
    // Must stay below dir_, because members are initialized in the order of their declaration and
    // this one reads dir_.
    std::string notifyDir_ = dir_.file("run/notify");
    std::vector<int> tokens_;
};

TEST_F(NotifyTest, RegistrationMakesTheDirectoryAndAWorldWritableSocket) {
    int token = 0;
    ASSERT_EQ(registerName(notifyDir_, "com.example.wake", &token), kNotifyStatusOK);
    struct stat st {};
    ASSERT_EQ(::lstat(notifyDir_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(notifySocketPath(notifyDir_, "com.example.wake").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // bind alone would leave a mode trimmed by the umask, 0755 under a umask of 022. Sending to a
    // socket file needs write permission on it, so 0666 is what lets other users post.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(NotifyTest, EveryPostMakesTheSignalPendingAgain) {
    int token = 0;
    ASSERT_EQ(registerName(notifyDir_, "wake", &token), kNotifyStatusOK);
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(notify_post(notifyDir_, "wake"), kNotifyStatusOK) << "round " << round;
        // The signal has to be taken in each round: a standard signal is pending once at most, so
        // five posts taken together at the end would look like one.
        EXPECT_TRUE(blocked_.take()) << "no signal for post " << round;
    }
    EXPECT_FALSE(blocked_.take(0)) << "a signal without a post";
}

TEST_F(NotifyTest, ListenerThreadBlocksEverySignal) {
    // The snapshot has to come before the registration, as the listener is recognized by being the
    // one thread id that was not there earlier.
    const auto before = threadIds();
    int token = 0;
    ASSERT_EQ(registerName(notifyDir_, "wake", &token), kNotifyStatusOK);
    std::string listener;
    for (const auto& id : threadIds()) {
        if (!before.count(id)) listener = id;
    }
    ASSERT_FALSE(listener.empty()) << "no listener thread";
    const unsigned long long mask = blockedMask(listener);
    for (int s = 1; s <= 64; ++s) {
        // SIGKILL and SIGSTOP cannot be blocked; 32 and 33 belong to the C library.
        if (s == SIGKILL || s == SIGSTOP || s == 32 || s == 33) continue;
        // Signal s is bit s - 1 of the mask: signal 10, for example, is tested with 1 << 9, or
        // 0x200.
        EXPECT_TRUE(mask & (1ULL << (s - 1))) << "signal " << s << " is not blocked";
    }
}

TEST_F(NotifyTest, StaleSocketOfAGoneProcessIsTakenOver) {
    test::makeDirectories(notifyDir_);
    const std::string path = notifySocketPath(notifyDir_, "wake");
    {
        const UniqueFd gone = boundSocket(path);
        ASSERT_TRUE(gone.valid());
    }  // closed, the socket file stays behind
    ASSERT_TRUE(test::fileExists(path));
    // A file at the path is not enough for a post to succeed: some process must still hold the
    // socket bound there.
    EXPECT_EQ(notify_post(notifyDir_, "wake"), kNotifyStatusNoReceiver);

    int token = 0;
    ASSERT_EQ(registerName(notifyDir_, "wake", &token), kNotifyStatusOK);
    ASSERT_EQ(notify_post(notifyDir_, "wake"), kNotifyStatusOK);
    EXPECT_TRUE(blocked_.take());
}

// One registration that must fail with the status in expected. A prepare of nullptr makes an empty
// std::function, which the loop tests before calling.
struct RefusedCase {
    const char* label;
    std::string name;
    int signal;
    // Puts something at the path first, when the case needs it.
    std::function<void(const std::string& dir, const std::string& path)> prepare;
    int expected;
};

TEST_F(NotifyTest, RefusedRegistrations) {
    // Stays registered through the whole table: the first case collides with it, the symbolic link
    // points to its socket, and the last lines check that it still works.
    int liveToken = 0;
    ASSERT_EQ(registerName(notifyDir_, "held", &liveToken), kNotifyStatusOK);
    // A Linux socket address has room for 108 bytes of path, so 200 characters cannot fit in any
    // directory.
    const std::string longName(200, 'n');
    const std::vector<RefusedCase> cases = {
        {"held by a live registration", "held", SIGUSR1, nullptr, kNotifyStatusNameTaken},
        {"regular file at the path", "file", SIGUSR1,
         [](const std::string&, const std::string& p) { test::writeFile(p, "keep me"); },
         kNotifyStatusPathTaken},
        {"directory at the path", "dir", SIGUSR1,
         [](const std::string&, const std::string& p) { test::makeDirectories(p); },
         kNotifyStatusPathTaken},
        {"symbolic link at the path", "link", SIGUSR1,
         [](const std::string& d, const std::string& p) {
             // A failed ASSERT returns from this lambda only; the loop would go on with the case.
             ASSERT_EQ(::symlink((d + "/held").c_str(), p.c_str()), 0);
         },
         kNotifyStatusPathTaken},
        {"empty name", "", SIGUSR1, nullptr, kNotifyStatusInvalidName},
        {"name with a slash", "../escape", SIGUSR1, nullptr, kNotifyStatusInvalidName},
        {"dot-dot", "..", SIGUSR1, nullptr, kNotifyStatusInvalidName},
        {"too long for a socket path", longName, SIGUSR1, nullptr, kNotifyStatusInvalidName},
        {"signal 0", "sig0", 0, nullptr, kNotifyStatusInvalidSignal},
        {"signal out of range", "sigbig", NSIG, nullptr, kNotifyStatusInvalidSignal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = notifySocketPath(notifyDir_, c.name);
        if (c.prepare) c.prepare(notifyDir_, path);
        struct stat before {};
        const bool existed = !c.name.empty() && ::lstat(path.c_str(), &before) == 0;
        // A value set beforehand that must survive the call, so a write to the token on the
        // refusal path shows up.
        int token = -7;
        EXPECT_EQ(notify_register_signal(notifyDir_, c.name.c_str(), c.signal, &token), c.expected);
        EXPECT_EQ(token, -7) << "a token for a refused registration";
        if (existed) {
            struct stat after {};
            ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "what held the path was removed";
            // An unchanged inode and mode show that the entry was left in place. lstat looks at
            // the link itself, so a replaced link is not hidden by its target.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
    // Inode and mode would not reveal a file that was emptied or overwritten, hence this look at
    // the content.
    EXPECT_EQ(test::readFile(notifySocketPath(notifyDir_, "file")), "keep me");
    // The live holder still gets its posts.
    ASSERT_EQ(notify_post(notifyDir_, "held"), kNotifyStatusOK);
    EXPECT_TRUE(blocked_.take());
}

TEST_F(NotifyTest, DirectoryThatCannotBeMadeAndMissingToken) {
    // A regular file where a parent directory is needed makes creation fail even for root, whom
    // permission bits would not stop.
    test::writeFile(dir_.file("plain"), "");
    int token = 0;
    EXPECT_EQ(notify_register_signal(dir_.file("plain/notify"), "wake", SIGUSR1, &token),
              kNotifyStatusNoDirectory);
    EXPECT_EQ(notify_register_signal(notifyDir_, "wake", SIGUSR1, nullptr),
              kNotifyStatusInvalidToken);
}

TEST_F(NotifyTest, PostWithoutReceiverFailsAndNamesTheReason) {
    // Cleared first so that an ENOENT left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(notify_post(notifyDir_, "nobody"), kNotifyStatusNoReceiver);
    EXPECT_EQ(errno, ENOENT);
    test::writeFile(notifySocketPath(notifyDir_, "plainfile"), "x");
    EXPECT_EQ(notify_post(notifyDir_, "plainfile"), kNotifyStatusNoReceiver);
    EXPECT_EQ(notify_post(notifyDir_, "a/b"), kNotifyStatusInvalidName);
}

TEST_F(NotifyTest, PostNeverBlocksOnAReceiverThatDoesNotRead) {
    test::makeDirectories(notifyDir_);
    UniqueFd silent = boundSocket(notifySocketPath(notifyDir_, "silent"));
    ASSERT_TRUE(silent.valid());
    // Far more posts than a datagram queue holds.
    constexpr int kPosts = 200;
    // Atomic because the poster thread writes both while this thread polls done. ok is raised
    // before done, so once done reaches 200 the value of ok is final.
    std::atomic<int> done{0};
    std::atomic<int> ok{0};
    // The posts run on a second thread so that a blocking send stalls that thread and not the
    // test.
    std::thread poster([&] {
        for (int i = 0; i < kPosts; ++i) {
            if (notify_post(notifyDir_, "silent") == kNotifyStatusOK) ++ok;
            ++done;
        }
    });
    const bool finished = test::waitFor([&] { return done.load() == kPosts; });
    if (!finished) silent.reset();  // unblocks a blocked send, so the test can end
    poster.join();
    EXPECT_TRUE(finished) << "notify_post blocked after " << done.load() << " posts";
    // Posts beyond the queue merge into the ones not read yet.
    EXPECT_EQ(ok.load(), kPosts);
}

TEST_F(NotifyTest, CancelRemovesTheSocketAndFreesTheName) {
    int token = 0;
    // Registered without registerName, because the test cancels this token itself.
    ASSERT_EQ(notify_register_signal(notifyDir_, "wake", SIGUSR1, &token), kNotifyStatusOK);
    EXPECT_EQ(notify_cancel(token), kNotifyStatusOK);
    EXPECT_FALSE(test::fileExists(notifySocketPath(notifyDir_, "wake")));
    EXPECT_EQ(notify_post(notifyDir_, "wake"), kNotifyStatusNoReceiver);
    EXPECT_FALSE(blocked_.take(0));
    // Cancelling used the token up, so a second cancel is told that it is invalid.
    EXPECT_EQ(notify_cancel(token), kNotifyStatusInvalidToken);

    int again = 0;
    ASSERT_EQ(registerName(notifyDir_, "wake", &again), kNotifyStatusOK);
    ASSERT_EQ(notify_post(notifyDir_, "wake"), kNotifyStatusOK);
    EXPECT_TRUE(blocked_.take());
}

TEST_F(NotifyTest, AListenerThatEndsOnItsOwnRaisesItsEndSignal) {
    const test::BlockedSignal blocked(SIGUSR2);
    const std::string path = notifySocketPath(notifyDir_, "wake");
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"socket removed", [&] { ::unlink(path.c_str()); }},
        {"socket replaced by another one",
         [&] {
             ::unlink(path.c_str());
             // Closed when the lambda returns, but its file stays at the path. The listener
             // therefore has to notice that the path now leads to a different socket, not just
             // that something exists there.
             const UniqueFd other = boundSocket(path);
             ASSERT_TRUE(other.valid());
         }},
        {"notify directory removed", [&] { test::removeTree(notifyDir_); }},
    };
    for (const auto& [label, end] : cases) {
        SCOPED_TRACE(label);
        int token = 0;
        ASSERT_EQ(registerName(notifyDir_, "wake", &token), kNotifyStatusOK);
        // Set while the listener still runs, so here the signal comes from the listener's own end.
        // The registration made late, below, covers the opposite order.
        ASSERT_EQ(notify_set_end_signal(token, SIGUSR2), kNotifyStatusOK);
        EXPECT_TRUE(notify_listening(token));
        end();
        EXPECT_TRUE(blocked.take()) << "no end signal";
        EXPECT_FALSE(notify_listening(token));
        // A listener that ended by itself leaves its token valid until it is cancelled. The unlink
        // that follows clears the file left by the replaced socket, so the next round starts with
        // a free path.
        EXPECT_EQ(notify_cancel(token), kNotifyStatusOK);
        ::unlink(path.c_str());
    }

    // Named after the listener has ended: raised at once.
    int late = 0;
    ASSERT_EQ(registerName(notifyDir_, "wake", &late), kNotifyStatusOK);
    ::unlink(path.c_str());
    // Without this wait the listener might still be running when the signal is named, and the
    // check would no longer cover the case of a listener already ended.
    ASSERT_TRUE(test::waitFor([&] { return !notify_listening(late); }));
    ASSERT_EQ(notify_set_end_signal(late, SIGUSR2), kNotifyStatusOK);
    EXPECT_TRUE(blocked.take(0));

    // A cancelled registration ends without the signal.
    int cancelled = 0;
    ASSERT_EQ(notify_register_signal(notifyDir_, "wake", SIGUSR1, &cancelled), kNotifyStatusOK);
    ASSERT_EQ(notify_set_end_signal(cancelled, SIGUSR2), kNotifyStatusOK);
    EXPECT_EQ(notify_cancel(cancelled), kNotifyStatusOK);
    EXPECT_FALSE(blocked.take(0));
    EXPECT_EQ(notify_set_end_signal(cancelled, SIGUSR2), kNotifyStatusInvalidToken);
    EXPECT_FALSE(notify_listening(cancelled));
    // late is still registered, as TearDown cancels it, so the refusal here concerns signal 0 and
    // not the token.
    EXPECT_EQ(notify_set_end_signal(late, 0), kNotifyStatusInvalidSignal);
}

}  // namespace
}  // namespace tallyra
