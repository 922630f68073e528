// The two log channels write each message once to standard error, with the
// diagnostic log's prefix, whatever the other channel did before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "DiagnosticLog.h"
#include "SystemLog.h"

namespace tallyra {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST(Log, EachMessageOnceOnStandardError) {
    testing::internal::CaptureStderr();
    systemLogError("daemon says %s", "%s and %n stay text");
    diagnosticLogLine("diagnostic after the daemon channel");
    diagnosticLog("formatted %d", 42);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "daemon says %s and %n stay text"), 1u) << err;
    EXPECT_EQ(count(err, "diagnostic after the daemon channel"), 1u) << err;
    EXPECT_EQ(count(err, "formatted 42"), 1u) << err;
    // date, time with milliseconds, process name and pid, then the message
    EXPECT_TRUE(std::regex_search(
        err, std::regex(
                 R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_tests\[\d+\] formatted 42\n)")))
        << err;
}

// Under systemd standard error is the journal, which already has the syslog
// line: each line reaches it once. A child writes with its standard error in
// a file that JOURNAL_STREAM names, or does not name.
TEST(Log, NothingOnStandardErrorWhenItIsTheJournal) {
    for (const bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "standard error is the journal" : "standard error is a file");
        char path[] = "/tmp/tly-log-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(fd, STDERR_FILENO);
            struct stat st {};
            ::fstat(STDERR_FILENO, &st);
            const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            if (journal) {
                ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
            } else {
                ::unsetenv("JOURNAL_STREAM");
            }
            systemLogError("daemon line");
            diagnosticLogLine("diagnostic line");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(fd);
        std::ifstream in(path);
        const std::string err((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        ::unlink(path);
        EXPECT_EQ(count(err, "daemon line"), journal ? 0u : 1u) << err;
        EXPECT_EQ(count(err, "diagnostic line"), journal ? 0u : 1u) << err;
    }
}

}  // namespace
}  // namespace tallyra
