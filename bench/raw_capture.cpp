// The raw receipt capture against printing without it, in the same run.
// A private scheduler (scripts/private-cupsd) of this program's own has four
// queues: two of the test raster PPD, one with this build's port monitor and
// one without, and two raw queues, one on this build's backend wrapper
// (tallyra:capt:...) and one on the capturing backend of tests/fixtures
// directly. Every queue's printer record uploads (the sandbox's account
// file, the upload-setting service of this build), so the capture renders
// and spools each receipt.
// Figures:
//  1. A raw job (lp -o raw of tests/fixtures/escpos/receipt-80mm.bin, from
//     the lp call until the scheduler has completed the job) with capture
//     against without, on the PPD queues and on the raw queues: 30 rounds
//     of one job on each queue after warm-up rounds; the medians, and the
//     median of the rounds' own ratios (goal: at most 1.1).
//  2. The monitor's print path: a 10 MB ESC/POS stream (one long receipt of
//     text) given as a file, from the start of the monitor until its output
//     has ended, against `cat` of the same file (goal: at least 0.9 of cat's
//     throughput); medians of 10 each, alternating.
// Run by scripts/run-bench (make bench), as root.
#include <InstallationConstants.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Installation.h"
#include "Json.h"
#include "Notify.h"
#include "PrinterRecord.h"
#include "UniqueFd.h"

namespace {

using bench::Clock;
using bench::fail;
using namespace std::chrono_literals;

constexpr std::size_t kRounds = 30;
constexpr std::size_t kWarmUpRounds = 2;
constexpr std::size_t kStreamRounds = 10;
constexpr std::size_t kStreamBytes = std::size_t{10} * 1000 * 1000;

const std::string kSource = TALLYRA_BENCH_SOURCE_DIR;
const std::string kBinaries = TALLYRA_BENCH_BINARY_DIR;

constexpr const char kMonitorQueue[] = "CapPpd";
constexpr const char kPpdQueue[] = "PlainPpd";
constexpr const char kWrappedQueue[] = "CapRaw";
constexpr const char kRawQueue[] = "PlainRaw";

// The account file, configuration and receipt spool of the sandbox, put back
// as they were on the way out.
class SandboxFiles {
  public:
    SandboxFiles() {
        const std::string root = tallyra::constants::kRoot;
        if (root.rfind("/tmp/", 0) != 0) fail("this is not a sandbox build");
        for (const std::string path :
             {tallyra::constants::kAccountFile, tallyra::constants::kConfigFile}) {
            saved_.push_back({path, ::access(path.c_str(), F_OK) == 0
                                        ? std::optional<std::string>(bench::readFile(path))
                                        : std::nullopt});
        }
    }
    ~SandboxFiles() {
        for (const auto& [path, content] : saved_) {
            if (content) {
                bench::writeFile(path, *content);
            } else {
                ::unlink(path.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(tallyra::constants::kSpoolDirectory, ignored);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Scheduler {
  public:
    explicit Scheduler(const std::string& dir) : dir_(dir) {
        const std::string capture = kSource + "/tests/fixtures/capture-backend";
        const std::string out = dir + "/address";
        bench::runOrFail({kSource + "/scripts/private-cupsd", "start", dir, "--watch-parent",
                          "--filter", kBinaries + "/src/producer/tallyra-receipt-filter",
                          "--filter", kSource + "/tests/fixtures/passthrough-driver", "--monitor",
                          kBinaries + "/src/producer/tallyra-receipt-monitor", "--backend",
                          "tallyra=" + kBinaries + "/src/producer/tallyra-receipt-backend",
                          "--backend", "capt=" + capture},
                         dir + ".start.out");
        address_ = bench::readFile(dir + "/address");
        address_ = address_.substr(0, address_.find('\n'));
        if (address_.empty()) fail("the private scheduler did not start");
    }
    ~Scheduler() {
        const pid_t pid = bench::spawn({kSource + "/scripts/private-cupsd", "stop", dir_});
        bench::waitExit(pid);
    }
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::string address_;
};

std::string raster_ppd(bool monitor) {
    std::string ppd = bench::readFile(kSource + "/tests/fixtures/receipt-raster.ppd");
    ppd += "*cupsPreFilter: \"application/vnd.cups-raster 0 tallyra-receipt-filter\"\n";
    if (monitor) {
        ppd += "*cupsPortMonitor usb/Tallyra receipt capture: \"tallyra-receipt-monitor\"\n";
    }
    return ppd;
}

// Whether the scheduler's log says that job `job` has completed (read from
// where the last look ended), and a wait for its next line: the moment the
// scheduler writes it, not the next tick of a timer, which would round
// every job's time up to a whole tick.
class JobLog {
  public:
    explicit JobLog(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          changes_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (!fd_.valid()) fail("cannot read " + path);
        if (!changes_.valid() || ::inotify_add_watch(changes_.get(), path.c_str(), IN_MODIFY) < 0) {
            fail("cannot watch " + path);
        }
    }
    // Until the log has grown or `deadline` has come.
    void waitForMore(Clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        struct pollfd entry = {changes_.get(), POLLIN, 0};
        if (left.count() > 0) ::poll(&entry, 1, static_cast<int>(left.count()));
        char events[4096];
        while (::read(changes_.get(), events, sizeof events) > 0) {
        }
    }
    // "completed", "stopped" or nothing yet.
    std::optional<bool> ended(int job) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            text_.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string tag = "[Job " + std::to_string(job) + "] ";
        if (text_.find(tag + "Job completed.") != std::string::npos) return true;
        if (text_.find(tag + "Job stopped") != std::string::npos) return false;
        return std::nullopt;
    }

  private:
    tallyra::UniqueFd fd_;
    tallyra::UniqueFd changes_;
    std::string text_;
};

// lp of `file` on `queue` until the job has completed; seconds.
double printJob(const bench::TempDir& dir, const Scheduler& scheduler, JobLog& log,
                const std::string& queue, const std::string& file) {
    const auto start = Clock::now();
    const std::string out = dir.file("lp.out");
    const pid_t lp = bench::spawn({"lp", "-h", scheduler.address(), "-d", queue, "-o", "raw", file},
                                  out, dir.file("lp.err"));
    if (bench::waitExit(lp) != 0) fail("lp failed: " + bench::readFile(dir.file("lp.err")));
    std::smatch match;
    const std::string printed = bench::readFile(out);
    if (!std::regex_search(printed, match, std::regex("request id is " + queue + "-([0-9]+)"))) {
        fail("lp printed no job ID: " + printed);
    }
    const int job = std::stoi(match[1]);
    const auto deadline = start + 30s;
    for (;;) {
        const auto ended = log.ended(job);
        if (ended && *ended) break;
        if (ended) fail("job " + queue + "-" + match[1].str() + " stopped");
        if (Clock::now() > deadline) fail("job " + queue + " did not complete within 30 s");
        log.waitForMore(deadline);
    }
    return bench::secondsSince(start);
}

// Seconds from starting `args` (its standard output a pipe) until that
// output has ended, all of it read.
double untilOutputEnds(const std::vector<std::string>& args,
                       const std::vector<std::string>& environment) {
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe failed");
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDERR_FILENO);
        for (const auto& e : environment) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::vector<char> chunk(std::size_t{64} * 1024);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    const double seconds = bench::secondsSince(start);
    ::close(fds[0]);
    if (bench::waitExit(pid) != 0) fail(args[0] + " failed");
    if (total != kStreamBytes) fail(args[0] + " passed on " + std::to_string(total) + " bytes");
    return seconds;
}

int run() {
    if (::geteuid() != 0) fail("run as root (the scheduler runs backends as root and as lp)");
    ::signal(SIGPIPE, SIG_IGN);
    SandboxFiles files;
    const tallyra::InstallationPaths paths = tallyra::InstallationPaths::installed();
    const bench::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);

    tallyra::json::Value account = tallyra::json::Value::object();
    for (const auto* queue : {kMonitorQueue, kPpdQueue, kWrappedQueue, kRawQueue}) {
        account[queue] = tallyra::test::printerRecord();
    }
    std::error_code ignored;
    std::filesystem::remove_all(tallyra::constants::kSpoolDirectory, ignored);
    bench::writeSandboxInstallation("https://api.corvel-cloud.example", account);
    ::signal(SIGUSR2, SIG_IGN);
    int token = -1;
    tallyra::notify_register_signal(paths.notifyDirectory, paths.notificationName.c_str(), SIGUSR2,
                                    &token);

    const pid_t query = bench::spawn({kBinaries + "/src/tools/tallyra-upload-query"});
    struct StopQuery {
        pid_t pid;
        ~StopQuery() {
            ::kill(pid, SIGTERM);
            bench::waitExit(pid);
        }
    } stopQuery{query};
    const auto until = Clock::now() + 10s;
    struct stat st {};
    while (::lstat(tallyra::constants::kQuerySocket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        if (Clock::now() > until) fail("the upload-setting service did not start");
        std::this_thread::sleep_for(5ms);
    }

    const Scheduler scheduler(dir.path() + "/cupsd");
    const std::string out = dir.path() + "/out";
    std::filesystem::create_directories(out);
    ::chmod(out.c_str(), 0777);
    const auto lpadmin = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"lpadmin", "-h", scheduler.address()});
        bench::runOrFail(args);
    };
    bench::writeFile(dir.file("monitor.ppd"), raster_ppd(true));
    bench::writeFile(dir.file("plain.ppd"), raster_ppd(false));
    lpadmin(
        {"-p", kMonitorQueue, "-E", "-v", "capt:" + out + "/m.bin", "-P", dir.file("monitor.ppd")});
    lpadmin({"-p", kMonitorQueue, "-o", "port-monitor=tallyra-receipt-monitor"});
    lpadmin({"-p", kPpdQueue, "-E", "-v", "capt:" + out + "/p.bin", "-P", dir.file("plain.ppd")});
    lpadmin({"-p", kWrappedQueue, "-E", "-v", "tallyra:capt:" + out + "/w.bin", "-m", "raw"});
    lpadmin({"-p", kRawQueue, "-E", "-v", "capt:" + out + "/r.bin", "-m", "raw"});

    JobLog log(scheduler.dir() + "/log/error_log");
    const std::string receipt = kSource + "/tests/fixtures/escpos/receipt-80mm.bin";
    std::vector<double> monitor, ppd, wrapped, raw, monitorRatios, wrapperRatios;
    for (std::size_t round = 0; round < kWarmUpRounds + kRounds; ++round) {
        const double m = printJob(dir, scheduler, log, kMonitorQueue, receipt);
        const double p = printJob(dir, scheduler, log, kPpdQueue, receipt);
        const double w = printJob(dir, scheduler, log, kWrappedQueue, receipt);
        const double r = printJob(dir, scheduler, log, kRawQueue, receipt);
        if (round < kWarmUpRounds) continue;
        monitor.push_back(m);
        ppd.push_back(p);
        wrapped.push_back(w);
        raw.push_back(r);
        // Each round's own ratios: a change of the machine's load between
        // rounds moves both sides of a ratio alike.
        monitorRatios.push_back(m / p);
        wrapperRatios.push_back(w / r);
    }
    if (bench::readFile(out + "/m.bin") != bench::readFile(receipt) ||
        bench::readFile(out + "/w.bin") != bench::readFile(receipt)) {
        fail("a captured job did not reach the printer unchanged");
    }

    // The monitor's print path on a long stream that it keeps whole.
    std::string stream = "\x1b@";
    const std::string line = "0123456789 TALLYRA BENCH LINE OF A VERY LONG RECEIPT 0123456789\n";
    while (stream.size() + line.size() <= kStreamBytes) stream += line;
    stream.resize(kStreamBytes, '\n');
    const std::string streamFile = dir.file("stream.bin");
    bench::writeFile(streamFile, stream);
    ::chmod(streamFile.c_str(), 0644);
    const std::vector<std::string> monitorEnv{"CONTENT_TYPE=application/vnd.cups-raw",
                                              std::string("PRINTER=") + kMonitorQueue};
    std::vector<double> monitorStream, catStream;
    untilOutputEnds({"cat", streamFile}, {});
    for (std::size_t round = 0; round < kStreamRounds; ++round) {
        monitorStream.push_back(
            untilOutputEnds({kBinaries + "/src/producer/tallyra-receipt-monitor", "1", "root",
                             "stream", "1", "", streamFile},
                            monitorEnv));
        catStream.push_back(untilOutputEnds({"cat", streamFile}, {}));
    }
    tallyra::notify_cancel(token);

    const double monitorJob = bench::median(monitor), ppdJob = bench::median(ppd);
    const double wrappedJob = bench::median(wrapped), rawJob = bench::median(raw);
    const double monitorSeconds = bench::median(monitorStream);
    const double catSeconds = bench::median(catStream);
    std::printf(
        "a raw job (lp -o raw of receipt-80mm.bin to the job's completion), median of %zu:\n",
        kRounds);
    std::printf("  PPD queue with the port monitor   %8.2f ms\n", monitorJob * 1000);
    std::printf("  PPD queue without it              %8.2f ms\n", ppdJob * 1000);
    std::printf("  raw queue on the backend wrapper  %8.2f ms\n", wrappedJob * 1000);
    std::printf("  raw queue on its backend alone    %8.2f ms\n", rawJob * 1000);
    std::printf("the monitor's print path, a 10 MB stream to its end, median of %zu:\n",
                kStreamRounds);
    std::printf("  tallyra-receipt-monitor           %8.1f ms (%6.0f MB/s)\n",
                monitorSeconds * 1000, 10 / monitorSeconds);
    std::printf("  cat                               %8.1f ms (%6.0f MB/s)\n", catSeconds * 1000,
                10 / catSeconds);
    std::printf("goals:\n");
    std::printf("  raw job with capture / without, PPD queue: %.2f (goal: at most 1.1)\n",
                bench::median(monitorRatios));
    std::printf("  raw job with capture / without, raw queue: %.2f (goal: at most 1.1)\n",
                bench::median(wrapperRatios));
    std::printf("  monitor throughput / cat's:                %.2f (goal: at least 0.9)\n",
                catSeconds / monitorSeconds);
    return 0;
}

}  // namespace

int main() { return bench::runBenchmark(run); }
