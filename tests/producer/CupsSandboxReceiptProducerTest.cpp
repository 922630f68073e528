// The receipt producer at work: real `lp` jobs through a scheduler of the
// test's own with the rasteriser, this build's receipt filter and a
// pass-through driver, the real upload-setting service and the build's
// sandbox account file and spool. Whatever happens to the receipt, the
// printer gets exactly the bytes it gets without the producer.
#include <InstallationConstants.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "Base64.h"
#include "ChildProcess.h"
#include "Json.h"
#include "Notify.h"
#include "PrinterRecord.h"
#include "ProducerTestSupport.h"
#include "Programs.h"
#include "TestSupport.h"

namespace tallyra::test {
namespace {

using namespace std::chrono_literals;

// The queues of the scheduler: three with the producer (a record that
// uploads, one that does not, none) and one without it, the reference for
// the printer's bytes.
constexpr const char kUploads[] = "Till";
constexpr const char kQuiet[] = "Quiet";
constexpr const char kUnregistered[] = "Spare";
constexpr const char kReference[] = "Plain";

std::string spoolDirectory() { return constants::kSpoolDirectory; }

std::set<std::string> spoolEntries() {
    std::set<std::string> names;
    DIR* dir = ::opendir(spoolDirectory().c_str());
    while (dir) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    if (dir) ::closedir(dir);
    return names;
}

// The spool as the package makes it: root:lp 1770, so that the spooler's
// user writes receipts and only root removes them.
void prepareSpool() {
    removeTree(spoolDirectory());
    makeDirectories(spoolDirectory());
    const group* lp = ::getgrnam(constants::kSpoolerUser);
    ASSERT_NE(lp, nullptr) << "no group " << constants::kSpoolerUser;
    ASSERT_EQ(::chown(spoolDirectory().c_str(), 0, lp->gr_gid), 0);
    ASSERT_EQ(::chmod(spoolDirectory().c_str(), 01770), 0);
}

// The upload-setting service of this build at the sandbox's socket.
class QueryService {
  public:
    QueryService()
        : log_(dir_.file("query.log")),
          process_({buildPath("src/tools/tallyra-upload-query")}, {.stderrPath = log_}) {}
    bool waitUntilListening() const {
        return waitFor([&] { return readFile(log_).find("listening on") != std::string::npos; });
    }
    std::string log() const { return readFile(log_); }

  private:
    TempDir dir_;
    std::string log_;
    ChildProcess process_;
};

struct JobCase {
    const char* name;
    const char* queue;
    std::vector<std::string> lpOptions;
    // How many receipts the job leaves in the spool (0 or 1).
    bool receipt;
    // A text that the job's log must hold (a WARNING of the producer), or
    // nothing.
    const char* warning = nullptr;
    // Set up around the job.
    enum class Around { kNothing, kNoService, kFullSpool } around = Around::kNothing;
    // Pages of one copy, for the image check.
    std::size_t pagesPerCopy = 1;
};

void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class CupsSandboxReceiptProducer : public ::testing::TestWithParam<JobCase> {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        ::chmod(dir_->path().c_str(), 0755);
        const auto inst = sandboxInstallation();
        writeConfigurationFile(inst.paths.configFile, inst.config);
        json::Value account = json::Value::object();
        account[kUploads] = printerRecord();
        account[kQuiet] = printerRecord({{"upload", 0}});
        writeAccountFile(inst.paths.accountFile, account);
        prepareSpool();
        // ferryd is not running here: the test takes the upload
        // notification itself, so that a receipt's post succeeds.
        ::signal(SIGUSR2, SIG_IGN);
        notify_register_signal(inst.paths.notifyDirectory, inst.paths.notificationName.c_str(),
                               SIGUSR2, &notifyToken_);
        service_ = std::make_unique<QueryService>();
        scheduler_ = std::make_unique<OwnScheduler>();
        const auto started = scheduler_->start(dir_->path() + "/cupsd");
        if (!started) {
            setUpError_ = started.message();
            return;
        }
        for (const auto* queue : {kUploads, kQuiet, kUnregistered}) {
            const auto added = scheduler_->addQueue(queue, rasterQueuePpd(true));
            if (!added) setUpError_ = added.message();
        }
        const auto added = scheduler_->addQueue(kReference, rasterQueuePpd(false));
        if (!added) setUpError_ = added.message();
    }

    static void TearDownTestSuite() {
        scheduler_.reset();
        service_.reset();
        notify_cancel(notifyToken_);
        removeTree(spoolDirectory());
        dir_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(setUpError_.empty()) << setUpError_;
        ASSERT_TRUE(service_ && service_->waitUntilListening()) << service_->log();
    }

    // The printer's bytes of the same job on the queue without the
    // producer (printed once per set of options).
    std::string referenceBytes(const std::vector<std::string>& options) {
        std::string key;
        for (const auto& o : options) key += o + " ";
        auto found = reference_.find(key);
        if (found != reference_.end()) return found->second;
        std::vector<std::string> plain;
        for (std::size_t i = 0; i < options.size(); ++i) {
            // Fault options only concern the producer.
            if (options[i] == "-o" && i + 1 < options.size() &&
                options[i + 1].rfind("tallyra-", 0) == 0) {
                ++i;
                continue;
            }
            plain.push_back(options[i]);
        }
        if (!scheduler_->print(kReference, sourcePath("tests/fixtures/receipt.pdf"), plain)) {
            return {};
        }
        return reference_[key] = readFile(scheduler_->outputPath(kReference));
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<QueryService> service_;
    static inline std::unique_ptr<OwnScheduler> scheduler_;
    static inline std::string setUpError_;
    static inline int notifyToken_ = -1;
    static inline std::map<std::string, std::string> reference_;
};

TEST_P(CupsSandboxReceiptProducer, TheJobPrintsUnchangedAndMakesItsReceiptOrSaysWhyNot) {
    const JobCase& c = GetParam();
    const std::string expectedBytes = referenceBytes(c.lpOptions);
    ASSERT_FALSE(expectedBytes.empty()) << "the reference job printed nothing";

    if (c.around == JobCase::Around::kNoService) service_.reset();
    bool mounted = false;
    if (c.around == JobCase::Around::kFullSpool) {
        // A spool on a file system of a few kilobytes, filled up.
        if (::mount("tallyra-full-spool", spoolDirectory().c_str(), "tmpfs", 0,
                    "size=8k,mode=1770") != 0) {
            return skipOrFail(std::string("cannot mount a small file system here: ") +
                              std::strerror(errno));
        }
        mounted = true;
        const group* lp = ::getgrnam(constants::kSpoolerUser);
        EXPECT_EQ(::chown(spoolDirectory().c_str(), 0, lp ? lp->gr_gid : 0), 0)
            << std::strerror(errno);
        writeFile(spoolDirectory() + "filler", std::string(std::size_t{6} * 1024, 'x'));
    }
    const auto before = spoolEntries();
    const auto job =
        scheduler_->print(c.queue, sourcePath("tests/fixtures/receipt.pdf"), c.lpOptions);
    const auto after = spoolEntries();
    if (mounted) ::umount2(spoolDirectory().c_str(), MNT_DETACH);
    if (c.around == JobCase::Around::kNoService) {
        service_ = std::make_unique<QueryService>();
    }
    ASSERT_TRUE(job.has_value());

    EXPECT_TRUE(readFile(scheduler_->outputPath(c.queue)) == expectedBytes)
        << "the printer's bytes differ from those of the same job without the producer";

    std::string log;
    for (const auto& line : scheduler_->jobLog(*job)) log += line + "\n";
    if (c.warning) {
        EXPECT_NE(log.find(c.warning), std::string::npos) << "job log:\n" << log;
    } else {
        EXPECT_EQ(log.find("] no receipt"), std::string::npos) << "job log:\n" << log;
    }

    // The job's receipts: those named after its queue and job.
    const std::string stem = "-" + std::string(c.queue) + "-job" + std::to_string(*job);
    std::vector<std::string> added;
    for (const auto& name : after) {
        if (!before.count(name) && name.find(stem) != std::string::npos) added.push_back(name);
    }
    if (!c.receipt) {
        EXPECT_TRUE(added.empty()) << "a receipt was spooled: " << (added.empty() ? "" : added[0]);
        return;
    }
    ASSERT_EQ(added.size(), 1u) << "job log:\n" << log;
    const std::string& name = added[0];
    EXPECT_EQ(name.rfind("receipt-", 0), 0u) << name;
    EXPECT_NE(name.find(stem + ".json"), std::string::npos) << name;

    const auto spooled = json::parse(readFile(spoolDirectory() + name));
    ASSERT_TRUE(spooled && spooled->is_object() && spooled->contains(c.queue)) << name;
    const auto& receipt = (*spooled)[c.queue];
    EXPECT_EQ(receipt["receipt_id"].get<std::string>(), name.substr(0, name.size() - 5) + ".png");
    const auto png = base64::decode(receipt["content"].get<std::string>());

    std::string error;
    const auto page = readPlainRaster(expectedBytes, c.pagesPerCopy, &error);
    ASSERT_TRUE(page) << error;
    const auto image = decodePng(png, page->channels);
    ASSERT_TRUE(image) << "the receipt's content is not a PNG";
    EXPECT_EQ(image->width, page->width);
    EXPECT_EQ(image->height, page->height);
    EXPECT_TRUE(image->samples == page->samples) << "the receipt's pixels differ from the page's";
    EXPECT_GT(page->height, 100u) << "the page images hold next to nothing";
}

// The prefix keeps the cases among the suites that hold the sandbox's lock.
INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxReceiptProducer,
    ::testing::Values(
        JobCase{.name = "Gray8", .queue = kUploads, .lpOptions = {}, .receipt = true},
        JobCase{.name = "Mono1Bit",
                .queue = kUploads,
                .lpOptions = {"-o", "ColorModel=Mono"},
                .receipt = true},
        JobCase{.name = "Rgb",
                .queue = kUploads,
                .lpOptions = {"-o", "ColorModel=RGB"},
                .receipt = true},
        JobCase{.name = "TwoCopiesOneImage",
                .queue = kUploads,
                .lpOptions = {"-n", "2"},
                .receipt = true},
        JobCase{.name = "UploadOff", .queue = kQuiet, .lpOptions = {}, .receipt = false},
        JobCase{.name = "NoRecord", .queue = kUnregistered, .lpOptions = {}, .receipt = false},
        JobCase{.name = "QueryServiceStopped",
                .queue = kUploads,
                .lpOptions = {},
                .receipt = false,
                .warning = "no receipt for job",
                .around = JobCase::Around::kNoService},
        JobCase{.name = "ReceiptSideCrashes",
                .queue = kUploads,
                .lpOptions = {"-o", "tallyra-receipt-fault=crash"},
                .receipt = false,
                .warning = "the receipt side ended on signal"},
        JobCase{.name = "ReceiptSideHangs",
                .queue = kUploads,
                .lpOptions = {"-o", "tallyra-receipt-fault=hang"},
                .receipt = false,
                .warning = "the receipt was not made within"},
        JobCase{.name = "SpoolFull",
                .queue = kUploads,
                .lpOptions = {},
                .receipt = false,
                .warning = "No space left on device",
                .around = JobCase::Around::kFullSpool}),
    CaseName{});

// The receipt spool is not the scheduler's temporary directory, which the
// scheduler empties at every start: a receipt waiting for upload (the shop
// offline, then a restart) survives a restart of a scheduler whose spool
// lies where the system's does beside it.
TEST(CupsSandboxReceiptSpool, AReceiptWaitingForUploadSurvivesASchedulerRestart) {
    prepareSpool();
    const TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The sandbox's print spool, as /var/spool/cups is the system's.
    const std::string requestRoot = std::string(constants::kRoot) + "/private/var/spool/cups";
    makeDirectories(requestRoot + "/tmp");
    OwnScheduler scheduler;
    ASSERT_TRUE(scheduler.start(dir.path() + "/cupsd", {"--request-root", requestRoot}));

    const TempDir scratch;
    writeFile(scratch.file("image.png"), readFile(sourcePath("tests/fixtures/receipt.png")));
    const auto spooled = runProgram(buildPath("src/tools/tallyra-spool-receipt"),
                                    {"Till", scratch.file("image.png")}, scratch);
    ASSERT_TRUE(spooled.exitCode == 0 || spooled.exitCode == 1) << spooled.err;
    const std::string path = spooled.out.substr(0, spooled.out.find('\n'));
    ASSERT_TRUE(fileExists(path)) << path;

    ASSERT_TRUE(scheduler.stop());
    ASSERT_TRUE(scheduler.start(dir.path() + "/cupsd", {"--request-root", requestRoot}));
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(dir.path() + "/cupsd/log/error_log").find("Cleaning out old files") !=
                   std::string::npos;
        },
        5s))
        << "the scheduler did not clean its temporary directory";
    EXPECT_TRUE(fileExists(path)) << "the waiting receipt " << path << " was removed";
    removeTree(spoolDirectory());
    removeTree(std::string(constants::kRoot) + "/private/var/spool/cups");
}

}  // namespace
}  // namespace tallyra::test
