// The raw receipt capture at work: real `lp -o raw` jobs through a scheduler
// of the test's own, whose queues with a PPD run this build's port monitor
// and whose raw queues run this build's backend wrapper around a capturing
// backend of the tests' own (tests/fixtures/capture-backend), with the real
// upload-setting service and the build's sandbox account file and spool.
// Whatever happens to the receipts, the printer gets the job's own bytes.
#include <InstallationConstants.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <regex>
#include <set>

#include "Base64.h"
#include "Json.h"
#include "Notify.h"
#include "PrinterRecord.h"
#include "ProducerTestSupport.h"
#include "Programs.h"
#include "TestSupport.h"

namespace tallyra::test {
namespace {

using namespace std::chrono_literals;

// Queues with a PPD and the port monitor: a record that uploads (80 mm and
// 58 mm paper), one that does not, none; and one without the monitor, the
// reference for a rendered job's bytes.
constexpr const char kPpdUploads[] = "TillPpd";
constexpr const char kPpd58[] = "Till58";
constexpr const char kPpdQuiet[] = "QuietPpd";
constexpr const char kPpdSpare[] = "SparePpd";
constexpr const char kPpdPlain[] = "PlainPpd";
// Raw queues on the backend wrapper: around a root backend (0700) and one
// of the spooler's user (0755), a record that does not upload, none.
constexpr const char kRawUploads[] = "TillRaw";
constexpr const char kRawAsLp[] = "TillLp";
constexpr const char kRawQuiet[] = "QuietRaw";
constexpr const char kRawSpare[] = "SpareRaw";

constexpr const char kMonitorLine[] =
    "*cupsPortMonitor usb/Tallyra receipt capture: \"tallyra-receipt-monitor\"\n";
constexpr const char kMonitorOption[] = "port-monitor=tallyra-receipt-monitor";

std::string ppdWithMonitor(bool narrowPaper) {
    std::string ppd = rasterQueuePpd(true) + kMonitorLine;
    if (narrowPaper) {
        // A 58 mm roll: 164 points across.
        for (std::size_t at; (at = ppd.find("227 340")) != std::string::npos;) {
            ppd.replace(at, 3, "164");
        }
    }
    return ppd;
}

std::string escpos(const char* name) {
    return sourcePath(std::string("tests/fixtures/escpos/") + name);
}

struct RawCase {
    const char* name;
    const char* queue;
    std::string file;
    std::vector<std::string> lpOptions;
    // The receipts the job leaves in the spool.
    std::size_t receipts;
    // A text the job's log must hold, or nothing (then no "no receipt").
    const char* warning = nullptr;
    // The copies the printer gets of the file; 0: the job is rendered, and
    // the printer's bytes are those of the same job on the reference queue.
    int copies = 1;
    // The paper's width of the receipts.
    std::uint32_t width = 576;
    // Who runs the printer's backend: "root" or the spooler's user.
    const char* backendUser = "root";
    bool needsFaultHook = false;
    // A job of this many bytes of ESC/POS text, made for the case, in place
    // of `file`.
    std::size_t madeBytes = 0;
};

// The receipt side keeps at most 32 MiB of a raw job.
constexpr std::size_t kBeyondTheKeptBytes = (std::size_t{32} << 20) + 4096;

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxRawCapture : public ::testing::TestWithParam<RawCase> {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        ::chmod(dir_->path().c_str(), 0755);
        // The backends write here, one of them as the spooler's user.
        out_ = dir_->path() + "/out";
        makeDirectories(out_);
        ::chmod(out_.c_str(), 0777);
        const auto inst = sandboxInstallation();
        writeConfigurationFile(inst.paths.configFile, inst.config);
        json::Value account = json::Value::object();
        for (const auto* queue : {kPpdUploads, kPpd58, kPpdPlain, kRawUploads, kRawAsLp}) {
            account[queue] = printerRecord();
        }
        account[kPpdQuiet] = printerRecord({{"upload", 0}});
        account[kRawQuiet] = printerRecord({{"upload", 0}});
        writeAccountFile(inst.paths.accountFile, account);
        prepareReceiptSpool();
        ::signal(SIGUSR2, SIG_IGN);
        notify_register_signal(inst.paths.notifyDirectory, inst.paths.notificationName.c_str(),
                               SIGUSR2, &notifyToken_);
        service_ = std::make_unique<UploadQueryService>();
        scheduler_ = std::make_unique<OwnScheduler>();
        const std::string capture = sourcePath("tests/fixtures/capture-backend");
        const auto started = scheduler_->start(
            dir_->path() + "/cupsd",
            {"--monitor", buildPath("src/producer/tallyra-receipt-monitor"), "--backend",
             "tallyra=" + buildPath("src/producer/tallyra-receipt-backend"), "--backend",
             "capt=" + capture, "--backend", "captlp=" + capture});
        if (!started) {
            setUpError_ = started.message();
            return;
        }
        // A backend that any user may run runs as the spooler's user.
        ::chmod((scheduler_->backendDirectory() + "/captlp").c_str(), 0755);
        const auto add = [&](const char* queue, const std::string& ppd, const std::string& uri,
                             const std::vector<std::string>& options) {
            const auto added = scheduler_->addQueueOn(queue, ppd, uri, options);
            if (!added) setUpError_ += std::string(added.message()) + "\n";
        };
        for (const auto* queue : {kPpdUploads, kPpdQuiet, kPpdSpare}) {
            add(queue, ppdWithMonitor(false), "capt:" + outputOf(queue), {kMonitorOption});
        }
        add(kPpd58, ppdWithMonitor(true), "capt:" + outputOf(kPpd58), {kMonitorOption});
        add(kPpdPlain, rasterQueuePpd(true), "capt:" + outputOf(kPpdPlain), {});
        for (const auto* queue : {kRawUploads, kRawQuiet, kRawSpare}) {
            add(queue, "", "tallyra:capt:" + outputOf(queue), {});
        }
        add(kRawAsLp, "", "tallyra:captlp:" + outputOf(kRawAsLp), {});
    }

    static void TearDownTestSuite() {
        scheduler_.reset();
        service_.reset();
        notify_cancel(notifyToken_);
        removeTree(constants::kSpoolDirectory);
        dir_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(setUpError_.empty()) << setUpError_;
        ASSERT_TRUE(service_ && service_->waitUntilListening()) << service_->log();
    }

    static std::string outputOf(const std::string& queue) { return out_ + "/" + queue + ".bin"; }

    // The receipts that tallyra-render-escpos makes of `file`, decoded.
    std::vector<PlainImage> renderedReceipts(const std::string& file, std::uint32_t width) {
        const TempDir split;
        const auto rendered =
            runProgram(buildPath("src/tools/tallyra-render-escpos"),
                       {"--width", std::to_string(width), "--split", split.path(), file}, split);
        EXPECT_EQ(rendered.exitCode, 0) << rendered.err;
        std::vector<PlainImage> images;
        for (std::size_t i = 1;; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/receipt-%03zu.png", i);
            if (!fileExists(split.path() + name)) break;
            const std::string png = readFile(split.path() + name);
            const auto image = decodePng(std::vector<std::uint8_t>(png.begin(), png.end()), 1);
            if (image) images.push_back(*image);
        }
        return images;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::string out_;
    static inline std::unique_ptr<UploadQueryService> service_;
    static inline std::unique_ptr<OwnScheduler> scheduler_;
    static inline std::string setUpError_;
    static inline int notifyToken_ = -1;
};

TEST_P(CupsSandboxRawCapture, TheJobPrintsUnchangedAndMakesOneReceiptPerReceiptOrSaysWhyNot) {
    const RawCase& c = GetParam();
    if (c.needsFaultHook && !kFaultHookBuilt) {
        GTEST_SKIP() << "needs the receipt side's fault hook (a TALLYRA_SANDBOX build)";
    }
    std::string file = c.file;
    if (c.madeBytes > 0) {
        std::string text = "\x1b@";
        while (text.size() < c.madeBytes) text += "1 x Coffee                  2.40\n";
        text.resize(c.madeBytes);
        file = dir_->path() + "/made.bin";
        writeFile(file, text);
    }
    std::string expected;
    if (c.copies == 0) {
        ASSERT_TRUE(scheduler_->print(kPpdPlain, file));
        expected = readFile(outputOf(kPpdPlain));
    } else {
        for (int i = 0; i < c.copies; ++i) expected += readFile(file);
    }
    ASSERT_FALSE(expected.empty());
    ::unlink(outputOf(c.queue).c_str());

    const auto before = receiptSpoolEntries();
    const auto job = scheduler_->print(c.queue, file, c.lpOptions);
    const auto after = receiptSpoolEntries();
    ASSERT_TRUE(job.has_value());
    std::string log;
    for (const auto& line : scheduler_->jobLog(*job)) log += line + "\n";

    EXPECT_TRUE(readFile(outputOf(c.queue)) == expected)
        << "the printer's bytes differ from the job's (" << readFile(outputOf(c.queue)).size()
        << " bytes, not " << expected.size() << ")\njob log:\n"
        << log;
    // The wrapped backend ran as the scheduler would have run it, with the
    // back and side channels.
    const passwd* lp = ::getpwnam(constants::kSpoolerUser);
    ASSERT_NE(lp, nullptr);
    const std::string who = readFile(outputOf(c.queue) + ".who");
    const std::string uid = std::string(c.backendUser) == "root" ? "0" : std::to_string(lp->pw_uid);
    EXPECT_EQ(who, uid + "\nback-channel\nside-channel\n") << "job log:\n" << log;

    if (c.warning) {
        EXPECT_NE(log.find(c.warning), std::string::npos) << "job log:\n" << log;
    } else {
        EXPECT_EQ(log.find("] no receipt"), std::string::npos) << "job log:\n" << log;
    }

    std::vector<std::string> added;
    for (const auto& name : after) {
        if (!before.count(name)) added.push_back(name);
    }
    ASSERT_EQ(added.size(), c.receipts) << ::testing::PrintToString(added) << "\njob log:\n" << log;
    if (added.empty() || c.copies == 0) return;

    // Each receipt of the stream in its own file, numbered after the job in
    // the order printed (the names sort by the random part, not by it).
    const auto rendered = renderedReceipts(file, c.width);
    ASSERT_EQ(rendered.size(), c.receipts);
    const std::string stem = "receipt-[0-9]{8}T[0-9]{6}-[0-9a-f]{16}-" + std::string(c.queue) +
                             "-job" + std::to_string(*job);
    std::set<std::string> ids;
    std::set<std::size_t> numbers;
    for (const auto& name : added) {
        SCOPED_TRACE(name);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(
            name, match, std::regex(stem + (c.receipts == 1 ? "()" : "-([0-9]+)") + "\\.json")));
        const std::size_t number = c.receipts == 1 ? 1 : std::stoul(match[1]);
        ASSERT_GE(number, 1u);
        ASSERT_LE(number, c.receipts);
        numbers.insert(number);
        const auto spooled = json::parse(readFile(constants::kSpoolDirectory + name));
        ASSERT_TRUE(spooled && spooled->is_object() && spooled->contains(c.queue));
        const auto& receipt = (*spooled)[c.queue];
        const std::string id = receipt["receipt_id"].get<std::string>();
        EXPECT_EQ(id, name.substr(0, name.size() - 5) + ".png");
        ids.insert(id);
        const auto image = decodePng(base64::decode(receipt["content"].get<std::string>()), 1);
        ASSERT_TRUE(image) << "the receipt's content is not a PNG";
        const PlainImage& paper = rendered[number - 1];
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, paper.height);
        EXPECT_TRUE(image->samples == paper.samples)
            << "receipt " << number << " is not the paper's receipt " << number;
    }
    EXPECT_EQ(ids.size(), c.receipts) << "receipts share an ID";
    EXPECT_EQ(numbers.size(), c.receipts) << "receipts share a number";
}

// The prefix keeps the cases among the suites that hold the sandbox's lock.
INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxRawCapture,
    ::testing::Values(
        RawCase{.name = "MonitorTwoReceipts",
                .queue = kPpdUploads,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {"-o", "raw"},
                .receipts = 2},
        RawCase{.name = "BackendTwoReceipts",
                .queue = kRawUploads,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {},
                .receipts = 2},
        // The wrapped backend runs as the spooler's user when anyone may run
        // it, and the receipt side as that user always.
        RawCase{.name = "BackendOfTheSpoolerUser",
                .queue = kRawAsLp,
                .file = escpos("receipt-80mm.bin"),
                .lpOptions = {"-o", "raw"},
                .receipts = 1,
                .backendUser = "lp"},
        RawCase{.name = "MonitorLogoAndCodes",
                .queue = kPpdUploads,
                .file = escpos("codes.bin"),
                .lpOptions = {"-o", "raw"},
                .receipts = 1},
        // The paper's width comes from the queue's PPD.
        RawCase{.name = "MonitorNarrowPaper",
                .queue = kPpd58,
                .file = escpos("receipt-58mm.bin"),
                .lpOptions = {"-o", "raw"},
                .receipts = 1,
                .width = 384},
        // A file is the monitor's to repeat for its copies, as the backend
        // would have; one set of receipts.
        RawCase{.name = "MonitorTwoCopies",
                .queue = kPpdUploads,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {"-o", "raw", "-n", "2"},
                .receipts = 2,
                .copies = 2},
        RawCase{.name = "BackendTwoCopies",
                .queue = kRawUploads,
                .file = escpos("receipt-80mm.bin"),
                .lpOptions = {"-n", "2"},
                .receipts = 1,
                .copies = 2},
        RawCase{.name = "MonitorUploadOff",
                .queue = kPpdQuiet,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {"-o", "raw"},
                .receipts = 0},
        RawCase{.name = "MonitorNoRecord",
                .queue = kPpdSpare,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {"-o", "raw"},
                .receipts = 0},
        RawCase{.name = "BackendUploadOff",
                .queue = kRawQuiet,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {},
                .receipts = 0},
        RawCase{.name = "BackendNoRecord",
                .queue = kRawSpare,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {},
                .receipts = 0},
        // A rendered job passes the monitor too: its one receipt is the
        // print filter's.
        RawCase{.name = "MonitorLeavesARenderedJobToTheFilter",
                .queue = kPpdUploads,
                .file = sourcePath("tests/fixtures/receipt.pdf"),
                .lpOptions = {},
                .receipts = 1,
                .copies = 0},
        RawCase{.name = "MonitorNotEscPos",
                .queue = kPpdUploads,
                .file = sourcePath("tests/fixtures/receipt.pdf"),
                .lpOptions = {"-o", "raw"},
                .receipts = 0,
                .warning = "is not ESC/POS that can be rendered (byte 0: the stream is a PDF"},
        RawCase{.name = "BackendNotEscPos",
                .queue = kRawUploads,
                .file = sourcePath("tests/fixtures/receipt.ps"),
                .lpOptions = {"-o", "raw"},
                .receipts = 0,
                .warning = "is not ESC/POS that can be rendered"},
        // Whatever a queue that does not upload is sent, it says nothing of
        // it: the receipt side renders while it waits for the answer, and
        // keeps what it found to itself when the answer is no.
        RawCase{.name = "MonitorUploadOffNotEscPos",
                .queue = kPpdQuiet,
                .file = sourcePath("tests/fixtures/receipt.pdf"),
                .lpOptions = {"-o", "raw"},
                .receipts = 0},
        RawCase{.name = "BackendUploadOffNotEscPos",
                .queue = kRawQuiet,
                .file = sourcePath("tests/fixtures/receipt.ps"),
                .lpOptions = {"-o", "raw"},
                .receipts = 0},
        // A job beyond what the receipt side keeps prints whole, without a
        // receipt: kept in the monitor's copy, or read from the job's file.
        RawCase{.name = "MonitorJobTooLargeForAReceipt",
                .queue = kPpdUploads,
                .file = {},
                .lpOptions = {"-o", "raw"},
                .receipts = 0,
                .warning = "the job was not kept (the job is too large)",
                .madeBytes = kBeyondTheKeptBytes},
        RawCase{.name = "BackendJobTooLargeForAReceipt",
                .queue = kRawUploads,
                .file = {},
                .lpOptions = {"-o", "raw"},
                .receipts = 0,
                .warning = "the job was not kept (the job is too large)",
                .madeBytes = kBeyondTheKeptBytes},
        RawCase{.name = "MonitorReceiptSideCrashes",
                .queue = kPpdUploads,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {"-o", "raw", "-o", "tallyra-receipt-fault=crash"},
                .receipts = 0,
                .warning = "the receipt side ended on signal",
                .needsFaultHook = true},
        RawCase{.name = "MonitorReceiptSideHangs",
                .queue = kPpdUploads,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {"-o", "raw", "-o", "tallyra-receipt-fault=hang"},
                .receipts = 0,
                .warning = "the receipt was not made within",
                .needsFaultHook = true},
        RawCase{.name = "BackendReceiptSideCrashes",
                .queue = kRawUploads,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {"-o", "tallyra-receipt-fault=crash"},
                .receipts = 0,
                .warning = "the receipt side ended on signal",
                .needsFaultHook = true},
        RawCase{.name = "BackendReceiptSideHangs",
                .queue = kRawUploads,
                .file = escpos("two-receipts.bin"),
                .lpOptions = {"-o", "tallyra-receipt-fault=hang"},
                .receipts = 0,
                .warning = "the receipt was not made within",
                .needsFaultHook = true}),
    CaseName{});

}  // namespace
}  // namespace tallyra::test
