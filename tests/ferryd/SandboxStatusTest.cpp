// tallyra-status against the real programs of this build in its sandbox:
// ferryd after a real pass (against a loopback service that accepts, or no
// service at all), the real file-writing helper and upload-setting service,
// receipts in the real spool, and the configuration file as the
// administrator left it. Each case checks the text an administrator reads,
// the JSON a monitoring check reads and the exit status both act on.
#include <InstallationConstants.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FerrydState.h"
#include "Programs.h"
#include "SandboxDaemon.h"
#include "UploadServer.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;

// With kAccepts the device origin is the loopback UploadServer. With kDown it is a loopback port
// nobody listens on, so the connection fails, the pass fails with it and the receipt stays in the
// spool as waiting.
enum class Service { kAccepts, kDown };

// One row sets up the installation and states what the report must then say. A row with
// exampleConfiguration starts no lasting ferryd, so it must leave receiptQueue null and stopFerryd
// false: the test waits for a pass and dereferences the daemon on the strength of those two, and
// service has no effect there.
struct StatusCase {
    const char* name;
    bool exampleConfiguration;  // the package's example, as shipped
    bool helper;                // the file-writing helper runs
    Service service;
    const char* receiptQueue;  // the queue of the one receipt posted, none: no receipt
    bool stopFerryd;           // ended with SIGTERM before the report
    // Checked against the process exit status of both runs and against "status" in the JSON. The
    // value 0 also stands for an empty attention list.
    int exitStatus;
    // Each text is searched for on its own, so their order proves nothing. Parts that vary from
    // run to run are cut off: "ferryd: running (pid " stops before the number.
    std::vector<std::string> texts;  // in the plain report
};

// Each row but AllWell brings about a single problem, so that its exit status can be put down to
// it: 1 for a state that needs attention, 78 for a configuration that is refused.
// HelperNotRunning, for example, posts no receipt, which leaves the missing helper as the only
// thing to report.
const StatusCase kStatusCases[] = {
    {"AllWell",
     false,
     true,
     Service::kAccepts,
     "Q1",
     false,
     0,
     {"Configuration: valid", "ferryd: running (pid ", ": 1 uploaded, 0 waiting, no failure",
      "file-writing helper: listening on ", "upload-setting service: listening on ", "Example Shop",
      "Front till", "All is well."}},
    {"ServiceDown",
     false,
     true,
     Service::kDown,
     "Q1",
     false,
     1,
     {"ferryd: running",
      ": 0 uploaded, 1 waiting, failed: ", "Needs attention:", "- the last upload pass failed: ",
      "(queue Q1) and every receipt after it wait for the next pass"}},
    {"BlockingReceipt",
     false,
     true,
     Service::kAccepts,
     "Office",
     false,
     1,
     {"Blocking the pass: office.json: Failed to get account info for Office; every receipt "
      "after it waits",
      "- a receipt blocks the upload pass: office.json: "}},
    {"HelperNotRunning",
     false,
     false,
     Service::kAccepts,
     nullptr,
     false,
     1,
     {"file-writing helper: not listening on ", "- the file-writing helper does not listen on ",
      "ferryd: running"}},
    {"ConfigurationInvalid",
     true,
     true,
     Service::kAccepts,
     nullptr,
     false,
     78,
     {"Configuration: invalid: ", "tallyra.conf:",
      "'cipher_key' still holds the placeholder of the example", "Needs attention:"}},
    {"FerrydStopped",
     false,
     true,
     Service::kAccepts,
     nullptr,
     true,
     1,
     {"ferryd: not running (process ", " of its state file has ended)", "- ferryd is not running"}},
};

class SandboxStatus : public test::SandboxDaemonTest,
                      public ::testing::WithParamInterface<StatusCase> {
  protected:
    void SetUp() override {
        SandboxDaemonTest::SetUp();
        // The state file has one fixed path for all cases. One left by an earlier case could end
        // the wait for the first pass too soon, or be reported as the ferryd of this case.
        test::removeTree(std::string(constants::kStateFile));
    }

    // The report and the exit status of tallyra-status with `args`.
    test::ProgramRun status(const std::vector<std::string>& args) {
        return test::runProgram(test::buildPath("src/tools/tallyra-status"), args, dir_);
    }

    test::TempDir dir_;
    // Runs in every case, also when ferryd is pointed elsewhere. No responder is set, so its own
    // default answer is what accepts the receipt in AllWell.
    test::UploadServer server_;
};

// The order matters: the services listen first, then ferryd starts with its configuration, then a
// receipt is posted and its pass awaited, then ferryd is stopped if the row says so. Only after
// that are the two reports taken, both from the same unchanging state.
TEST_P(SandboxStatus, ReportsWhatNeedsAttention) {
    const StatusCase& c = GetParam();
    // Declared at the level of the test so that the helper still listens when the reports are
    // taken; it stays empty for a row without helper.
    std::optional<test::HelperProcess> helper;
    if (c.helper) {
        helper.emplace();
        ASSERT_TRUE(helper->waitUntilListening()) << helper->log();
    }
    test::ChildProcess query({test::buildPath("src/tools/tallyra-upload-query")},
                             {.stderrPath = dir_.file("query.log")});
    // The service logs this text once it listens. A report taken earlier could name it as a
    // further problem and spoil the expected exit status.
    ASSERT_TRUE(test::waitFor([&] {
        return test::readFile(dir_.file("query.log")).find("listening on") != std::string::npos;
    })) << test::readFile(dir_.file("query.log"));

    // Stays empty in the example case. The check of ["ferryd"]["running"] at the end relies on
    // that.
    std::optional<test::ChildProcess> daemon;
    if (c.exampleConfiguration) {
        test::writeFile(constants::kConfigFile,
                        test::readFile(test::sourcePath("packaging/tallyra.conf.example")));
        // Every program refuses the example's placeholders, ferryd among them.
        const test::ProgramRun ferryd = test::runProgram(
            test::buildPath("src/ferryd/ferryd/ferryd"), {}, dir_, std::chrono::seconds(10));
        EXPECT_EQ(ferryd.exitCode, 78) << ferryd.err;
        EXPECT_NE(ferryd.err.find("placeholder"), std::string::npos) << ferryd.err;
    } else {
        // Set before ferryd starts, so that the process comes up with the origin of this case.
        setDeviceOrigin(c.service == Service::kAccepts
                            ? server_.origin()
                            : "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
        daemon.emplace(std::vector<std::string>{test::buildPath("src/ferryd/ferryd/ferryd")},
                       test::ChildProcess::Options{.stderrPath = stderrPath()});
        ASSERT_TRUE(waitUntilIdle(*daemon)) << errors();
    }
    if (c.receiptQueue) {
        const std::string queue = c.receiptQueue;
        // The file name serves as the receipt ID too, and the expected texts and the JSON checks
        // repeat it. Any queue but Q1 gets office.json, so a row with a third queue would need a
        // name of its own here.
        const std::string name = queue == "Q1" ? "q1.json" : "office.json";
        test::writeFile(spool(name),
                        json::Value{{queue, {{"content", "AAAA"}, {"receipt_id", name}}}}.dump());
        ASSERT_EQ(post(), kNotifyStatusOK);
        // The answer to post() does not say that the pass is over. The report draws on what ferryd
        // writes to its state file, so the test waits until a last pass is recorded there.
        ASSERT_TRUE(test::waitFor([] {
            const auto state = readFerrydState(constants::kStateFile, nullptr);
            return state && state->lastPass;
        })) << errors();
    }

    if (c.stopFerryd) {
        ::kill(daemon->pid(), SIGTERM);
        // The process must have ended before the report is taken, or it could still count as
        // running. Status 0 shows that SIGTERM is an orderly end.
        EXPECT_EQ(test::exitCode(daemon->wait(test::kExitTimeout)), 0) << errors();
    }

    const test::ProgramRun plain = status({});
    EXPECT_EQ(plain.exitCode, c.exitStatus) << plain.out << plain.err;
    for (const std::string& text : c.texts) {
        EXPECT_NE(plain.out.find(text), std::string::npos) << "missing: " << text << "\n"
                                                           << plain.out;
    }
    // The texts above prove only what is present. A report that says "All is well." and lists a
    // problem as well would pass them, so the absence is checked here.
    if (c.exitStatus == 0) {
        EXPECT_EQ(plain.out.find("Needs attention"), std::string::npos);
    }

    const test::ProgramRun monitored = status({"--json"});
    EXPECT_EQ(monitored.exitCode, c.exitStatus) << monitored.err;
    const auto report = json::parse(monitored.out);
    ASSERT_TRUE(report && report->is_object()) << monitored.out;
    EXPECT_EQ((*report)["status"], c.exitStatus);
    // Attention and exit status have to agree in both directions: a non-zero status with an empty
    // list would leave the reader without a cause.
    EXPECT_EQ((*report)["attention"].empty(), c.exitStatus == 0) << monitored.out;
    EXPECT_EQ((*report)["configuration"]["valid"], !c.exampleConfiguration);
    EXPECT_EQ((*report)["helper"]["listening"], c.helper);
    EXPECT_EQ((*report)["ferryd"]["running"], daemon.has_value() && !c.stopFerryd);
    if (c.receiptQueue && std::string(c.receiptQueue) == "Office") {
        EXPECT_EQ((*report)["blocking"]["file"], "office.json");
        EXPECT_EQ((*report)["blocking"]["queue"], "Office");
    }
    // With nothing accepted, the one receipt stays counted as waiting under its queue. The size is
    // asserted first because the checks after it index the first entry.
    if (c.service == Service::kDown) {
        const auto& queues = (*report)["queues"];
        ASSERT_EQ(queues.size(), 1u) << monitored.out;
        EXPECT_EQ(queues[0]["queue"], "Q1");
        EXPECT_EQ(queues[0]["waiting"], 1);
        EXPECT_EQ(queues[0]["record"]["upload"], true);
    }
}

// Only root and the printer administrators may read the account file, and so
// only they get a report: anyone else is told so, with status 77.
TEST(StatusPermission, OthersAreRefusedWithStatus77) {
    // The supplementary groups are cleared along with the user and group ID, since a membership
    // inherited from the user running the tests could otherwise still open the report.
    test::TempDir dir;
    const test::ProgramRun asNobody =
        test::runProgram("/usr/bin/setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups",
                          test::buildPath("src/tools/tallyra-status")},
                         dir);
    // Either sign means that tallyra-status was not reached: 127 is the customary status for a
    // command that could not be found, and the prefix marks a message of setpriv itself. The
    // checks below would then judge the wrong program.
    if (asNobody.exitCode == 127 || asNobody.err.find("setpriv:") != std::string::npos) {
        return test::skipOrFail("setpriv cannot change the user here: " + asNobody.err);
    }
    EXPECT_EQ(asNobody.exitCode, 77) << asNobody.err;
    EXPECT_EQ(asNobody.out, "");
    EXPECT_NE(asNobody.err.find("tallyra-status: only root and members of group " +
                                std::string(constants::kAdminGroup)),
              std::string::npos)
        << asNobody.err;
}

INSTANTIATE_TEST_SUITE_P(SandboxStates, SandboxStatus, ::testing::ValuesIn(kStatusCases),
                         test::CaseName());

}  // namespace
}  // namespace tallyra
