// The two log channels write each message once to standard error, with the
// diagnostic log's prefix, whatever the other channel did before.
#include <gtest/gtest.h>

#include <regex>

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
        err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_tests\[\d+\] formatted 42\n)")))
        << err;
}

}  // namespace
}  // namespace tallyra
