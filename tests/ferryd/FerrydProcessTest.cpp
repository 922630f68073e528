// The real ferryd of this build as a process: its sandboxed installation,
// real notifications, real signals, a real HTTP server on loopback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "SandboxDaemon.h"
#include "Signals.h"
#include "UploadServer.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;

using test::exitCode;
using test::Gate;
using test::kExitTimeout;
using test::signalPending;
using test::waitingForSignals;

std::string receiptText(const std::string& receiptId) { return test::sandboxReceipt(receiptId); }

// Googletest builds a new fixture for each test, so server_.count() starts afresh every time and
// the tests can compare it with absolute numbers. Within one test it keeps rising across daemon
// restarts.
class SandboxFerryd : public test::SandboxDaemonTest {
  protected:
    void SetUp() override {
        SandboxDaemonTest::SetUp();
        setDeviceOrigin(server_.origin());
    }

    test::UploadServer server_;
};

TEST_F(SandboxFerryd, ReceiptsPresentAtStartUpWaitForTheFirstPost) {
    test::writeFile(spool("a.json"), receiptText("a-1"));
    test::writeFile(spool("b.json"), receiptText("b-1"));
    test::ChildProcess daemon = startFerryd();
    ASSERT_GT(daemon.pid(), 0);
    // Idleness is awaited before the count is read; a zero taken earlier could just mean that the
    // daemon had not got that far.
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    // Set-up is over and nothing was sent.
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_TRUE(test::fileExists(spool("a.json")));

    ASSERT_EQ(post(), kNotifyStatusOK);
    EXPECT_TRUE(test::waitFor([&] {
        return !test::fileExists(spool("a.json")) && !test::fileExists(spool("b.json"));
    })) << errors();
    EXPECT_EQ(server_.count(), 2u);

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
}

// Standard signals do not queue: while a pass has SIGUSR1 blocked, ten posts leave one pending
// signal, hence one further pass. The gate keeps the first pass open long enough for all ten to
// arrive.
TEST_F(SandboxFerryd, TenPostsDuringAPassGiveExactlyOneMorePass) {
    // Refused uploads keep the receipt, so every pass sends exactly one request.
    test::writeFile(spool("a.json"), receiptText("a-1"));
    Gate gate;
    server_.setResponder([&](const test::RecordedRequest&, httplib::Response& res) {
        // The count already includes the request being answered, so only the first upload waits at
        // the gate. The second pass's upload is answered straight away.
        if (server_.count() == 1) gate.wait();
        res.set_content(R"({"error":{"code":503,"message":"busy"}})", "application/json");
    });
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();

    ASSERT_EQ(post(), kNotifyStatusOK);
    ASSERT_TRUE(test::waitFor([&] { return server_.count() == 1; })) << errors();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(post(), kNotifyStatusOK);
    EXPECT_TRUE(test::waitFor([&] { return signalPending(daemon.pid(), SIGUSR1); }));
    // All ten are read and merged into the pending signal before the pass may end.
    const bool taken = test::waitFor([&] { return postsAllTaken(daemon); });
    // Sampled while the pass is still held, so that the failure message below describes the moment
    // at which the wait gave up.
    const std::optional<int> unread = test::unreadOnSocket(daemon.pid(), socketPath());
    // Opened before the assertion on the next line, which on failure returns from the test while
    // the responder would still be waiting at the gate.
    gate.open();
    ASSERT_TRUE(taken) << "the posts were not all read: the first waiting datagram has "
                       << unread.value_or(-1) << " bytes";

    // At least two, not exactly two, so that a surplus pass does not turn this into a timeout; the
    // exact number is checked once the daemon is idle.
    ASSERT_TRUE(test::waitFor([&] { return server_.count() >= 2; })) << errors();
    ASSERT_TRUE(waitUntilIdle(daemon));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server_.count(), 2u);
    EXPECT_TRUE(waitingForSignals(daemon.pid()));
    EXPECT_TRUE(test::fileExists(spool("a.json")));

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
}

// Three receipts make the point visible: SIGTERM arrives while the first upload is held, so the
// other two can only be sent if the pass carries on with the signal pending.
TEST_F(SandboxFerryd, SigtermDuringAPassLetsThePassFinishThenExitsZero) {
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        test::writeFile(spool(name), receiptText(name));
    }
    Gate gate;
    server_.setResponder([&](const test::RecordedRequest&, httplib::Response& res) {
        if (server_.count() == 1) gate.wait();
        res.set_content(R"({"result":"stored"})", "application/json");
    });
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    ASSERT_EQ(post(), kNotifyStatusOK);
    ASSERT_TRUE(test::waitFor([&] { return server_.count() == 1; })) << errors();

    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_TRUE(test::waitFor([&] { return signalPending(daemon.pid(), SIGTERM); }));
    // The wait yields no status while the process still runs, so false here means that the daemon
    // outlived these 200 ms with SIGTERM pending.
    EXPECT_FALSE(daemon.wait(200ms)) << "SIGTERM interrupted the pass";
    gate.open();

    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
    EXPECT_EQ(server_.count(), 3u);
    for (const char* name : {"a.json", "b.json", "c.json"}) {
        EXPECT_FALSE(test::fileExists(spool(name))) << name << " was not deleted";
    }
}

TEST_F(SandboxFerryd, RestartTakesOverTheSocketLeftBehind) {
    {
        // SIGKILL cannot be caught, so this daemon gets no chance to remove its socket file.
        // Waiting for its end before the second start makes sure that the file has no live owner.
        test::ChildProcess first = startFerryd();
        ASSERT_TRUE(waitUntilIdle(first)) << errors();
        ::kill(first.pid(), SIGKILL);
        first.wait(kExitTimeout);
    }
    // The precondition of the test: without a leftover socket the second start would prove nothing
    // about taking one over.
    ASSERT_TRUE(test::fileExists(socketPath()));
    test::writeFile(spool("a.json"), receiptText("a-1"));
    test::ChildProcess second = startFerryd();
    ASSERT_TRUE(waitUntilIdle(second)) << errors();
    ASSERT_EQ(post(), kNotifyStatusOK);
    EXPECT_TRUE(test::waitFor([&] { return !test::fileExists(spool("a.json")); })) << errors();
    ::kill(second.pid(), SIGTERM);
    EXPECT_EQ(exitCode(second.wait(kExitTimeout)), 0) << errors();
}

struct RegistrationFault {
    const char* label;
    int status;  // the status the message carries
};

TEST_F(SandboxFerryd, FailedRegistrationLogsOnceAndExitsWith255) {
    const std::vector<RegistrationFault> cases = {
        {"regular file at the socket path", kNotifyStatusPathTaken},
        {"live holder of the name", kNotifyStatusNameTaken},
        {"notify directory cannot be made", kNotifyStatusNoDirectory},
    };
    // This receipt stays in the spool through all cases; at the end its presence and the upload
    // count of zero show that no pass ran without a registration.
    test::writeFile(spool("a.json"), receiptText("a-1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case leaves something else at this path, such as a plain file in place of the
        // directory, so the next one starts from nothing.
        test::removeTree(installation_.paths.notifyDirectory);
        int holder = -1;
        if (c.status == kNotifyStatusPathTaken) test::writeFile(socketPath(), "not a socket");
        if (c.status == kNotifyStatusNoDirectory) {
            test::writeFile(installation_.paths.notifyDirectory, "not a directory");
        }
        // The test process itself is the live holder. It registers the same name in the same
        // directory, under SIGUSR2, and keeps the registration until the daemon has ended.
        if (c.status == kNotifyStatusNameTaken) {
            ASSERT_EQ(notify_register_signal(installation_.paths.notifyDirectory,
                                             installation_.paths.notificationName.c_str(), SIGUSR2,
                                             &holder),
                      kNotifyStatusOK);
        }
        test::ChildProcess daemon = startFerryd();
        const auto status = daemon.wait(kExitTimeout);
        // Cancelled ahead of the checks, because the ASSERT_NE below can leave the test and would
        // leave the name registered in this process.
        if (holder >= 0) notify_cancel(holder);
        EXPECT_EQ(exitCode(status), 255);
        const std::string text = errors();
        const std::string message = "notify_register_signal() failed. result = ";
        const auto first = text.find(message);
        ASSERT_NE(first, std::string::npos) << text;
        // The search resumes one character after the first hit, so any result other than npos is a
        // second copy of the message.
        EXPECT_EQ(text.find(message, first + 1), std::string::npos) << "logged twice: " << text;
        // The newline closes the number: without it, an expected status of 1 would also match a
        // logged 12.
        EXPECT_THAT(text, ::testing::HasSubstr(message + std::to_string(c.status) + "\n"));
    }
    test::removeTree(installation_.paths.notifyDirectory);
    EXPECT_EQ(server_.count(), 0u);
    EXPECT_TRUE(test::fileExists(spool("a.json")));
}

TEST_F(SandboxFerryd, ConfigurationFaultExitsWith78NamingFileAndLine) {
    const std::string config = constants::kConfigFile;
    // The last two contents have a good or ignorable first line and the fault on the second, so
    // the expected ":2:" also checks that comment lines are counted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", config + ": cannot read configuration file"},
        {"# ok\ncipher_key 0123456789abcdef\n", config + ":2: malformed line"},
        {"cipher_key = 0123456789abcdef\nupload_everything = yes\n",
         config + ":2: unknown key 'upload_everything'"},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(expected);
        ::unlink(config.c_str());
        // Empty content stands for a missing file: the old one has just been unlinked and none is
        // written in its place.
        if (!content.empty()) test::writeFile(config, content);
        test::ChildProcess daemon = startFerryd();
        EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 78);
        EXPECT_THAT(errors(), ::testing::HasSubstr(expected));
        EXPECT_FALSE(test::fileExists(socketPath())) << "registered despite the fault";
    }
}

TEST_F(SandboxFerryd, AnEndedNotificationListenerEndsTheDaemonForARestart) {
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    // Its socket gone, no post can reach the daemon any more.
    ASSERT_EQ(::unlink(socketPath().c_str()), 0);
    // The test sends no signal here, so the daemon has to notice the loss of its socket and end by
    // itself.
    const auto status = daemon.wait(kExitTimeout);
    ASSERT_TRUE(status) << "ferryd stayed up without its notifications";
    EXPECT_EQ(exitCode(status), 75);
    EXPECT_THAT(errors(), ::testing::HasSubstr("The notification listener has ended"));
}

// ferryd run under ptrace up to its first open of the configuration file,
// a point inside main where start-up is under way; there it takes a signal
// from the test and then runs on untraced.
class TracedStart {
  public:
    // The child asks to be traced and then executes ferryd, which stops it at the exec. The parent
    // resumes it from one system call stop to the next until the configuration is about to be
    // opened. On any failure failure_ is set and the constructor returns, so callers must check
    // failure() before they use the process.
    TracedStart(const std::string& stderrPath, int signalNumber) {
        const std::string program = test::buildPath("src/ferryd/ferryd/ferryd");
        pid_ = ::fork();
        if (pid_ == 0) {
            // A blocked mask and ignored signals survive exec. Both are reset so that what the
            // daemon does with a signal comes from its own code and not from the test runner's
            // state.
            const sigset_t none = signalSet({});
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
            // O_TRUNC empties the log at each start, so a later case does not see the messages of
            // an earlier one.
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) {
            failure_ = "fork failed";
            return;
        }
        int status = 0;
        // A successful exec under PTRACE_TRACEME shows up as a stop. If the child has exited
        // instead, tracing was refused (126) or the program could not be executed (127).
        if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
            failure_ = "not traced (exit status " + std::to_string(exitCode(status)) + ")";
            reap(status);
            return;
        }
        ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        // The signal to hand over at the next resume. Tracing intercepts signals meant for the
        // daemon, and one that is not passed on here would be lost; zero passes none.
        int forward = 0;
        for (;;) {
            ::ptrace(PTRACE_SYSCALL, pid_, nullptr, forward);
            forward = 0;
            if (::waitpid(pid_, &status, 0) != pid_) {
                failure_ = "lost the traced process";
                return;
            }
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                failure_ = "ended before it opened its configuration";
                reap(status);
                return;
            }
            // PTRACE_O_TRACESYSGOOD adds 0x80 to the stop signal of system calls: SIGTRAP is 5, so
            // those stops report 0x85. A plain 5 is a real SIGTRAP and is forwarded like any other
            // signal.
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                forward = WSTOPSIG(status);
                continue;
            }
            if (opensConfiguration()) break;
        }
        // Stopped on its way into the open: the signal is sent now, and the
        // daemon runs on from there.
        ::kill(pid_, signalNumber);
        ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }
    ~TracedStart() {
        // The check on pid_ matters: after a failed fork it is -1, and kill(-1) would signal every
        // process the user may reach. A recorded status means that the child is already reaped and
        // its number may belong to another process.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // The object owns the child process; a copy would kill and reap it a second time.
    TracedStart(const TracedStart&) = delete;
    TracedStart& operator=(const TracedStart&) = delete;

    const std::string& failure() const { return failure_; }
    pid_t pid() const { return pid_; }
    // Polls without blocking and returns nothing on timeout. The status is kept, since a process
    // can be reaped only once, so later calls return it at once. The deadline is checked after
    // waitpid, so even a timeout of zero looks once.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

  private:
    void reap(int status) { status_ = status; }
    bool opensConfiguration() const {
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) return false;
        // Each system call stops twice, on entry and on exit; only the entry record carries the
        // arguments, and only there has the open not yet happened.
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return false;
        std::uint64_t address = 0;
        // The path is the second argument of openat, after the directory descriptor, but the first
        // of open, which some architectures do not have.
        if (info.entry.nr == SYS_openat) address = info.entry.args[1];
#ifdef SYS_open
        if (info.entry.nr == SYS_open) address = info.entry.args[0];
#endif
        if (address == 0) return false;
        const std::string wanted = constants::kConfigFile;
        // One byte more than the path, to take in its terminating NUL. Without that byte a longer
        // path that merely begins with the wanted one would match too. The filler is not NUL, so
        // the terminator can only come from the traced process.
        std::string seen(wanted.size() + 1, '\x01');
        iovec local{seen.data(), seen.size()};
        // An address in the traced process, read there by the kernel and
        // never dereferenced here.
        // NOLINTNEXTLINE(performance-no-int-to-ptr): iovec wants a pointer
        iovec remote{reinterpret_cast<void*>(address), seen.size()};
        // A failed or short read counts as no match, and the loop goes on to the next system call.
        if (::process_vm_readv(pid_, &local, 1, &remote, 1, 0) !=
            static_cast<ssize_t>(seen.size())) {
            return false;
        }
        return seen == wanted + '\0';
    }

    pid_t pid_ = -1;
    // Empty until the child has been reaped; both wait() and the destructor go by it.
    std::optional<int> status_;
    std::string failure_;
};

TEST_F(SandboxFerryd, SignalsDuringStartUpWaitForTheWaitLoop) {
    struct Case {
        int signal;
        bool ends;  // the daemon ends with status 0 without a pass
    };
    // By default each of these four signals ends a process, and a death by signal is not exit
    // status 0. So the daemon must have taken charge of them before it opens its configuration.
    for (const Case& c :
         {Case{SIGTERM, true}, Case{SIGUSR1, false}, Case{SIGPIPE, false}, Case{SIGUSR2, false}}) {
        SCOPED_TRACE(strsignal(c.signal));
        resetSpool();
        test::writeFile(spool("a.json"), receiptText("a-1"));
        // The server is shared by all cases and its count runs on, so the check needs the value
        // from before this start.
        const std::size_t before = server_.count();
        TracedStart daemon(stderrPath(), c.signal);
        if (!daemon.failure().empty()) {
            if (daemon.failure().starts_with("not traced")) {
                // Where tracing is refused it is refused for every case, so this leaves the whole
                // test and not just the current round.
                return test::skipOrFail("ptrace is not permitted");
            }
            FAIL() << daemon.failure() << "\n" << errors();
        }
        if (c.ends) {
            EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
            EXPECT_EQ(server_.count(), before);
            continue;
        }
        // The signal sent by TracedStart is what a post would raise, so the pass has to come
        // without any call of post().
        if (c.signal == SIGUSR1) {
            // The post made during start-up is served once the daemon waits.
            EXPECT_TRUE(test::waitFor([&] { return !test::fileExists(spool("a.json")); }))
                << errors();
        }
        // For SIGPIPE and SIGUSR2 no upload marks the end of start-up, so the socket and the
        // signal wait are what show it. Only then does the check that the daemon still lives mean
        // anything.
        EXPECT_TRUE(test::waitFor([&] {
            return test::fileExists(socketPath()) && waitingForSignals(daemon.pid());
        })) << errors();
        EXPECT_FALSE(daemon.wait(0ms)) << "ended by the signal: " << errors();
        ::kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
    }
}

TEST_F(SandboxFerryd, SigtermInThePauseAfterAFailedPassEndsTheDaemonAtOnce) {
    test::writeFile(spool("a.json"), receiptText("a-1"));
    server_.setResponder([&](const test::RecordedRequest&, httplib::Response& res) {
        res.set_content(R"({"error":{"code":503,"message":"busy"}})", "application/json");
    });
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    ASSERT_EQ(post(), kNotifyStatusOK);
    ASSERT_TRUE(test::waitFor([&] { return server_.count() == 1; })) << errors();
    // The pass has to be over: during one, SIGTERM would be left pending until its end, which
    // another test covers.
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    // A post and SIGTERM in the second after the refusal: SIGTERM wins.
    ASSERT_EQ(::kill(daemon.pid(), SIGUSR1), 0);
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
    EXPECT_EQ(server_.count(), 1u) << "a pass ran after SIGTERM";
    EXPECT_TRUE(test::fileExists(spool("a.json")));
}

TEST_F(SandboxFerryd, AFloodOfPostsAgainstARefusalRunsAtMostOnePassASecond) {
    test::writeFile(spool("a.json"), receiptText("a-1"));
    // The responder runs outside the test's own thread and appends to arrivals while the test
    // reads it.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    server_.setResponder([&](const test::RecordedRequest&, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        res.set_content(R"({"error":{"code":7,"message":"unknown session"}})", "application/json");
    });
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();

    const auto start = std::chrono::steady_clock::now();
    auto lastPost = start;
    // With passes at about 0, 1 and 2 seconds, 2.5 seconds of posting leave room for three, and
    // the last posts fall into a pause.
    while (lastPost - start < 2500ms) {
        ASSERT_EQ(post(), kNotifyStatusOK);
        lastPost = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1ms);
    }
    // Counted before the time is taken, so a delay between the two lines can only raise the limit.
    // At 2.5 seconds the division gives 2, and the limit is 3 uploads.
    const std::size_t uploads = server_.count();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Each pass starts at least a second after the one before it ended, so
    // by now at most one pass per whole second has begun, plus the first.
    EXPECT_LE(uploads, static_cast<std::size_t>(elapsed / 1s) + 1) << errors();
    EXPECT_GE(uploads, 2u) << "posts in the pause were lost";
    // The posts of the last pause are not lost: a pass follows the last one.
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard lock(mutex);
        // lastPost was taken after that post had returned, on the same steady clock, so an upload
        // later than it shows that the daemon was still serving posts.
        return !arrivals.empty() && arrivals.back() > lastPost;
    })) << errors();
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << errors();
    EXPECT_TRUE(test::fileExists(spool("a.json")));
}

}  // namespace
}  // namespace tallyra
