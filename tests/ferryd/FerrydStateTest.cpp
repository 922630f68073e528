// What the real ferryd tells about its passes: the STATUS= line it sends to
// the service manager, read here from a datagram socket of the test's own
// named by NOTIFY_SOCKET (as systemd gives one), and the state file that
// tallyra-status reads, after passes that uploaded and passes that failed.
#include <InstallationConstants.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "FerrydState.h"
#include "SandboxDaemon.h"
#include "UniqueFd.h"
#include "UploadServer.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound in a directory of its own, named to the children
// started while it lives by NOTIFY_SOCKET.
class NotifySocket {
  public:
    NotifySocket() : path_(dir_.file("notify")) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ = socket_.valid() &&
                 ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // A bound on the wait for a datagram, not a timed assertion.
        const timeval limit{20, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }

    bool bound() const { return bound_; }

    // The next datagram whose text starts with `prefix`; earlier ones are
    // passed over. Empty when none came.
    std::string next(const std::string& prefix) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
            if (n < 0) return {};
            std::string text(buffer, static_cast<std::size_t>(n));
            if (text.rfind(prefix, 0) == 0) return text;
        }
    }

  private:
    test::TempDir dir_;
    std::string path_;
    UniqueFd socket_;
    bool bound_ = false;
};

struct PassCase {
    const char* name;
    const char* answer;     // the service's answer to every upload
    const char* status;     // the STATUS= datagram after the pass, up to its time
    const char* statusEnd;  // ... and after its time
    std::size_t uploaded;
    std::size_t waiting;
    bool ok;
    const char* errorStart;  // the record's error text starts with this ("" when ok)
    const char* failure;     // what ended it ("" when ok)
};

const PassCase kPassCases[] = {
    {"AllAccepted", R"({"result":"ok"})", "STATUS=last pass ", ": 2 uploaded", 2, 0, true, "", ""},
    {"Refused", R"({"error":{"code":503,"message":"busy"}})", "STATUS=last pass ", "; 2 waiting", 0,
     2, false, R"({"error":{"code":503,"message":"busy"}}; )", "service-refused"},
};

class SandboxFerrydState : public test::SandboxDaemonTest,
                           public ::testing::WithParamInterface<PassCase> {
  protected:
    void SetUp() override {
        SandboxDaemonTest::SetUp();
        setDeviceOrigin(server_.origin());
        test::removeTree(std::string(constants::kStateFile));
    }

    test::UploadServer server_;
};

TEST_P(SandboxFerrydState, PassIsReportedToTheServiceManagerAndTheStateFile) {
    const PassCase& c = GetParam();
    server_.setResponder([&](const test::RecordedRequest&, httplib::Response& res) {
        res.set_content(c.answer, "application/json");
    });
    test::writeFile(spool("a.json"), test::sandboxReceipt("a-1"));
    test::writeFile(spool("b.json"), test::sandboxReceipt("b-1"));
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    // Ready once set-up is over, so that the unit's post at start comes after it.
    EXPECT_EQ(notify.next("READY=1"), "READY=1\nSTATUS=waiting for the first upload pass");
    std::string why;
    const auto before = readFerrydState(constants::kStateFile, &why);
    ASSERT_TRUE(before) << why;
    EXPECT_EQ(before->pid, daemon.pid());
    EXPECT_FALSE(before->lastPass);

    ASSERT_EQ(post(), kNotifyStatusOK);
    const std::string status = notify.next("STATUS=last pass");
    ASSERT_FALSE(status.empty()) << errors();
    EXPECT_TRUE(status.starts_with(c.status)) << status;
    EXPECT_TRUE(status.ends_with(c.statusEnd)) << status;

    const auto after = readFerrydState(constants::kStateFile, &why);
    ASSERT_TRUE(after) << why;
    ASSERT_TRUE(after->lastPass);
    EXPECT_EQ(after->lastPass->uploaded, c.uploaded);
    EXPECT_EQ(after->lastPass->waiting, c.waiting);
    EXPECT_EQ(after->lastPass->ok, c.ok);
    EXPECT_TRUE(after->lastPass->error.starts_with(c.errorStart)) << after->lastPass->error;
    EXPECT_EQ(after->lastPass->failure, c.failure);
    EXPECT_FALSE(after->passStartedAt) << "a pass that has ended is no longer in progress";
    if (!c.ok) {
        // What ended it, apart: the service's answer, the receipt, its queue.
        EXPECT_EQ(after->lastPass->cause, R"({"error":{"code":503,"message":"busy"}})");
        EXPECT_TRUE(after->lastPass->file == "a.json" || after->lastPass->file == "b.json")
            << after->lastPass->file;
        EXPECT_EQ(after->lastPass->queue, "Q1");
        // The log line keeps the service's answer first, then names the
        // receipt and its queue; the record holds the same line.
        const std::string named = "(queue Q1) and every receipt after it wait for the next pass";
        EXPECT_NE(after->lastPass->error.find(named), std::string::npos) << after->lastPass->error;
        EXPECT_NE(after->lastPass->error.find(spool("")), std::string::npos);
        EXPECT_NE(errors().find(after->lastPass->error), std::string::npos) << errors();
    }
    EXPECT_EQ(test::fileExists(spool("a.json")), !c.ok);
    EXPECT_EQ(test::fileExists(spool("b.json")), !c.ok);

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(test::exitCode(daemon.wait(test::kExitTimeout)), 0) << errors();
}

INSTANTIATE_TEST_SUITE_P(SandboxPasses, SandboxFerrydState, ::testing::ValuesIn(kPassCases),
                         test::CaseName());

class SandboxFerrydBlocked : public test::SandboxDaemonTest {};

// A receipt for a queue without a record ends the pass before any upload:
// the log line keeps its old text first and names the file and the queue.
TEST_F(SandboxFerrydBlocked, ReceiptWithoutARecordIsNamedWithItsQueue) {
    const std::string office =
        json::Value{{"Office", {{"content", "AAAA"}, {"receipt_id", "o-1"}}}}.dump();
    test::writeFile(spool("office.json"), office);
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    test::ChildProcess daemon = startFerryd();
    ASSERT_TRUE(waitUntilIdle(daemon)) << errors();
    ASSERT_EQ(post(), kNotifyStatusOK);
    const std::string status = notify.next("STATUS=last pass");
    EXPECT_NE(status.find(": Failed to get account info for Office; "), std::string::npos)
        << status;
    EXPECT_TRUE(status.ends_with("; 1 waiting")) << status;

    std::string why;
    const auto state = readFerrydState(constants::kStateFile, &why);
    ASSERT_TRUE(state && state->lastPass) << why;
    const std::string line = "Failed to get account info for Office; " + spool("office.json") +
                             " (queue Office) and every receipt after it wait for the next pass";
    EXPECT_EQ(state->lastPass->error, line);
    EXPECT_EQ(state->lastPass->failure, "receipt");
    EXPECT_EQ(state->lastPass->cause, "Failed to get account info for Office");
    EXPECT_EQ(state->lastPass->file, "office.json");
    EXPECT_EQ(state->lastPass->queue, "Office");
    EXPECT_NE(errors().find(line), std::string::npos) << errors();
    EXPECT_TRUE(test::fileExists(spool("office.json")));
}

}  // namespace
}  // namespace tallyra
