// Many queues printing at once through a scheduler of the test's own, with
// this build's receipt filter, the real upload-setting service and an
// account file as large as the service reads: each job asks the service at
// the same time as the others, and each makes its receipt. So does a job
// while other clients hold connections to the service and say nothing. The
// jobs are page images already (no rasteriser runs), so that a hundred of
// them take a few seconds.
#include <InstallationConstants.h>
#include <cups/raster.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "Json.h"
#include "Notify.h"
#include "PrinterRecord.h"
#include "ProducerTestSupport.h"
#include "Programs.h"
#include "TestSupport.h"
#include "UniqueFd.h"
#include "UnixSocket.h"
#include "UploadQuery.h"

namespace tallyra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char kLp[] = "/usr/bin/lp";
constexpr const char kLpadmin[] = "/usr/sbin/lpadmin";
constexpr const char kLpstat[] = "/usr/bin/lpstat";
constexpr const char kCupsEnable[] = "/usr/sbin/cupsenable";
constexpr const char kCupsDisable[] = "/usr/sbin/cupsdisable";
constexpr const char kRasterType[] = "document-format=application/vnd.cups-raster";

// The largest account file the upload-setting service reads.
constexpr std::size_t kMaxAccountFileBytes = std::size_t{4} * 1024 * 1024;
constexpr std::size_t kQueues = 100;

// The queues, all with the producer and a record that uploads: first names
// that only CUPS's own rule for queue names lets through (each case prints
// on them), then numbered ones.
std::vector<std::string> queueNames() {
    std::vector<std::string> names{"Kass\xC3\xA9", "Pct%41", "Till+&[]!$;="};
    for (std::size_t i = names.size(); i < kQueues; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Till-%03zu", i);
        names.emplace_back(name);
    }
    return names;
}

// The account file: a record for each queue, one for "PctA" that does not
// upload (what a percent-decoded "Pct%41" would find), and registrations of
// other queues up to just below the size the service reads.
void writeLargeAccountFile(const std::string& path, const std::vector<std::string>& queues) {
    json::Value accounts = json::Value::object();
    for (const auto& queue : queues) accounts[queue] = printerRecord();
    accounts["PctA"] = printerRecord({{"upload", 0}});
    const std::size_t recordBytes =
        json::Value{{"Elsewhere-00000", printerRecord()}}.dump(2).size();
    // The cipher pads to a whole block, at most 16 bytes more.
    const std::size_t room = kMaxAccountFileBytes - 16 - accounts.dump(2).size();
    for (std::size_t i = 0; i < room / recordBytes; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Elsewhere-%05zu", i);
        accounts[name] = printerRecord();
    }
    writeAccountFile(path, accounts);
}

// One small page of 8-bit gray: a black bar on white.
std::string smallRaster() {
    const UniqueFd fd(::memfd_create("raster", MFD_CLOEXEC));
    cups_raster_t* raster = cupsRasterOpen(fd.get(), CUPS_RASTER_WRITE);
    if (!raster) return {};
    cups_page_header2_t h;
    std::memset(&h, 0, sizeof h);
    h.cupsWidth = 384;
    h.cupsHeight = 64;
    h.cupsColorSpace = CUPS_CSPACE_W;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = 8;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsNumColors = 1;
    h.cupsBytesPerLine = h.cupsWidth;
    h.HWResolution[0] = h.HWResolution[1] = 203;
    h.PageSize[0] = h.cupsWidth * 72 / 203;
    h.PageSize[1] = h.cupsHeight * 72 / 203;
    h.NumCopies = 1;
    cupsRasterWriteHeader2(raster, &h);
    std::vector<unsigned char> row(h.cupsBytesPerLine);
    for (unsigned y = 0; y < h.cupsHeight; ++y) {
        for (unsigned x = 0; x < h.cupsWidth; ++x) row[x] = (y > 16 && y < 48 && x > 32) ? 0 : 255;
        cupsRasterWritePixels(raster, row.data(), h.cupsBytesPerLine);
    }
    cupsRasterClose(raster);
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != size) return {};
    return bytes;
}

std::string spoolDirectory() { return constants::kSpoolDirectory; }

// The receipts in the spool by queue: the spool files' names, read from
// each file's content (its one member is the queue).
std::map<std::string, std::vector<std::string>> receiptsByQueue() {
    std::map<std::string, std::vector<std::string>> receipts;
    const UniqueDir dir(::opendir(spoolDirectory().c_str()));
    while (dir.get()) {
        const dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        const std::string name = entry->d_name;
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const auto content = json::parse(readFile(spoolDirectory() + name));
        if (!content || !content->is_object() || content->size() != 1) {
            receipts["(not a receipt)"].push_back(name);
            continue;
        }
        receipts[content->begin().key()].push_back(name);
    }
    return receipts;
}

void prepareSpool() { prepareReceiptSpool(); }

void emptySpool() {
    for (const auto& [queue, names] : receiptsByQueue()) {
        for (const auto& name : names) ::unlink((spoolDirectory() + name).c_str());
    }
}

ProgramRun run(const std::string& program, const std::vector<std::string>& args) {
    const TempDir scratch;
    return runProgram(program, args, scratch, 60s);
}

using QueryService = UploadQueryService;

// Clients of the service that connect and say nothing: `count` connections
// are held open all along, each one the service drops replaced at once.
class SilentClients {
  public:
    explicit SilentClients(std::size_t count) : thread_([this, count] { hold(count); }) {}
    ~SilentClients() {
        stop_ = true;
        thread_.join();
    }
    SilentClients(const SilentClients&) = delete;
    SilentClients& operator=(const SilentClients&) = delete;

  private:
    static UniqueFd connectSilently() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        if (!fd.valid() || !unixSocketAddress(constants::kQuerySocket, address) ||
            ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return UniqueFd();
        }
        return fd;
    }

    void hold(std::size_t count) {
        std::vector<UniqueFd> held(count);
        while (!stop_) {
            for (UniqueFd& fd : held) {
                if (fd.valid()) {
                    // Readable: the service has closed it (it never answers silence).
                    struct pollfd entry = {fd.get(), POLLIN, 0};
                    if (::poll(&entry, 1, 0) <= 0) continue;
                }
                fd = connectSilently();
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class CupsSandboxManyQueues : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        ::chmod(dir_->path().c_str(), 0755);
        queues_ = queueNames();
        const auto inst = sandboxInstallation();
        writeConfigurationFile(inst.paths.configFile, inst.config);
        writeLargeAccountFile(inst.paths.accountFile, queues_);
        prepareSpool();
        // ferryd is not running here: the test takes the upload
        // notification itself, so that a receipt's post succeeds.
        ::signal(SIGUSR2, SIG_IGN);
        notify_register_signal(inst.paths.notifyDirectory, inst.paths.notificationName.c_str(),
                               SIGUSR2, &notifyToken_);
        raster_ = dir_->file("page.ras");
        writeFile(raster_, smallRaster());
        ::chmod(raster_.c_str(), 0644);
        // Saved long before the jobs, as a registration is.
        const struct timespec anHourAgo[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
        ::utimensat(AT_FDCWD, inst.paths.accountFile.c_str(), anHourAgo, 0);
        service_ = std::make_unique<QueryService>();
        // The first question after a change reads the file (in a debug or
        // sanitizer build that takes longer than a job waits): asked here,
        // so that the jobs' questions find it read, as they do on a machine
        // whose settings were saved before.
        if (!service_->waitUntilListening()) {
            setUpError_ = "the upload-setting service does not listen: " + service_->log();
            return;
        }
        std::string error;
        if (!askUploadSetting(constants::kQuerySocket, queues_.back(), 60s, &error)) {
            setUpError_ = "the first question got no answer: " + error;
            return;
        }
        scheduler_ = std::make_unique<OwnScheduler>();
        const auto started = scheduler_->start(dir_->path() + "/cupsd");
        if (!started) {
            setUpError_ = started.message();
            return;
        }
        // Each on a file device of its own, named by its place (not every
        // queue name may stand in a device URI).
        const std::string ppd = dir_->file("queue.ppd");
        writeFile(ppd, rasterQueuePpd(true));
        for (std::size_t i = 0; i < queues_.size(); ++i) {
            const auto added = run(
                kLpadmin, {"-h", scheduler_->address(), "-p", queues_[i], "-E", "-v",
                           "file:" + dir_->file("out-" + std::to_string(i) + ".prn"), "-P", ppd});
            if (added.exitCode != 0) setUpError_ = "lpadmin -p " + queues_[i] + ": " + added.err;
        }
    }

    static void TearDownTestSuite() {
        scheduler_.reset();
        service_.reset();
        notify_cancel(notifyToken_);
        removeTree(spoolDirectory());
        ::unlink(constants::kAccountFile);
        dir_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(setUpError_.empty()) << setUpError_;
        ASSERT_TRUE(service_ && service_->waitUntilListening()) << service_->log();
        struct stat st {};
        ASSERT_EQ(::stat(constants::kAccountFile, &st), 0);
        ASSERT_GT(static_cast<std::size_t>(st.st_size),
                  kMaxAccountFileBytes - std::size_t{64} * 1024);
        ASSERT_LE(static_cast<std::size_t>(st.st_size), kMaxAccountFileBytes);
        emptySpool();
    }
    void TearDown() override { emptySpool(); }

    // The scheduler's log lines that say a job made no receipt.
    static std::string receiptWarnings() {
        std::istringstream log(readFile(scheduler_->dir() + "/log/error_log"));
        std::string found;
        for (std::string line; std::getline(log, line);) {
            if (line.find("no receipt for job") != std::string::npos) found += line + "\n";
        }
        return found;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::vector<std::string> queues_;
    static inline std::string raster_;
    static inline std::unique_ptr<QueryService> service_;
    static inline std::unique_ptr<OwnScheduler> scheduler_;
    static inline std::string setUpError_;
    static inline int notifyToken_ = -1;
};

// One job on each of the first `count` queues, all let go at once: the
// queues are stopped while the jobs are queued and started together.
void printOneJobOnEach(const std::vector<std::string>& queues, const std::string& address,
                       const std::string& file) {
    std::vector<std::string> disable{"-h", address};
    disable.insert(disable.end(), queues.begin(), queues.end());
    const auto disabled = run(kCupsDisable, disable);
    ASSERT_EQ(disabled.exitCode, 0) << disabled.err;
    for (const auto& queue : queues) {
        const auto printed = run(kLp, {"-h", address, "-d", queue, "-o", kRasterType, file});
        ASSERT_EQ(printed.exitCode, 0) << "lp on " << queue << ": " << printed.err;
    }
    std::vector<std::string> enable{"-h", address};
    enable.insert(enable.end(), queues.begin(), queues.end());
    const auto enabled = run(kCupsEnable, enable);
    ASSERT_EQ(enabled.exitCode, 0) << enabled.err;
    // Every job has left its queue (a stopped job would not).
    EXPECT_TRUE(waitFor(
        [&] {
            const auto pending = run(kLpstat, {"-h", address, "-o"});
            return pending.exitCode == 0 && pending.out.empty();
        },
        120s))
        << run(kLpstat, {"-h", address, "-o"}).out;
}

TEST_F(CupsSandboxManyQueues, OneJobOnEachOfTwentyQueuesAtOnceMakesOneReceiptEach) {
    const std::vector<std::string> queues(queues_.begin(), queues_.begin() + 20);
    printOneJobOnEach(queues, scheduler_->address(), raster_);

    const auto receipts = receiptsByQueue();
    for (const auto& queue : queues) {
        const auto found = receipts.find(queue);
        EXPECT_EQ(found == receipts.end() ? 0u : found->second.size(), 1u) << "queue " << queue;
    }
    EXPECT_EQ(receipts.size(), queues.size());
    EXPECT_EQ(receiptWarnings(), "");
}

TEST_F(CupsSandboxManyQueues, OneJobOnEachOfAHundredQueuesAtOnceMakesOneReceiptEach) {
    printOneJobOnEach(queues_, scheduler_->address(), raster_);

    const auto receipts = receiptsByQueue();
    std::size_t missing = 0;
    for (const auto& queue : queues_) {
        const auto found = receipts.find(queue);
        const std::size_t made = found == receipts.end() ? 0 : found->second.size();
        if (made != 1) ++missing;
        EXPECT_EQ(made, 1u) << "queue " << queue;
    }
    EXPECT_EQ(missing, 0u) << "of " << queues_.size() << " jobs";
    EXPECT_EQ(receipts.size(), queues_.size());
    EXPECT_EQ(receiptWarnings(), "");
}

TEST_F(CupsSandboxManyQueues, AJobMakesItsReceiptWhileSilentClientsHoldTheService) {
    const std::string queue = queues_[3];
    std::optional<int> job;
    {
        const SilentClients silent(5);
        std::this_thread::sleep_for(100ms);
        job = scheduler_->print(queue, raster_, {"-o", kRasterType});
        // They were there all along: the service has dropped some for their silence.
        EXPECT_TRUE(waitFor(
            [] { return service_->log().find("no question within") != std::string::npos; }, 5s))
            << service_->log();
    }
    ASSERT_TRUE(job.has_value());
    std::string log;
    for (const auto& line : scheduler_->jobLog(*job)) log += line + "\n";
    const auto receipts = receiptsByQueue();
    const auto found = receipts.find(queue);
    EXPECT_EQ(found == receipts.end() ? 0u : found->second.size(), 1u) << "job log:\n" << log;
    EXPECT_EQ(log.find("no receipt"), std::string::npos) << "job log:\n" << log;
}

}  // namespace
}  // namespace tallyra::test
