// A registration from the real window whose save does not happen: the real
// helper cannot make it (the account file's place is taken, the disk is
// full), or the helper at the socket refuses the connection or the data,
// fails, closes without an answer or never answers. The window shows the
// save failure with its cause, never the confirmation, and keeps the record
// for the next save, which the real helper then makes.
#include <InstallationConstants.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "FlowTestSupport.h"
#include "SaveAnswer.h"
#include "SaveObstacles.h"

namespace tallyra::app {
namespace {

using test::kRetailerPassword;
using test::kRetailerUser;

struct FailedSaveCase {
    const char* name;
    test::SaveObstacle obstacle;
    const char* cause;  // part of the alert's text
};
void PrintTo(const FailedSaveCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxRegistrationFailedSave : public test::WindowFlowTest,
                                          public ::testing::WithParamInterface<FailedSaveCase> {};

TEST_P(CupsSandboxRegistrationFailedSave, ShowsTheSaveFailureInsteadOfTheConfirmation) {
    const FailedSaveCase& c = GetParam();
    test::SaveObstacleSite site(constants::kAccountFile, c.obstacle);
    std::string whyNot;
    if (!site.prepare(&whyNot)) return test::skipOrFail(whyNot);
    launch();
    std::string error;
    ASSERT_TRUE(site.apply(&error)) << error;
    const std::string queue = vc().selectedPrinterID();
    pressRegister();

    const std::vector<ShownAlert> shown = waitForAlerts(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");
    const std::string text = shown[0].informativeText.toStdString();
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_NE(text.find(constants::kAccountFile), std::string::npos) << text;
    EXPECT_EQ(text.find("Device registration successful"), std::string::npos) << text;
    EXPECT_EQ(text.find("members of group"), std::string::npos) << text;
    EXPECT_EQ(shown[0].style, Alert::kWarningStyle);
    runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(takeShownAlerts().empty()) << "a confirmation followed";
    EXPECT_EQ(savesMade(), 0u) << helper_->log();
    EXPECT_TRUE(helper_->logHas("the save from uid 0 failed")) << helper_->log();

    // The record stays in the window, so the next successful save writes it.
    const json::Value settings = vc().printerSettings();
    ASSERT_TRUE(settings.contains(queue));
    EXPECT_EQ(settings[queue]["username"], kRetailerUser);
    EXPECT_TRUE(vc().reloadButton()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(CupsSandbox, CupsSandboxRegistrationFailedSave,
                         ::testing::Values(FailedSaveCase{"DirectoryAtTheFilesPath",
                                                          test::SaveObstacle::kDirectoryAtTheFile,
                                                          "(a directory) lies at its path"},
                                           FailedSaveCase{"FullDisk", test::SaveObstacle::kFullDisk,
                                                          "No space left on device"}),
                         test::CaseName{});

// What the helper at the socket does with a save.
enum class HelperAnswer {
    kClosesUnread,      // closes as soon as the data arrives, unread: a refused peer
    kAnswersRefused,    // reads it all, then refuses the content
    kAnswersIoError,    // reads it all, then reports that writing failed
    kClosesUnanswered,  // reads it all, then closes without a status byte
    kNeverAnswers,      // accepts and then does nothing: a stuck helper
};

// A helper of the test's own at the sandbox's helper socket (the real one
// stopped), serving one connection after another on a thread until it goes.
class HelperStandin {
  public:
    explicit HelperStandin(HelperAnswer answer) : answer_(answer) {
        ::unlink(constants::kHelperSocket);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, constants::kHelperSocket, sizeof address.sun_path - 1);
        listening_ =
            listener_ >= 0 &&
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~HelperStandin() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        ::unlink(constants::kHelperSocket);
    }
    HelperStandin(const HelperStandin&) = delete;
    HelperStandin& operator=(const HelperStandin&) = delete;

    bool listening() const { return listening_; }
    std::size_t connections() const { return connections_; }

  private:
    // Waits until `fd` is readable or the stand-in goes; false when it goes.
    bool readable(int fd) const {
        while (!stopping_) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0) return true;
        }
        return false;
    }
    void serve() {
        while (readable(listener_)) {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            ++connections_;
            handle(peer);
            ::close(peer);
        }
    }
    void handle(int peer) {
        if (answer_ == HelperAnswer::kNeverAnswers) {
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        if (answer_ == HelperAnswer::kClosesUnread) {
            // Closed with the data unread, the connection is reset.
            readable(peer);
            return;
        }
        char chunk[4096];
        while (readable(peer) && ::read(peer, chunk, sizeof chunk) > 0) {
        }
        const char status = answer_ == HelperAnswer::kAnswersRefused   ? save_answer::kRefused
                            : answer_ == HelperAnswer::kAnswersIoError ? save_answer::kIoError
                                                                       : '\0';
        if (status != '\0') (void)!::send(peer, &status, 1, MSG_NOSIGNAL);
    }

    HelperAnswer answer_;
    int listener_ = -1;
    bool listening_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

struct HelperAnswerCase {
    const char* name;
    HelperAnswer answer;
    const char* cause;  // part of the alert's text
};
void PrintTo(const HelperAnswerCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxRegistrationHelperAnswer : public test::WindowFlowTest,
                                            public ::testing::WithParamInterface<HelperAnswerCase> {
};

TEST_P(CupsSandboxRegistrationHelperAnswer, IsNoSaveAndTheNextWorkingSaveCarriesTheRecord) {
    const HelperAnswerCase& c = GetParam();
    launch();
    stopHelper();
    std::optional<HelperStandin> standin(std::in_place, c.answer);
    ASSERT_TRUE(standin->listening()) << std::strerror(errno);
    const std::string queue = vc().selectedPrinterID();
    pressRegister();

    // A stuck helper holds the save for its whole time limit.
    const std::vector<ShownAlert> shown = waitForAlerts(1, std::chrono::seconds(30));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageText.toStdString(), "Unable to save the account file");
    const std::string text = shown[0].informativeText.toStdString();
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(text.find("Device registration successful"), std::string::npos) << text;
    EXPECT_EQ(shown[0].style, Alert::kWarningStyle);
    EXPECT_EQ(standin->connections(), 1u) << "the save was tried again within the attempt";
    runFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(takeShownAlerts().empty()) << "a confirmation followed";
    EXPECT_FALSE(accountFile().has_value());
    ASSERT_TRUE(vc().printerSettings().contains(queue));

    // The real helper again: the next change saves the whole record.
    standin.reset();
    helper_.emplace();
    ASSERT_TRUE(helper_->waitUntilListening()) << helper_->log();
    QCheckBox* upload = vc().printDataUploadButton();
    ASSERT_TRUE(runUntil([&] { return upload->isEnabled(); }));
    QTest::mouseClick(upload, Qt::LeftButton, {}, QPoint(5, upload->height() / 2));
    ASSERT_TRUE(waitForSaves(1)) << helper_->log();
    const std::optional<json::Value> file = accountFile();
    ASSERT_TRUE(file && file->contains(queue));
    EXPECT_EQ((*file)[queue]["username"], kRetailerUser);
    EXPECT_EQ((*file)[queue]["password"], kRetailerPassword);
    EXPECT_EQ((*file)[queue]["upload"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxRegistrationHelperAnswer,
    ::testing::Values(HelperAnswerCase{"RefusesTheConnection", HelperAnswer::kClosesUnread,
                                       "refused the connection"},
                      HelperAnswerCase{"RefusesTheData", HelperAnswer::kAnswersRefused,
                                       "refused the account data as incomplete or malformed"},
                      HelperAnswerCase{"FailsToWrite", HelperAnswer::kAnswersIoError,
                                       "Input/output error"},
                      HelperAnswerCase{"ClosesWithoutAnAnswer", HelperAnswer::kClosesUnanswered,
                                       "closed the connection without confirming the save"},
                      HelperAnswerCase{"NeverAnswers", HelperAnswer::kNeverAnswers,
                                       "did not take the account data within"}),
    test::CaseName{});

}  // namespace
}  // namespace tallyra::app
