// ferryd's upload pass and its process, measured; the figures are printed,
// not judged. Three measurements:
//  1. One pass over 2,000 receipts against a fast loopback server, next to one
//     curl process posting the same 2,000 bodies over one kept-alive
//     connection to the same server (goal: the pass within 1.10 of curl).
//  2. The resident memory of the ferryd of this build after 10 and after
//     10,000 passes (goal: no growth beyond 64 KiB).
//  3. The CPU time that ferryd uses while it waits for 30 s (goal: none).
#include <InstallationConstants.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CipherManager.h"
#include "Installation.h"
#include "Notify.h"
#include "TallyraManager.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Key and IV of the benchmark's own throw-away installation.
constexpr const char kKey[] = "0123456789abcdef";
constexpr const char kIv[] = "fedcba9876543210";
constexpr int kReceipts = 2000;
constexpr int kRounds = 3;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_ferryd_pass: %s\n", what.c_str());
    std::exit(1);
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) fail("cannot write " + path);
}

void writeAccountFile(const std::string& path) {
    tallyra::json::Value account = tallyra::json::Value::object();
    account["Q1"] = {{"retailer_key", std::string(32, 'k')},
                     {"retailer_id", "R-1"},
                     {"device_id", "D-1"},
                     {"device_session", std::string(32, 's')},
                     {"upload", 1}};
    const std::string plain = account.dump(2);
    const tallyra::CipherManager cipher(kKey, kIv);
    const auto encrypted =
        cipher.crypto(tallyra::Bytes(plain.begin(), plain.end()), tallyra::CipherManager::kEncrypt);
    if (!encrypted) fail("cannot encrypt the account file");
    writeFile(path, std::string(encrypted->begin(), encrypted->end()));
}

void writeConfiguration(const std::string& path, const std::string& origin) {
    writeFile(path, std::string("cipher_key = ") + kKey + "\ncipher_iv = " + kIv +
                        "\ncloud_api_origin = " + origin + "\ndevice_api_origin = " + origin +
                        "\ndashboard_origin = " + origin + "\nservice_site_url = " + origin + "\n");
}

// A receipt of about the size of a small receipt image in Base64.
std::string receiptText(int i) {
    std::string content(4096, 'A');
    for (std::size_t k = 0; k < content.size(); ++k)
        content[k] = "ABCDEFGHabcdefgh0123+/"[(k * 7 + i) % 22];
    return tallyra::json::Value{
        {"Q1", {{"content", content}, {"receipt_id", "receipt-" + std::to_string(i)}}}}
        .dump();
}

// The device API: accepts everything, fast; counts requests and connections.
class Server {
public:
    Server() {
        server_.set_tcp_nodelay(true);
        server_.set_keep_alive_max_count(1000000);
        server_.Post("/Service1.svc/UploadPngFile001",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         ++requests_;
                         {
                             std::lock_guard lock(mutex_);
                             ports_.insert(req.remote_port);
                         }
                         res.set_content(R"({"result":"stored"})", "application/json");
                     });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) fail("cannot bind the loopback server");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    long requests() const { return requests_.load(); }
    std::size_t takeConnections() {
        std::lock_guard lock(mutex_);
        const std::size_t n = ports_.size();
        ports_.clear();
        return n;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<long> requests_{0};
    std::mutex mutex_;
    std::set<int> ports_;
};

pid_t spawn(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) fail("cannot start " + args[0]);
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// --- 1. one pass against one curl process ----------------------------------

void comparePassWithCurl(Server& server) {
    char pattern[] = "/tmp/tly-bench-pass-XXXXXX";
    if (!mkdtemp(pattern)) fail("mkdtemp");
    const std::string root = pattern;
    tallyra::Installation installation;
    installation.paths = tallyra::InstallationPaths::installed();
    installation.paths.accountFile = root + "/account.json";
    installation.paths.spoolDirectory = root + "/spool/";
    installation.config.cipherKey = kKey;
    installation.config.cipherIv = kIv;
    installation.config.deviceApiOrigin = server.origin();
    tallyra::Installation::setCurrent(installation);
    writeAccountFile(installation.paths.accountFile);
    tallyra::ferryd::TallyraManager worker(installation);

    // The exact bodies the pass sends, for curl.
    const tallyra::json::Value record = {{"retailer_key", std::string(32, 'k')},
                                         {"retailer_id", "R-1"},
                                         {"device_id", "D-1"},
                                         {"device_session", std::string(32, 's')}};
    std::ostringstream config;
    for (int i = 0; i < kReceipts; ++i) {
        const auto receipt = tallyra::ferryd::TallyraManager::receiptWithBytes(receiptText(i));
        const auto request = worker.HTTPRequestWithReceipt(&receipt->begin().value(), &record);
        const std::string bodyPath = root + "/bodies/" + std::to_string(i) + ".json";
        writeFile(bodyPath, request->body);
        config << "url = \"" << request->url << "\"\n"
               << "header = \"Content-Type: application/json\"\n"
               << "data-binary = \"@" << bodyPath << "\"\n"
               << "output = \"/dev/null\"\n";
        if (i + 1 < kReceipts) config << "next\n";
    }
    writeFile(root + "/curl.conf", config.str());

    std::vector<double> passTimes;
    std::vector<double> curlTimes;
    std::size_t passConnections = 0;
    std::size_t curlConnections = 0;
    for (int round = 0; round < kRounds; ++round) {
        fs::remove_all(installation.paths.spoolDirectory);
        for (int i = 0; i < kReceipts; ++i) {
            writeFile(installation.paths.spoolDirectory + "r" + std::to_string(i) + ".json",
                      receiptText(i));
        }
        server.takeConnections();
        long before = server.requests();
        // The pass writes its path list to standard error: keep it off the figures.
        const int savedErr = ::dup(2);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, 2);
        auto start = Clock::now();
        worker.uploadImage();
        const double passSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        ::dup2(savedErr, 2);
        ::close(savedErr);
        ::close(devNull);
        if (server.requests() - before != kReceipts) fail("the pass did not upload every receipt");
        if (!fs::is_empty(installation.paths.spoolDirectory)) fail("the pass left receipts behind");
        passConnections = server.takeConnections();
        passTimes.push_back(passSeconds);

        before = server.requests();
        start = Clock::now();
        const int rc = waitExit(spawn({"curl", "-s", "-K", root + "/curl.conf"}));
        const double curlSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0) fail("curl failed with status " + std::to_string(rc));
        if (server.requests() - before != kReceipts) fail("curl did not post every body");
        curlConnections = server.takeConnections();
        curlTimes.push_back(curlSeconds);
    }
    fs::remove_all(root);

    // What the pass does that curl does not: reading each receipt as JSON.
    std::vector<std::string> texts;
    for (int i = 0; i < kReceipts; ++i) texts.push_back(receiptText(i));
    std::vector<double> readTimes;
    for (int round = 0; round < kRounds; ++round) {
        std::size_t members = 0;
        const auto start = Clock::now();
        for (const auto& text : texts)
            members += tallyra::ferryd::TallyraManager::receiptWithBytes(text)->size();
        readTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (members != static_cast<std::size_t>(kReceipts)) fail("receipt reading failed");
    }

    const double pass = median(passTimes);
    const double curl = median(curlTimes);
    std::printf("one pass over %d receipts (median of %d):\n", kReceipts, kRounds);
    std::printf("  ferryd pass      %8.1f ms  (%zu connection)\n", pass * 1000, passConnections);
    std::printf("  curl, one process %7.1f ms  (%zu connection)\n", curl * 1000, curlConnections);
    std::printf("  ratio ferryd/curl %7.3f   (goal <= 1.10)\n", pass / curl);
    std::printf("  of the pass, JSON reading of the receipts alone %.1f ms (%zu-byte receipts)\n",
                median(readTimes) * 1000, texts.front().size());
}

// --- 2. and 3. the ferryd process -------------------------------------------

long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}

bool waitingForSignals(pid_t pid) {
    std::ifstream syscallFile("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (syscallFile >> number) && number == SYS_rt_sigtimedwait;
}

template <typename Predicate>
void waitUntil(Predicate predicate, const char* what) {
    const auto deadline = Clock::now() + 20s;
    while (!predicate()) {
        if (Clock::now() > deadline) fail(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(20us);
    }
}

// utime + stime of every thread of the process, in clock ticks.
long long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

long contextSwitches(pid_t pid) {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

void measureProcess(Server& server) {
    const tallyra::InstallationPaths paths = tallyra::InstallationPaths::installed();
    writeConfiguration(tallyra::constants::kConfigFile, server.origin());
    writeAccountFile(paths.accountFile);
    fs::remove_all(paths.spoolDirectory);
    fs::create_directories(paths.spoolDirectory);
    fs::remove_all(paths.notifyDirectory);

    const pid_t daemon =
        spawn({std::string(TALLYRA_BENCH_BINARY_DIR) + "/src/ferryd/ferryd/ferryd"});
    const std::string socket =
        tallyra::notifySocketPath(paths.notifyDirectory, paths.notificationName);
    waitUntil([&] { return fs::exists(socket) && waitingForSignals(daemon); }, "ferryd to start");

    const std::string receipt = paths.spoolDirectory + "r.json";
    const std::string text = receiptText(0);
    long passes = 0;
    auto runPasses = [&](long until) {
        while (passes < until) {
            writeFile(receipt, text);
            const long before = server.requests();
            if (tallyra::notify_post(paths.notifyDirectory, paths.notificationName.c_str()) != 0) {
                fail("cannot post to ferryd");
            }
            waitUntil([&] { return server.requests() > before && !fs::exists(receipt); }, "a pass");
            ++passes;
        }
        waitUntil([&] { return waitingForSignals(daemon); }, "ferryd to wait again");
    };

    runPasses(10);
    const long rss10 = statusKiB(daemon, "VmRSS:");
    const auto start = Clock::now();
    runPasses(10000);
    const double passSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rss10000 = statusKiB(daemon, "VmRSS:");
    std::printf("resident memory of ferryd (one receipt uploaded and deleted per pass):\n");
    std::printf("  after    10 passes %6ld KiB\n", rss10);
    std::printf("  after 10000 passes %6ld KiB  (growth %ld KiB, goal <= 64; %.2f ms per pass)\n",
                rss10000, rss10000 - rss10, passSeconds * 1000 / 9990);

    const long long ticksBefore = cpuTicks(daemon);
    const long switchesBefore = contextSwitches(daemon);
    std::this_thread::sleep_for(30s);
    const long long ticks = cpuTicks(daemon) - ticksBefore;
    const long switches = contextSwitches(daemon) - switchesBefore;
    std::printf("ferryd waiting for 30 s:\n");
    std::printf("  CPU time %.0f ms, %ld context switches (goal: none)\n",
                ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)), switches);

    ::kill(daemon, SIGTERM);
    const int rc = waitExit(daemon);
    if (rc != 0) fail("ferryd exited with status " + std::to_string(rc));
    fs::remove_all(paths.notifyDirectory);
}

}  // namespace

int main(int argc, char** argv) {
    // "--pass" or "--process" runs one part alone; both run by default.
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "--pass" && only != "--process") {
        std::fprintf(stderr, "usage: bench_ferryd_pass [--pass | --process]\n");
        return 2;
    }
    Server server;
    if (only != "--process") comparePassWithCurl(server);
    if (only != "--pass") measureProcess(server);
    return 0;
}
