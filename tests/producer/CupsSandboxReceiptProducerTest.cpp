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
#include <regex>
#include <set>

#include "Base64.h"
#include "ChildProcess.h"
#include "Http.h"
#include "Json.h"
#include "Notify.h"
#include "PercentEncoding.h"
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

std::set<std::string> spoolEntries() { return receiptSpoolEntries(); }

// The name a receipt of job `job` on `queue` has, without its ending: the
// time, a random part of its own, the queue and the job.
std::string receiptStemPattern(const std::string& queue, int job) {
    return "receipt-[0-9]{8}T[0-9]{6}-[0-9a-f]{16}-" + queue + "-job" + std::to_string(job);
}

// The spool as the package makes it (root:lp 1770), and the build's
// upload-setting service: those of the producer's tests.
void prepareSpool() { prepareReceiptSpool(); }
using QueryService = UploadQueryService;

struct JobCase {
    const char* name;
    const char* queue;
    std::vector<std::string> lpOptions;
    // The job's documents, each tests/fixtures/receipt.pdf.
    std::size_t documents = 1;
    // How many receipts the job leaves in the spool: one for each document
    // of a queue that uploads, or none.
    std::size_t receipts;
    // A text that the job's log must hold (a WARNING of the producer), or
    // nothing.
    const char* warning = nullptr;
    // Set up around the job.
    enum class Around { kNothing, kNoService, kFullSpool } around = Around::kNothing;
    // Pages of one copy, for the image check.
    std::size_t pagesPerCopy = 1;
    // The case makes the receipt side fail through the filter's fault hook.
    bool needsFaultHook = false;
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
    // producer (printed once per set of options and number of documents).
    std::string referenceBytes(const std::vector<std::string>& options, std::size_t documents) {
        std::string key = std::to_string(documents) + ": ";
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
        if (!scheduler_->printDocuments(kReference, documentsOf(documents), plain)) return {};
        return reference_[key] = readFile(scheduler_->outputPath(kReference));
    }

    static std::vector<std::string> documentsOf(std::size_t count) {
        return std::vector<std::string>(count, sourcePath("tests/fixtures/receipt.pdf"));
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
    if (c.needsFaultHook && !kFaultHookBuilt) {
        // A choice of the build, not something the machine lacks: a skip
        // even where every test is required.
        GTEST_SKIP() << "needs the receipt filter's fault hook (a TALLYRA_SANDBOX build)";
    }
    const std::string expectedBytes = referenceBytes(c.lpOptions, c.documents);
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
    const auto job = scheduler_->printDocuments(c.queue, documentsOf(c.documents), c.lpOptions);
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

    // The job's receipts: what it added to the spool (one job at a time runs
    // here), each named after its queue and job, each under an ID of its own.
    std::vector<std::string> added;
    for (const auto& name : after) {
        if (!before.count(name)) added.push_back(name);
    }
    ASSERT_EQ(added.size(), c.receipts) << ::testing::PrintToString(added) << "\njob log:\n" << log;
    if (added.empty()) return;

    std::string error;
    const auto page = readPlainRaster(expectedBytes, c.pagesPerCopy, &error);
    ASSERT_TRUE(page) << error;
    EXPECT_GT(page->height, 100u) << "the page images hold next to nothing";
    const std::regex fileName(receiptStemPattern(c.queue, *job) + "\\.json");
    std::set<std::string> ids;
    for (const auto& name : added) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::regex_match(name, fileName)) << "job log:\n" << log;
        const auto spooled = json::parse(readFile(spoolDirectory() + name));
        ASSERT_TRUE(spooled && spooled->is_object() && spooled->contains(c.queue));
        const auto& receipt = (*spooled)[c.queue];
        const std::string id = receipt["receipt_id"].get<std::string>();
        EXPECT_EQ(id, name.substr(0, name.size() - 5) + ".png");
        ids.insert(id);

        const auto png = base64::decode(receipt["content"].get<std::string>());
        const auto image = decodePng(png, page->channels);
        ASSERT_TRUE(image) << "the receipt's content is not a PNG";
        EXPECT_EQ(image->width, page->width);
        EXPECT_EQ(image->height, page->height);
        EXPECT_TRUE(image->samples == page->samples)
            << "the receipt's pixels differ from the page's";
    }
    EXPECT_EQ(ids.size(), added.size())
        << "receipts share an ID: " << ::testing::PrintToString(ids);
}

// The prefix keeps the cases among the suites that hold the sandbox's lock.
INSTANTIATE_TEST_SUITE_P(
    CupsSandbox, CupsSandboxReceiptProducer,
    ::testing::Values(
        JobCase{.name = "Gray8", .queue = kUploads, .lpOptions = {}, .receipts = 1},
        JobCase{.name = "Mono1Bit",
                .queue = kUploads,
                .lpOptions = {"-o", "ColorModel=Mono"},
                .receipts = 1},
        JobCase{
            .name = "Rgb", .queue = kUploads, .lpOptions = {"-o", "ColorModel=RGB"}, .receipts = 1},
        JobCase{.name = "TwoCopiesOneImage",
                .queue = kUploads,
                .lpOptions = {"-n", "2"},
                .receipts = 1},
        // The scheduler runs the filter once for each document: two
        // receipts, neither replacing the other at the service.
        JobCase{.name = "TwoDocuments",
                .queue = kUploads,
                .lpOptions = {},
                .documents = 2,
                .receipts = 2},
        JobCase{.name = "UploadOff", .queue = kQuiet, .lpOptions = {}, .receipts = 0},
        JobCase{.name = "NoRecord", .queue = kUnregistered, .lpOptions = {}, .receipts = 0},
        JobCase{.name = "QueryServiceStopped",
                .queue = kUploads,
                .lpOptions = {},
                .receipts = 0,
                .warning = "no receipt for job",
                .around = JobCase::Around::kNoService},
        JobCase{.name = "ReceiptSideCrashes",
                .queue = kUploads,
                .lpOptions = {"-o", "tallyra-receipt-fault=crash"},
                .receipts = 0,
                .warning = "the receipt side ended on signal",
                .needsFaultHook = true},
        JobCase{.name = "ReceiptSideHangs",
                .queue = kUploads,
                .lpOptions = {"-o", "tallyra-receipt-fault=hang"},
                .receipts = 0,
                .warning = "the receipt was not made within",
                .needsFaultHook = true},
        JobCase{.name = "SpoolFull",
                .queue = kUploads,
                .lpOptions = {},
                .receipts = 0,
                .warning = "No space left on device",
                .around = JobCase::Around::kFullSpool}),
    CaseName{});

// The whole road for a job of two documents: the real ferryd uploads both
// receipts to the stand-in, which stores a receipt under its ID (a second one
// under the same ID would replace the first), and its inbox holds both.
class CupsSandboxReceiptUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        prepareSpool();
        removeTree(installation_.paths.notifyDirectory);
        ::chmod(dir_.path().c_str(), 0755);
        standin_ = std::make_unique<StandinProcess>(
            dir_, std::vector<std::string>{"--inbox", inbox_, "--retailer",
                                           std::string(kUser) + ":" + kPassword + ":Upload Shop"});
        ASSERT_FALSE(standin_->origin().empty()) << standin_->log();
        installation_.config.cloudApiOrigin = standin_->origin();
        installation_.config.deviceApiOrigin = standin_->origin();
        writeConfigurationFile(installation_.paths.configFile, installation_.config);
        json::Value account = json::Value::object();
        account[kUploads] = registeredRecord();
        ASSERT_FALSE(account[kUploads].is_null()) << standin_->log();
        writeAccountFile(installation_.paths.accountFile, account);
    }
    void TearDown() override {
        ferryd_.reset();
        expectNoSecretInOutput("ferryd", readFile(dir_.file("ferryd.err")));
        standin_.reset();
        writeConfigurationFile(constants::kConfigFile, testConfiguration());
        removeTree(installation_.paths.notifyDirectory);
        removeTree(spoolDirectory());
    }

    // A printer record of a device registered with the stand-in, as the
    // setup window registers one; null when the stand-in refused.
    json::Value registeredRecord() const {
        HttpClient http;
        const auto call = [&](const std::string& method, const std::string& pathAndQuery) {
            HttpRequest request;
            request.method = method;
            request.url = standin_->origin() + pathAndQuery;
            request.idleTimeout = 10s;
            const HttpResult result = http.send(request);
            std::optional<json::Value> answer;
            if (result.ok()) answer = json::parse(result.response().body);
            return answer && answer->contains("result") ? (*answer)["result"] : json::Value();
        };
        const json::Value login = call("GET", "/retailers/login?user_name=" + percentEscape(kUser) +
                                                  "&password=" + percentEscape(kPassword));
        if (!login.is_object()) return {};
        const json::Value device = call("POST", "/devices?key=" + login.value("key", "") +
                                                    "&session=" + login.value("session", ""));
        if (!device.is_object()) return {};
        return printerRecord({{"username", kUser},
                              {"password", kPassword},
                              {"retailer_key", login.value("key", "")},
                              {"retailer_id", login.value("retailer_id", "")},
                              {"retailer_session", login.value("session", "")},
                              {"device_id", device.value("device_id", "")},
                              {"device_session", device.value("session", "")}});
    }

    static constexpr const char kUser[] = "upload@example.test";
    static constexpr const char kPassword[] = "upload pass";
    TempDir dir_;
    const std::string inbox_ = dir_.file("inbox");
    Installation installation_ = sandboxInstallation();
    std::unique_ptr<StandinProcess> standin_;
    std::unique_ptr<ChildProcess> ferryd_;
};

TEST_F(CupsSandboxReceiptUpload, EachDocumentOfAJobReachesTheServiceUnderItsOwnId) {
    const QueryService service;
    ASSERT_TRUE(service.waitUntilListening()) << service.log();
    ferryd_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{buildPath("src/ferryd/ferryd/ferryd")},
        ChildProcess::Options{.stderrPath = dir_.file("ferryd.err")});
    const std::string notifySocket =
        notifySocketPath(installation_.paths.notifyDirectory, installation_.paths.notificationName);
    ASSERT_TRUE(waitFor([&] { return fileExists(notifySocket); }))
        << readFile(dir_.file("ferryd.err"));
    OwnScheduler scheduler;
    ASSERT_TRUE(scheduler.start(dir_.path() + "/cupsd"));
    ASSERT_TRUE(scheduler.addQueue(kUploads, rasterQueuePpd(true)));

    const std::string document = sourcePath("tests/fixtures/receipt.pdf");
    const auto job = scheduler.printDocuments(kUploads, {document, document});
    ASSERT_TRUE(job.has_value());
    std::string log;
    for (const auto& line : scheduler.jobLog(*job)) log += line + "\n";

    // Both receipts were spooled before the job completed; ferryd deletes
    // each once the service has accepted it.
    EXPECT_TRUE(waitFor([] { return spoolEntries().empty(); }, 20s))
        << ::testing::PrintToString(spoolEntries()) << "\nferryd:\n"
        << readFile(dir_.file("ferryd.err"));
    const std::regex stored(receiptStemPattern(kUploads, *job) + "\\.png");
    const auto inbox = directoryEntries(inbox_);
    ASSERT_EQ(inbox.size(), 2u) << ::testing::PrintToString(inbox) << "\njob log:\n" << log;
    for (const auto& name : inbox) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::regex_match(name, stored));
        const auto png = base64::decode(readFile(inbox_ + "/" + name));
        const auto image = decodePng(png, 1);
        ASSERT_TRUE(image) << "the stored receipt is not a PNG";
        EXPECT_GT(image->height, 100u);
    }
}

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
