// Print jobs with and without the receipt producer, measured against each
// other in the same run. A private scheduler (scripts/private-cupsd) of this
// program's own runs this build's receipt filter and the pass-through driver
// of tests/fixtures; it has two queues of the same raster PPD, one with the
// producer's prefilter line and one without. Around it, all of this build and
// in its sandbox: the configuration (a key and IV of this run), an account
// file whose record for the producer's queue uploads (a device registered
// with the stand-in), the receipt spool as the package makes it, the
// upload-setting service, the cloud stand-in with an inbox, and ferryd.
// Figures:
//  1. A job (lp of tests/fixtures/receipt.pdf, from the lp call until the
//     scheduler has completed the job) on the producer's queue against the
//     same job on the other queue: 20 of each, alternating, after warm-up
//     jobs; the medians and their ratio (goal: at most 1.25).
//  2. For the producer's queue, lp to the receipt's file in the stand-in's
//     inbox, against the job without the producer (goal: at most 2).
// Whatever ends it (the end, a failure, Ctrl-C), it stops every process it
// started and puts back the sandbox's files as it found them. With
// `--scheduler-log FILE` the scheduler logs at debug level with times in
// microseconds, and its log is copied to FILE: where a job's time goes.
// Run by scripts/run-bench (make bench), as root.
#include <InstallationConstants.h>
#include <cups/cups.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Http.h"
#include "Installation.h"
#include "Json.h"
#include "Notify.h"
#include "PercentEncoding.h"
#include "PrinterRecord.h"
#include "UniqueFd.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::fail;
using namespace std::chrono_literals;

constexpr std::size_t kRounds = 20;
constexpr std::size_t kWarmUpRounds = 2;
// The queue with the producer and the one without it.
constexpr const char kProducerQueue[] = "Till";
constexpr const char kPlainQueue[] = "Plain";
constexpr const char kPrefilterLine[] =
    "*cupsPreFilter: \"application/vnd.cups-raster 0 tallyra-receipt-filter\"\n";
constexpr const char kRetailerUser[] = "bench.retailer";

const std::string kSource = TALLYRA_BENCH_SOURCE_DIR;
const std::string kBinaries = TALLYRA_BENCH_BINARY_DIR;

// --- stopping on a signal -------------------------------------------------------

// Ctrl-C, TERM or HUP: every wait below looks at this and fails, so that the
// way out stops and restores everything as on any other failure.
volatile std::sig_atomic_t stopSignal = 0;

void rememberSignal(int number) { stopSignal = number; }

void failOnSignals() {
    struct sigaction action = {};
    action.sa_handler = rememberSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
}

void checkSignal() {
    if (stopSignal != 0) fail(std::string("stopped by signal ") + ::strsignal(stopSignal));
}

// Polls `ready` every few milliseconds until it holds; fails after `limit`
// with `what` and the reason that `why` gives then.
template <typename Ready, typename Why>
void waitUntil(Ready ready, std::chrono::milliseconds limit, const std::string& what, Why why) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        checkSignal();
        if (Clock::now() > deadline) fail(what + ": " + why());
        std::this_thread::sleep_for(5ms);
    }
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// --- the sandbox as it was found -----------------------------------------------

// Keeps the sandbox's files that this program replaces, and gives them back
// at its end: each path that exists is moved aside (a rename, so that content,
// owner and mode come back exactly) and moved back afterwards; of each path
// that does not, the outermost directory that this program makes is removed.
class SandboxState {
  public:
    explicit SandboxState(const std::vector<std::string>& paths) {
        const fs::path root = tallyra::constants::kRoot;
        if (root.empty() || root.string().rfind("/tmp/", 0) != 0) {
            fail("this is not a sandbox build (its paths are the real installation's)");
        }
        try {
            for (const auto& given : paths) keep(root, fs::path(given).lexically_normal());
        } catch (...) {
            restore();
            throw;
        }
    }
    ~SandboxState() { restore(); }
    SandboxState(const SandboxState&) = delete;
    SandboxState& operator=(const SandboxState&) = delete;

  private:
    struct Kept {
        fs::path path;
        fs::path aside;
    };

    void keep(const fs::path& root, fs::path path) {
        if (!path.has_filename()) path = path.parent_path();  // a directory's trailing slash
        std::error_code error;
        if (fs::exists(fs::symlink_status(path, error))) {
            if (aside_.empty()) {
                std::string pattern = root.string() + "/.bench-producer-jobs-XXXXXX";
                if (!::mkdtemp(pattern.data())) fail("cannot make a directory under " + pattern);
                aside_ = pattern;
            }
            const fs::path aside = aside_ / std::to_string(kept_.size());
            fs::rename(path, aside, error);
            if (error) fail("cannot move " + path.string() + " aside: " + error.message());
            kept_.push_back({path, aside});
            return;
        }
        fs::path outermost = path;
        while (outermost != root && !fs::exists(fs::symlink_status(outermost.parent_path(), error)))
            outermost = outermost.parent_path();
        made_.push_back(outermost);
    }

    void restore() noexcept {
        std::error_code error;
        for (auto k = kept_.rbegin(); k != kept_.rend(); ++k) {
            fs::remove_all(k->path, error);
            fs::rename(k->aside, k->path, error);
            if (error) {
                std::fprintf(stderr, "bench_producer_jobs: cannot put back %s (it is in %s): %s\n",
                             k->path.c_str(), k->aside.c_str(), error.message().c_str());
            }
        }
        kept_.clear();
        if (!aside_.empty()) fs::remove(aside_, error);  // only when everything went back
        aside_.clear();
        for (const auto& path : made_) fs::remove_all(path, error);
        made_.clear();
    }

    fs::path aside_;
    std::vector<Kept> kept_;
    std::vector<fs::path> made_;
};

// --- processes --------------------------------------------------------------------

// A process started here: ended (TERM, then KILL after five seconds) and
// reaped when it goes, unless it has ended already.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::string& outPath,
          const std::string& errPath)
        : name_(args.at(0)), pid_(bench::spawn(args, outPath, errPath)) {}
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether it still runs (an ended one is reaped here).
    bool running() {
        if (pid_ < 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    // Its exit status once it has ended (-1: ended on a signal).
    std::optional<int> status() const { return pid_ < 0 ? status_ : std::nullopt; }
    pid_t pid() const { return pid_; }

    // Ends it; its exit status (-1 after a signal).
    int stop() noexcept {
        if (pid_ < 0) return status_.value_or(-1);
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        while (running()) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "bench_producer_jobs: %s did not end on TERM\n",
                             name_.c_str());
                ::kill(pid_, SIGKILL);
                bench::waitExit(pid_);
                pid_ = -1;
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        return status_.value_or(-1);
    }

  private:
    std::string name_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The private scheduler: this build's receipt filter and the pass-through
// driver beside the system's filters; stopped by its script at the end (and
// by its watcher, should this program end without that).
class Scheduler {
  public:
    explicit Scheduler(const bench::TempDir& dir) : dir_(dir.file("cupsd")), stop_{dir_} {
        const std::string addressFile = dir.file("cupsd.address");
        const std::string log = dir.file("private-cupsd.log");
        const int status = bench::waitExit(bench::spawn(
            {kSource + "/scripts/private-cupsd", "start", dir_, "--filter",
             kBinaries + "/src/producer/tallyra-receipt-filter", "--filter",
             kSource + "/tests/fixtures/passthrough-driver", "--watch", std::to_string(::getpid())},
            addressFile, log));
        address_ = firstLine(bench::readFile(addressFile));
        checkSignal();  // a Ctrl-C reaches the script too
        if (status != 0 || address_.empty())
            fail("the private scheduler did not start: " + bench::readFile(log));
    }
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    const std::string& address() const { return address_; }
    int port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }
    std::string outputPath(const std::string& queue) const {
        return dir_ + "/out-" + queue + ".prn";
    }

    // A queue of the raster PPD of the tests, with or without the producer.
    void addQueue(const std::string& name, bool withProducer) const {
        std::string ppd = bench::readFile(kSource + "/tests/fixtures/receipt-raster.ppd");
        if (withProducer) {
            const std::string driver =
                "*cupsFilter: \"application/vnd.cups-raster 0 passthrough-driver\"\n";
            const auto at = ppd.find(driver);
            if (at == std::string::npos) fail("the raster PPD has no driver line");
            ppd.insert(at + driver.size(), kPrefilterLine);
        }
        const std::string path = dir_ + "/" + name + ".ppd";
        bench::writeFile(path, ppd);
        bench::runOrFail({"lpadmin", "-h", address_, "-p", name, "-E", "-v",
                          "file:" + outputPath(name), "-P", path});
    }

    // Puts the scheduler's log at debug level with times in microseconds,
    // and waits until the scheduler has reloaded its configuration.
    void logInDetail() const {
        bench::runOrFail({"cupsctl", "-h", address_, "LogLevel=debug", "LogTimeFormat=usecs"});
        // It listens again once it has reloaded: that line, in the new format.
        const std::regex reloaded(R"(\.[0-9]{6} [^\]]*\] Listening to .* on fd )");
        waitUntil(
            [&] { return std::regex_search(bench::readFile(dir_ + "/log/error_log"), reloaded); },
            10s, "the scheduler did not take its new log level", [] { return std::string(); });
    }
    void copyLog(const std::string& path) const {
        bench::writeFile(path, bench::readFile(dir_ + "/log/error_log"));
    }

    // The scheduler's log lines of one job.
    std::string jobLog(int job) const {
        const std::string text = bench::readFile(dir_ + "/log/error_log");
        const std::string tag = "[Job " + std::to_string(job) + "] ";
        std::string lines;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            if (line.find(tag) != std::string::npos) lines += "  " + line + "\n";
            at = end + 1;
        }
        return lines;
    }

  private:
    // Stops the scheduler recorded in the directory, if any. A member of its
    // own, so that it stops also the scheduler of a start that failed half
    // way (the script interrupted after it started cupsd).
    struct Stop {
        const std::string& dir;
        ~Stop() {
            try {
                bench::waitExit(bench::spawn({kSource + "/scripts/private-cupsd", "stop", dir}));
            } catch (const bench::Failure& failure) {
                std::fprintf(stderr, "bench_producer_jobs: cannot stop the scheduler: %s\n",
                             failure.what());
            }
        }
    };

    std::string dir_;
    Stop stop_;
    std::string address_;
};

// A job's state as the scheduler tells it (Get-Job-Attributes), over one
// connection kept for the run.
class JobStates {
  public:
    explicit JobStates(const Scheduler& scheduler)
        : http_(httpConnect2("127.0.0.1", scheduler.port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER,
                             1, 10000, nullptr),
                &httpClose),
          origin_("ipp://" + scheduler.address()) {
        if (!http_) fail("cannot connect to the scheduler at " + scheduler.address());
    }

    ipp_jstate_t state(int job) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const std::string uri = origin_ + "/jobs/" + std::to_string(job);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "job-state");
        const std::unique_ptr<ipp_t, decltype(&ippDelete)> response(
            cupsDoRequest(http_.get(), request, "/jobs/"), &ippDelete);
        ipp_attribute_t* state =
            response ? ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM) : nullptr;
        if (!state) {
            fail("the scheduler did not tell the state of job " + std::to_string(job) + ": " +
                 cupsLastErrorString());
        }
        return static_cast<ipp_jstate_t>(ippGetInteger(state, 0));
    }

  private:
    std::unique_ptr<http_t, decltype(&httpClose)> http_;
    std::string origin_;
};

// The stand-in's inbox, watched: when each receipt arrived (the stand-in
// writes it under a temporary name and renames it into place).
class Inbox {
  public:
    explicit Inbox(std::string path) : path_(std::move(path)) {
        fs::create_directories(path_);
        inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!inotify_.valid() ||
            ::inotify_add_watch(inotify_.get(), path_.c_str(), IN_MOVED_TO) < 0) {
            fail("cannot watch " + path_);
        }
    }
    const std::string& path() const { return path_; }

    // Waits up to `limit` for files to arrive and notes when they did.
    void watch(std::chrono::milliseconds limit) {
        pollfd fd{inotify_.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return;
        const auto now = Clock::now();
        alignas(inotify_event) char buffer[16 * 1024];
        for (ssize_t n; (n = ::read(inotify_.get(), buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) arrivals_.emplace(event->name, now);  // the first time counts
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    // When a file whose name ends in `suffix` arrived.
    std::optional<Clock::time_point> arrival(const std::string& suffix) const {
        for (const auto& [name, when] : arrivals_) {
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return when;
        }
        return std::nullopt;
    }
    std::size_t receipts() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(path_))
            count += entry.path().extension() == ".png" ? 1 : 0;
        return count;
    }

  private:
    std::string path_;
    tallyra::UniqueFd inotify_;
    std::map<std::string, Clock::time_point> arrivals_;
};

// --- the installation -------------------------------------------------------------

// One request to the stand-in; its "result" member.
tallyra::json::Value ask(tallyra::HttpClient& client, const std::string& method,
                         const std::string& url) {
    tallyra::HttpRequest request;
    request.method = method;
    request.url = url;
    const auto result = client.send(request);
    if (!result.ok()) fail(method + " " + url + ": " + result.error().description);
    const auto answer = tallyra::json::parse(result.response().body);
    if (result.response().status != 200 || !answer || !answer->contains("result")) {
        fail("the stand-in refused " + method + " " + url.substr(0, url.find('?')) + ": " +
             result.response().body);
    }
    return (*answer)["result"];
}

// Signs the retailer in and registers a device, as the setup window does; the
// printer record that a registration stores.
tallyra::json::Value registerDevice(const std::string& origin, const std::string& password) {
    tallyra::HttpClient client;
    using tallyra::percentEscape;
    const auto retailer =
        ask(client, "GET",
            origin + "/retailers/login?user_name=" + percentEscape(kRetailerUser) +
                "&password=" + percentEscape(password));
    const auto key = retailer["key"].get<std::string>();
    const auto session = retailer["session"].get<std::string>();
    const auto device =
        ask(client, "POST",
            origin + "/devices?key=" + percentEscape(key) + "&session=" + percentEscape(session));
    return tallyra::test::printerRecord({{"username", kRetailerUser},
                                         {"password", password},
                                         {"retailer_key", key},
                                         {"retailer_id", retailer["retailer_id"]},
                                         {"retailer_name", retailer["name"]},
                                         {"retailer_session", session},
                                         {"device_id", device["device_id"]},
                                         {"device_name", device["name"]},
                                         {"device_session", device["session"]},
                                         {"upload", 1}});
}

void writeInstallation(const std::string& origin, const tallyra::json::Value& record) {
    tallyra::json::Value account = tallyra::json::Value::object();
    account[kProducerQueue] = record;
    bench::writeSandboxInstallation(origin, account);
}

bool isSocket(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits until `child` has made the socket at `path`.
void waitForSocket(Child& child, const std::string& path, const std::string& log) {
    waitUntil([&] { return isSocket(path) || !child.running(); }, 10s, "no socket at " + path,
              [&] { return bench::readFile(log); });
    if (!child.running()) fail(path + ": its program ended: " + bench::readFile(log));
}

// --- the jobs ---------------------------------------------------------------------

struct JobTimes {
    double job = 0;      // lp to the job's completion
    double receipt = 0;  // lp to the receipt in the inbox (the producer's queue)
};

class Printer {
  public:
    Printer(const bench::TempDir& dir, const Scheduler& scheduler, Inbox& inbox)
        : dir_(dir), scheduler_(scheduler), states_(scheduler), inbox_(inbox) {}

    // Prints the receipt document on `queue` and waits until the job has
    // completed and, when `receipt`, its receipt has reached the inbox.
    JobTimes print(const std::string& queue, bool receipt) {
        inbox_.watch(0ms);
        const auto start = Clock::now();
        const int job = submit(queue);
        const std::string name = queue + "-" + std::to_string(job);
        std::optional<Clock::time_point> completed;
        const std::string suffix = "-" + queue + "-job" + std::to_string(job) + ".png";
        const auto deadline = start + 30s;
        while (!completed || (receipt && !inbox_.arrival(suffix))) {
            checkSignal();
            if (Clock::now() > deadline) {
                fail((completed ? "no receipt of job " + name + " reached the inbox"
                                : "job " + name + " did not complete") +
                     " within 30 s; its log:\n" + scheduler_.jobLog(job));
            }
            if (!completed) {
                const ipp_jstate_t state = states_.state(job);
                if (state == IPP_JSTATE_COMPLETED) {
                    completed = Clock::now();
                } else if (state >= IPP_JSTATE_STOPPED) {
                    fail("job " + name + " ended in state " + ippEnumString("job-state", state) +
                         "; its log:\n" + scheduler_.jobLog(job));
                }
            }
            inbox_.watch(2ms);
        }
        JobTimes times;
        times.job = std::chrono::duration<double>(*completed - start).count();
        if (receipt)
            times.receipt = std::chrono::duration<double>(*inbox_.arrival(suffix) - start).count();
        return times;
    }

  private:
    // lp; the job's ID. The inbox is watched meanwhile.
    int submit(const std::string& queue) {
        const std::string out = dir_.file("lp.out");
        Child lp({"lp", "-h", scheduler_.address(), "-d", queue,
                  kSource + "/tests/fixtures/receipt.pdf"},
                 out, dir_.file("lp.err"));
        const auto deadline = Clock::now() + 30s;
        while (lp.running()) {
            checkSignal();
            if (Clock::now() > deadline) fail("lp did not end within 30 s");
            inbox_.watch(1ms);
        }
        checkSignal();
        std::smatch match;
        const std::string printed = bench::readFile(out);
        if (*lp.status() != 0 ||
            !std::regex_search(printed, match,
                               std::regex("request id is " + queue + "-([0-9]+)"))) {
            fail("lp did not take the job on " + queue + ": " + printed +
                 bench::readFile(dir_.file("lp.err")));
        }
        return std::stoi(match[1]);
    }

    const bench::TempDir& dir_;
    const Scheduler& scheduler_;
    JobStates states_;
    Inbox& inbox_;
};

std::size_t spooledReceipts() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(tallyra::constants::kSpoolDirectory))
        count += entry.path().extension() == ".json" ? 1 : 0;
    return count;
}

// `schedulerLog`: where to copy the scheduler's log at the end, which is
// then kept at debug level with times in microseconds (when each filter
// started and ended); empty: the log stays at its usual level.
int run(const std::string& schedulerLog) {
    for (const char* program :
         {"/src/producer/tallyra-receipt-filter", "/src/tools/tallyra-upload-query",
          "/src/tools/corvel-cloud-standin", "/src/ferryd/ferryd/ferryd"}) {
        if (::access((kBinaries + program).c_str(), X_OK) != 0)
            fail("this build has no " + kBinaries + program + " (is everything built?)");
    }
    if (::geteuid() != 0) fail("run as root: ferryd and the upload-setting service run as root");
    const tallyra::InstallationPaths paths = tallyra::InstallationPaths::installed();
    const SandboxState sandbox({paths.configFile, paths.accountFile, paths.spoolDirectory,
                                paths.notifyDirectory, tallyra::constants::kQuerySocket});
    const bench::TempDir dir("tly-bench-jobs");
    ::chmod(dir.path().c_str(), 0755);

    Inbox inbox(dir.file("inbox"));
    const std::string password = bench::randomText(12);
    bench::writeFile(dir.file("accounts.json"),
                     tallyra::json::Value::array({tallyra::json::Value{{"user_name", kRetailerUser},
                                                                       {"password", password},
                                                                       {"name", "Bench Retailer"}}})
                         .dump());
    Child standin({kBinaries + "/src/tools/corvel-cloud-standin", "--inbox", inbox.path(),
                   "--accounts", dir.file("accounts.json")},
                  dir.file("standin.out"), dir.file("standin.log"));
    waitUntil(
        [&] {
            return bench::readFile(dir.file("standin.out")).find('\n') != std::string::npos ||
                   !standin.running();
        },
        10s, "the stand-in did not start",
        [&] { return bench::readFile(dir.file("standin.log")); });
    const std::string listening = firstLine(bench::readFile(dir.file("standin.out")));
    if (listening.rfind("listening on ", 0) != 0)
        fail("the stand-in did not start: " + bench::readFile(dir.file("standin.log")));
    const std::string origin = listening.substr(13);

    writeInstallation(origin, registerDevice(origin, password));
    Child query({kBinaries + "/src/tools/tallyra-upload-query"}, "/dev/null",
                dir.file("query.log"));
    waitForSocket(query, tallyra::constants::kQuerySocket, dir.file("query.log"));
    Child ferryd({kBinaries + "/src/ferryd/ferryd/ferryd"}, "/dev/null", dir.file("ferryd.log"));
    waitForSocket(ferryd, tallyra::notifySocketPath(paths.notifyDirectory, paths.notificationName),
                  dir.file("ferryd.log"));

    const Scheduler scheduler(dir);
    if (!schedulerLog.empty()) scheduler.logInDetail();
    scheduler.addQueue(kProducerQueue, true);
    scheduler.addQueue(kPlainQueue, false);
    Printer printer(dir, scheduler, inbox);

    // The first jobs fill the caches (the rasteriser's fonts, the programs'
    // libraries); the producer must pass the job on unchanged, or the two
    // queues would not do the same work.
    for (std::size_t i = 0; i < kWarmUpRounds; ++i) {
        printer.print(kPlainQueue, false);
        printer.print(kProducerQueue, true);
    }
    if (bench::readFile(scheduler.outputPath(kPlainQueue)).empty() ||
        bench::readFile(scheduler.outputPath(kPlainQueue)) !=
            bench::readFile(scheduler.outputPath(kProducerQueue))) {
        fail("the two queues' printers got different bytes for the same job");
    }

    std::vector<double> plain;
    std::vector<double> producer;
    std::vector<double> receipts;
    for (std::size_t round = 0; round < kRounds; ++round) {
        // Each queue goes first in every other round.
        const bool producerFirst = round % 2 == 1;
        if (!producerFirst) plain.push_back(printer.print(kPlainQueue, false).job);
        const JobTimes times = printer.print(kProducerQueue, true);
        producer.push_back(times.job);
        receipts.push_back(times.receipt);
        if (producerFirst) plain.push_back(printer.print(kPlainQueue, false).job);
    }

    // Every producer job made exactly one receipt, ferryd took them all.
    const std::size_t expected = kRounds + kWarmUpRounds;
    waitUntil([&] { return spooledReceipts() == 0; }, 10s, "receipts are left in the spool",
              [] { return std::to_string(spooledReceipts()) + " of them"; });
    if (inbox.receipts() != expected) {
        fail("the inbox holds " + std::to_string(inbox.receipts()) + " receipts, not " +
             std::to_string(expected));
    }
    if (!ferryd.running() || !query.running() || !standin.running())
        fail("a program of the installation ended during the run");

    const double withoutProducer = bench::median(plain);
    const double withProducer = bench::median(producer);
    const double receipt = bench::median(receipts);
    std::printf(
        "a print job (lp of tests/fixtures/receipt.pdf to the job's completion), %zu on each "
        "queue, alternating, after %zu warm-up jobs each (medians):\n",
        kRounds, kWarmUpRounds);
    std::printf("  without the producer %8.1f ms\n", withoutProducer * 1000);
    std::printf("  with the producer    %8.1f ms\n", withProducer * 1000);
    std::printf("  ratio with/without   %8.2f   (goal <= 1.25)\n", withProducer / withoutProducer);
    std::printf(
        "the producer's receipt, from lp to its file in the stand-in's inbox (median of %zu):\n",
        kRounds);
    std::printf("  receipt              %8.1f ms\n", receipt * 1000);
    std::printf("  ratio to a job without the producer %5.2f   (goal <= 2)\n",
                receipt / withoutProducer);
    if (!schedulerLog.empty()) {
        std::printf("(the scheduler logged at debug level: not figures to compare; its log: %s)\n",
                    schedulerLog.c_str());
        scheduler.copyLog(schedulerLog);
    }
    std::fflush(stdout);

    if (const int status = ferryd.stop(); status != 0)
        fail("ferryd exited with status " + std::to_string(status) + ": " +
             bench::readFile(dir.file("ferryd.log")));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string option = argc > 1 ? argv[1] : "";
    if (argc != 1 && (argc != 3 || option != "--scheduler-log")) {
        std::fprintf(stderr, "usage: bench_producer_jobs [--scheduler-log FILE]\n");
        return 2;
    }
    const std::string schedulerLog = argc == 3 ? argv[2] : "";
    failOnSignals();
    return bench::runBenchmark([&] {
        // A library's exception (the file system's above all) must unwind
        // through the stops and the restoring as a failure does.
        try {
            return run(schedulerLog);
        } catch (const bench::Failure&) {
            throw;
        } catch (const std::exception& e) {
            fail(e.what());
        }
    });
}
