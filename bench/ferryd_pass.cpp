// ferryd's upload pass and its process, measured against the transport in
// the same run. The service is nginx on loopback, started by this program
// with a configuration of its own, over HTTP and over HTTPS (a throw-away CA
// and server certificate, trusted by ferryd through `ca_file`), answering
// the upload path with the service's acceptance. Figures:
//  1. One pass over 2,000 receipts against h2load posting a body of the same
//     size 2,000 times over one connection, one request at a time (goal: the
//     pass within 2.0 of h2load), with one curl process posting the same
//     2,000 bodies over one kept-alive connection beside it.
//  2. One receipt from the notification to its deletion, against one curl
//     process posting the same body on a fresh connection (goal over HTTPS:
//     at most 0.5 of curl).
//  3. The resident memory of the ferryd of this build after 10 and after
//     10,000 passes of one receipt (goal: no growth beyond 64 KiB), and its
//     peak during a pass over 2,000 receipts (goal: at most 2 MiB above the
//     figure before it) and over 100,000 (goal: at most 8 MiB above).
//  4. The CPU time that ferryd uses while it waits for 30 s (goal: none).
//  5. Backlogs of 2,000, 20,000 and 100,000 receipts, still in memory only
//     and written out to the disk: one pass against h2load posting as many
//     bodies, and against a floor, a loop of this program's own that lists,
//     opens, reads and unlinks the same files as the pass does (goal: the
//     pass within 1.25 of h2load and the floor together at every size, and
//     its own cost per receipt, less the floor's, at 100,000 within 1.2 of
//     that at 2,000). One pass at 100,000 keeps the run within minutes.
#include <InstallationConstants.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "CipherManager.h"
#include "Http.h"
#include "Installation.h"
#include "Notify.h"
#include "TallyraManager.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::fail;
using namespace std::chrono_literals;

// Key and IV of the benchmark's own throw-away installation.
constexpr const char kKey[] = "0123456789abcdef";
constexpr const char kIv[] = "fedcba9876543210";
constexpr int kReceipts = 2000;
constexpr int kRounds = 7;
constexpr const char kUploadPath[] = "/Service1.svc/UploadPngFile001";
// What the service answers to an upload that it stored.
constexpr const char kAcceptance[] = R"({"status":"ok","file_name":"receipt"})";

enum class Scheme { kHttp, kHttps };
const char* nameOf(Scheme scheme) { return scheme == Scheme::kHttp ? "HTTP" : "HTTPS"; }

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
    bench::writeFile(path, std::string(encrypted->begin(), encrypted->end()));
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

void fillSpool(const std::string& directory, int count) {
    fs::remove_all(directory);
    for (int i = 0; i < count; ++i) {
        bench::writeFile(directory + "r" + std::to_string(i) + ".json", receiptText(i));
    }
}

// fillSpool, and with `writtenOut` the spool written out to the disk: a
// backlog that waited over a weekend has long been, and the removal of a
// file written out costs the file system several times that of one still in
// memory only (see bench/PROFILE.md); either way the pass and the floor
// below start alike.
void fillBacklog(const std::string& directory, int count, bool writtenOut) {
    fillSpool(directory, count);
    if (!writtenOut) return;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) fail("cannot write out " + directory);
    ::close(fd);
}

// --- the service: nginx on loopback -----------------------------------------

class LoopbackService {
  public:
    LoopbackService() : dir_("tly-bench-nginx") {
        makeCertificates();
        httpPort_ = bench::unusedLoopbackPort();
        httpsPort_ = bench::unusedLoopbackPort();
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << dir_.file("nginx.pid") << ";\n"
             << "error_log " << dir_.file("error.log") << " error;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
             << "  keepalive_timeout 300s;\n  client_max_body_size 32m;\n"
             << "  client_body_buffer_size 64k;\n"
             << "  client_body_temp_path " << dir_.file("body") << ";\n";
        for (const char* temp : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
            conf << "  " << temp << "_temp_path " << dir_.file(temp) << ";\n";
        }
        conf << "  ssl_certificate " << dir_.file("server.pem") << ";\n"
             << "  ssl_certificate_key " << dir_.file("server.key") << ";\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << httpPort_ << ";\n"
             << "    listen 127.0.0.1:" << httpsPort_ << " ssl;\n"
             << "    location = " << kUploadPath << " {\n"
             << "      default_type application/json;\n"
             << "      return 200 '" << kAcceptance << "';\n    }\n"
             << "    location = /counters { stub_status; }\n"
             << "  }\n}\n";
        bench::writeFile(dir_.file("nginx.conf"), conf.str());
        pid_ = bench::spawn({"nginx", "-p", dir_.path(), "-e", dir_.file("error.log"), "-c",
                             dir_.file("nginx.conf")},
                            "/dev/null", dir_.file("stderr.log"));
        if (!bench::waitForListener(httpPort_, 10s) || !bench::waitForListener(httpsPort_, 10s)) {
            fail("nginx did not start: " + bench::readFile(dir_.file("stderr.log")) +
                 bench::readFile(dir_.file("error.log")));
        }
    }
    ~LoopbackService() {
        ::kill(pid_, SIGTERM);
        bench::waitExit(pid_);
    }
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    std::string origin(Scheme scheme) const {
        return scheme == Scheme::kHttp ? "http://127.0.0.1:" + std::to_string(httpPort_)
                                       : "https://127.0.0.1:" + std::to_string(httpsPort_);
    }
    std::string uploadUrl(Scheme scheme) const { return origin(scheme) + kUploadPath; }
    std::string caFile() const { return dir_.file("ca.pem"); }

    // nginx's own count of the connections it accepted and the requests it
    // answered (stub_status), the request that asks for them included.
    struct Counters {
        long connections = 0;
        long requests = 0;
    };
    Counters counters() const {
        tallyra::HttpClient client;
        tallyra::HttpRequest request;
        request.url = origin(Scheme::kHttp) + "/counters";
        const auto result = client.send(request);
        if (!result.ok() || result.response().status != 200) fail("nginx has no counters");
        // "Active connections: 1 \nserver accepts handled requests\n 5 5 9 \n..."
        std::istringstream text(result.response().body);
        std::string word;
        while (text >> word && word != "requests") {
        }
        Counters c;
        long handled = 0;
        if (!(text >> c.connections >> handled >> c.requests)) fail("nginx counters unreadable");
        return c;
    }

  private:
    void makeCertificates() {
        const std::string ext = dir_.file("server.ext");
        bench::writeFile(ext,
                         "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                         "extendedKeyUsage = serverAuth\n"
                         "subjectAltName = IP:127.0.0.1, DNS:localhost\n");
        bench::runOrFail({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                          "/CN=Benchmark CA", "-keyout", dir_.file("ca.key"), "-out",
                          dir_.file("ca.pem")});
        bench::runOrFail({"openssl", "req", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
                          "-keyout", dir_.file("server.key"), "-out", dir_.file("server.csr")});
        bench::runOrFail({"openssl", "x509", "-req", "-in", dir_.file("server.csr"), "-CA",
                          dir_.file("ca.pem"), "-CAkey", dir_.file("ca.key"), "-CAcreateserial",
                          "-days", "2", "-extfile", ext, "-out", dir_.file("server.pem")});
    }

    bench::TempDir dir_;
    int httpPort_ = 0;
    int httpsPort_ = 0;
    pid_t pid_ = -1;
};

// A throw-away installation under `root` that uploads to `service` over
// `scheme`, made the current one, with its account file written.
tallyra::Installation passInstallation(const bench::TempDir& root, const LoopbackService& service,
                                       Scheme scheme) {
    tallyra::Installation installation;
    installation.paths = tallyra::InstallationPaths::installed();
    installation.paths.accountFile = root.file("account.json");
    installation.paths.spoolDirectory = root.file("spool/");
    installation.config.cipherKey = kKey;
    installation.config.cipherIv = kIv;
    installation.config.deviceApiOrigin = service.origin(scheme);
    installation.config.caFile = service.caFile();
    tallyra::Installation::setCurrent(installation);
    writeAccountFile(installation.paths.accountFile);
    return installation;
}

// The time of one pass of `worker`, which must upload and remove every
// receipt of `spool`.
double timedPass(tallyra::ferryd::TallyraManager& worker, const std::string& spool) {
    // The pass writes its path list to standard error: keep it off the figures.
    const int savedErr = ::dup(2);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 2);
    const auto start = Clock::now();
    const bool done = worker.uploadImage();
    const double seconds = bench::secondsSince(start);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(devNull);
    if (!done) fail("the pass ended on a failure");
    if (!fs::is_empty(spool)) fail("the pass left receipts behind");
    return seconds;
}

// --- 1. one pass against h2load and curl -------------------------------------

struct Client {
    const char* name;
    std::vector<double> seconds;
    LoopbackService::Counters counted;
};

// Runs `body` and checks with nginx's counters that it made `requests`
// requests (the second reading of the counters, on a connection of its own,
// counts one more of each); keeps its time.
template <typename Body>
void measure(const LoopbackService& service, Client& client, long requests, Body body) {
    const auto before = service.counters();
    const double seconds = body();
    const auto after = service.counters();
    client.counted = {after.connections - before.connections - 1,
                      after.requests - before.requests - 1};
    if (client.counted.requests != requests) {
        fail(std::string(client.name) + " made " + std::to_string(client.counted.requests) +
             " requests, not " + std::to_string(requests));
    }
    client.seconds.push_back(seconds);
}

// h2load's own time for its requests ("finished in 97.12ms"), checking that
// every answer was a 2xx.
double h2loadSeconds(const std::string& output, int requests = kReceipts) {
    if (output.find("status codes: " + std::to_string(requests) + " 2xx") == std::string::npos) {
        fail("h2load did not get an acceptance for every request:\n" + output);
    }
    const auto at = output.find("finished in ");
    if (at == std::string::npos) fail("h2load printed no time:\n" + output);
    std::size_t end = 0;
    const double value = std::stod(output.substr(at + 12), &end);
    const std::string unit = output.substr(at + 12 + end, 2);
    return unit == "ms" ? value / 1000 : unit == "us" ? value / 1e6 : value;
}

struct PassComparison {
    double toH2load, toCurl;  // the pass's time over theirs
};

// With `baselines` false only the passes run (for a profiler: see
// bench/PROFILE.md).
PassComparison comparePass(const LoopbackService& service, Scheme scheme, bool baselines = true) {
    const bench::TempDir root("tly-bench-pass");
    const tallyra::Installation installation = passInstallation(root, service, scheme);
    tallyra::ferryd::TallyraManager worker(installation);

    // The exact bodies the pass sends, for curl and h2load.
    const tallyra::json::Value record = {{"retailer_key", std::string(32, 'k')},
                                         {"retailer_id", "R-1"},
                                         {"device_id", "D-1"},
                                         {"device_session", std::string(32, 's')}};
    std::ostringstream config;
    for (int i = 0; i < kReceipts; ++i) {
        const auto receipt = tallyra::json::parse(receiptText(i));
        const auto request = worker.HTTPRequestWithReceipt(&receipt->begin().value(), &record);
        const std::string bodyPath = root.file("bodies/" + std::to_string(i) + ".json");
        bench::writeFile(bodyPath, request->body);
        config << "url = \"" << request->url << "\"\n"
               << "header = \"Content-Type: application/json\"\n"
               << "cacert = \"" << service.caFile() << "\"\nfail\n"
               << "data-binary = \"@" << bodyPath << "\"\n"
               << "output = \"/dev/null\"\n";
        if (i + 1 < kReceipts) config << "next\n";
    }
    bench::writeFile(root.file("curl.conf"), config.str());
    const std::vector<std::string> curl = {"curl", "-s", "-K", root.file("curl.conf")};
    const std::vector<std::string> h2load = {"h2load",
                                             "--h1",
                                             "-c",
                                             "1",
                                             "-m",
                                             "1",
                                             "-n",
                                             std::to_string(kReceipts),
                                             "-d",
                                             root.file("bodies/0.json"),
                                             "-H",
                                             "Content-Type: application/json",
                                             service.uploadUrl(scheme)};

    Client pass{"the pass", {}, {}};
    Client transport{"h2load", {}, {}};
    Client curlClient{"curl", {}, {}};
    for (int round = 0; round < kRounds; ++round) {
        fillSpool(installation.paths.spoolDirectory, kReceipts);
        measure(service, pass, kReceipts,
                [&] { return timedPass(worker, installation.paths.spoolDirectory); });
        if (!baselines) continue;
        measure(service, transport, kReceipts, [&] {
            bench::runOrFail(h2load, root.file("h2load.out"));
            return h2loadSeconds(bench::readFile(root.file("h2load.out")));
        });
        measure(service, curlClient, kReceipts, [&] {
            const auto start = Clock::now();
            bench::runOrFail(curl);
            return bench::secondsSince(start);
        });
    }

    if (!baselines) {
        std::printf("%d passes over %d receipts, %s: median %.1f ms\n", kRounds, kReceipts,
                    nameOf(scheme), bench::median(pass.seconds) * 1000);
        return {0, 0};
    }
    // Each ratio is the median of the rounds' own ratios: the three of a
    // round run one after the other, under the same load.
    auto ratio = [&](const Client& baseline) {
        std::vector<double> ratios;
        ratios.reserve(kRounds);
        for (int r = 0; r < kRounds; ++r) ratios.push_back(pass.seconds[r] / baseline.seconds[r]);
        return bench::median(ratios);
    };
    const PassComparison figures{ratio(transport), ratio(curlClient)};
    std::printf("one pass over %d receipts of %zu bytes, %s (median of %d):\n", kReceipts,
                receiptText(0).size(), nameOf(scheme), kRounds);
    for (const Client* c : {&pass, &transport, &curlClient}) {
        std::printf("  %-9s %8.1f ms  (%ld connection%s)\n", c->name,
                    bench::median(c->seconds) * 1000, c->counted.connections,
                    c->counted.connections == 1 ? "" : "s");
    }
    std::printf("  ratio pass/h2load %6.2f   (goal <= 2.0)\n", figures.toH2load);
    std::printf("  ratio pass/curl   %6.2f\n", figures.toCurl);
    return figures;
}

// --- 5. backlogs: the pass against h2load and its own file work ----------------

// The file work of a pass without its upload, done as the pass does it: the
// spool listed (the ".json" names that are neither a directory nor a
// symbolic link), then per name: opened, fstat, read into one buffer up to
// the read that sees the end, closed, fstatat and unlinked.
double floorSeconds(const std::string& directory) {
    const auto start = Clock::now();
    const int spool = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = spool < 0 ? nullptr : ::fdopendir(::fcntl(spool, F_DUPFD_CLOEXEC, 0));
    if (!listing) fail("cannot list " + directory);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (!name.ends_with(".json") || entry->d_type == DT_DIR || entry->d_type == DT_LNK)
            continue;
        names.emplace_back(name);
    }
    ::closedir(listing);
    std::string buffer;
    std::size_t bytes = 0;
    for (const std::string& name : names) {
        const int fd = ::openat(spool, name.c_str(),
                                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) fail("cannot open " + name);
        if (buffer.size() < static_cast<std::size_t>(st.st_size) + 1)
            buffer.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t length = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data() + length, buffer.size() - length)) > 0;)
            length += static_cast<std::size_t>(n);
        ::close(fd);
        bytes += length;
        if (::fstatat(spool, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::unlinkat(spool, name.c_str(), 0) != 0) {
            fail("cannot remove " + name);
        }
    }
    ::close(spool);
    const double seconds = bench::secondsSince(start);
    if (bytes < names.size() * receiptText(0).size())
        fail("the floor read less than the spool held");
    return seconds;
}

struct Backlog {
    int receipts;
    int rounds;
};
// Three rounds at the largest size: its own cost per receipt is the
// difference of two long figures that are mostly the file system's, and one
// round of them moves by a third between runs.
constexpr Backlog kBacklogs[] = {{2000, 5}, {20000, 3}, {100000, 3}};

// Per backlog: the pass, h2load posting the same number of bodies of the
// same size over one connection, and the floor, in rounds of the three one
// after the other; the ratio pass / (h2load + floor) is the median of the
// rounds' own. The pass's own cost per receipt is (pass - floor) / receipts.
// With `only` set only the passes over that size run (for a profiler).
void compareBacklogs(const LoopbackService& service, Scheme scheme, bool writtenOut, int only = 0) {
    const bench::TempDir root("tly-bench-backlog");
    const tallyra::Installation installation = passInstallation(root, service, scheme);
    tallyra::ferryd::TallyraManager worker(installation);
    const std::string& spool = installation.paths.spoolDirectory;
    {
        const tallyra::json::Value record = {{"retailer_key", std::string(32, 'k')},
                                             {"retailer_id", "R-1"},
                                             {"device_id", "D-1"},
                                             {"device_session", std::string(32, 's')}};
        const auto receipt = tallyra::json::parse(receiptText(0));
        bench::writeFile(root.file("body.json"),
                         worker.HTTPRequestWithReceipt(&receipt->begin().value(), &record)->body);
    }
    if (!only) {
        std::printf(
            "backlogs of receipts of %zu bytes %s, %s (rounds of the pass, h2load and "
            "the floor; medians; three rounds at 100000):\n",
            receiptText(0).size(), writtenOut ? "written out to the disk" : "still in memory only",
            nameOf(scheme));
        std::printf("  %8s %10s %10s %10s %8s %14s\n", "receipts", "pass ms", "h2load ms",
                    "floor ms", "ratio", "own us/receipt");
    }
    double ownAtSmallest = 0;
    double ownAtLargest = 0;
    for (const Backlog& backlog : kBacklogs) {
        if (only && backlog.receipts != only) continue;
        const int n = backlog.receipts;
        Client pass{"the pass", {}, {}};
        Client transport{"h2load", {}, {}};
        std::vector<double> floors;
        std::vector<double> ratios;
        std::vector<double> owns;
        // A profiler takes one pass at the largest size: its samples of three
        // would not fit in a few hundred megabytes.
        const bool largest = &backlog == &kBacklogs[std::size(kBacklogs) - 1];
        const int rounds = only && largest ? 1 : backlog.rounds;
        for (int round = 0; round < rounds; ++round) {
            fillBacklog(spool, n, writtenOut);
            measure(service, pass, n, [&] { return timedPass(worker, spool); });
            if (only) continue;
            measure(service, transport, n, [&] {
                bench::runOrFail({"h2load", "--h1", "-c", "1", "-m", "1", "-n", std::to_string(n),
                                  "-d", root.file("body.json"), "-H",
                                  "Content-Type: application/json", service.uploadUrl(scheme)},
                                 root.file("h2load.out"));
                return h2loadSeconds(bench::readFile(root.file("h2load.out")), n);
            });
            if (pass.counted.connections != 1) fail("the pass used more than one connection");
            fillBacklog(spool, n, writtenOut);
            floors.push_back(floorSeconds(spool));
            ratios.push_back(pass.seconds.back() / (transport.seconds.back() + floors.back()));
            owns.push_back((pass.seconds.back() - floors.back()) / n * 1e6);
        }
        if (only) {
            std::printf("%d passes over %d receipts, %s: median %.1f ms\n", rounds, n,
                        nameOf(scheme), bench::median(pass.seconds) * 1000);
            continue;
        }
        const double own = bench::median(owns);
        if (&backlog == kBacklogs) ownAtSmallest = own;
        ownAtLargest = own;
        std::printf("  %8d %10.1f %10.1f %10.1f %8.2f %14.1f   (goal: ratio <= 1.25)\n", n,
                    bench::median(pass.seconds) * 1000, bench::median(transport.seconds) * 1000,
                    bench::median(floors) * 1000, bench::median(ratios), own);
    }
    if (!only) {
        std::printf("  own cost per receipt at %d over at %d %.2f   (goal <= 1.2)\n",
                    kBacklogs[std::size(kBacklogs) - 1].receipts, kBacklogs[0].receipts,
                    ownAtLargest / ownAtSmallest);
    }
}

// --- 2. to 4. the ferryd process ---------------------------------------------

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

// The ferryd of this build in the build's sandbox, uploading to one origin
// of the service. A pass is seen end to end from outside: the post, and the
// deletion of the receipt file (inotify on the spool directory).
class Daemon {
  public:
    Daemon(const LoopbackService& service, Scheme scheme)
        : paths_(tallyra::InstallationPaths::installed()) {
        const std::string origin = service.origin(scheme);
        bench::writeFile(tallyra::constants::kConfigFile,
                         std::string("cipher_key = ") + kKey + "\ncipher_iv = " + kIv +
                             "\ncloud_api_origin = " + origin + "\ndevice_api_origin = " + origin +
                             "\ndashboard_origin = " + origin + "\nservice_site_url = " + origin +
                             "\nca_file = " + service.caFile() + "\n");
        writeAccountFile(paths_.accountFile);
        fs::remove_all(paths_.spoolDirectory);
        fs::create_directories(paths_.spoolDirectory);
        fs::remove_all(paths_.notifyDirectory);
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ < 0 ||
            ::inotify_add_watch(inotify_, paths_.spoolDirectory.c_str(), IN_DELETE) < 0) {
            fail("cannot watch the spool directory");
        }
        pid_ = bench::spawn({std::string(TALLYRA_BENCH_BINARY_DIR) + "/src/ferryd/ferryd/ferryd"});
        const std::string socket =
            tallyra::notifySocketPath(paths_.notifyDirectory, paths_.notificationName);
        waitUntil([&] { return fs::exists(socket) && waitingForSignals(pid_); }, "ferryd to start");
    }
    ~Daemon() {
        ::kill(pid_, SIGTERM);
        const int rc = bench::waitExit(pid_);
        ::close(inotify_);
        fs::remove_all(paths_.notifyDirectory);
        if (rc != 0) std::fprintf(stderr, "bench_ferryd_pass: ferryd exited with status %d\n", rc);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& spool() const { return paths_.spoolDirectory; }

    void post() {
        if (tallyra::notify_post(paths_.notifyDirectory, paths_.notificationName.c_str()) != 0) {
            fail("cannot post to ferryd");
        }
    }
    // Waits until `count` receipt files have been deleted since the last call.
    void waitForDeletions(int count) {
        char buffer[64 * 1024];
        while (count > 0) {
            pollfd fd{inotify_, POLLIN, 0};
            if (::poll(&fd, 1, 20000) != 1) fail("ferryd deleted no receipt within 20 s");
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_DELETE) --count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    // One pass over one receipt, from the post to the deletion.
    double onePass(const std::string& text) {
        bench::writeFile(spool() + "r.json", text);
        waitUntil([&] { return waitingForSignals(pid_); }, "ferryd to wait");
        const auto start = Clock::now();
        post();
        waitForDeletions(1);
        return bench::secondsSince(start);
    }

  private:
    tallyra::InstallationPaths paths_;
    int inotify_ = -1;
    pid_t pid_ = -1;
};

// Resident memory over 10,000 passes of one receipt, then the peak of one
// pass over many. Over HTTPS the C library's per-thread cache of small
// blocks fills during the first thousand or so passes (see bench/PROFILE.md),
// so there the growth after 2,000 passes is the one with a goal too.
void measureMemory(Daemon& daemon, Scheme scheme) {
    const std::string text = receiptText(0);
    long passes = 0;
    auto rssAfter = [&](long until) {
        for (; passes < until; ++passes) daemon.onePass(text);
        waitUntil([&] { return waitingForSignals(daemon.pid()); }, "ferryd to wait again");
        return statusKiB(daemon.pid(), "VmRSS:");
    };
    const long rss10 = rssAfter(10);
    const long rss2000 = rssAfter(2000);
    const auto start = Clock::now();
    const long rss10000 = rssAfter(10000);
    const double seconds = bench::secondsSince(start);
    std::printf(
        "resident memory of ferryd, %s (one receipt uploaded and deleted per pass, "
        "%.2f ms a pass):\n",
        nameOf(scheme), seconds * 1000 / 8000);
    std::printf("  after 10, 2000, 10000 passes %ld, %ld, %ld KiB\n", rss10, rss2000, rss10000);
    std::printf("  growth from 10 passes %ld KiB%s\n", rss10000 - rss10,
                scheme == Scheme::kHttp ? "  (goal <= 64)" : "");
    if (scheme == Scheme::kHttps) {
        std::printf("  growth from 2000 passes %ld KiB  (goal <= 64)\n", rss10000 - rss2000);
    }

    // The peak of one pass over many receipts: the high-water mark is reset
    // (clear_refs 5), then the pass runs.
    std::ofstream(("/proc/" + std::to_string(daemon.pid()) + "/clear_refs").c_str()) << "5";
    const long idle = statusKiB(daemon.pid(), "VmRSS:");
    for (int i = 0; i < kReceipts; ++i) {
        bench::writeFile(daemon.spool() + "r" + std::to_string(i) + ".json", receiptText(i));
    }
    daemon.post();
    daemon.waitForDeletions(kReceipts);
    waitUntil([&] { return waitingForSignals(daemon.pid()); }, "the pass to end");
    const long peak = statusKiB(daemon.pid(), "VmHWM:");
    std::printf(
        "  peak of a pass over %d receipts %ld KiB above the %ld KiB before it "
        "(goal <= 2048)\n",
        kReceipts, peak - idle, idle);

    // The same over a backlog of 100,000, more deletions than the kernel
    // queues inotify events for: the pass has ended when the spool is empty
    // and ferryd waits again.
    constexpr int kBacklog = 100000;
    fillSpool(daemon.spool(), kBacklog);
    std::ofstream(("/proc/" + std::to_string(daemon.pid()) + "/clear_refs").c_str()) << "5";
    const long idleBefore = statusKiB(daemon.pid(), "VmRSS:");
    daemon.post();
    const auto deadline = Clock::now() + 600s;
    while (!fs::is_empty(daemon.spool()) || !waitingForSignals(daemon.pid())) {
        if (Clock::now() > deadline) fail("a pass over 100000 receipts took over 10 minutes");
        std::this_thread::sleep_for(20ms);
    }
    const long backlogPeak = statusKiB(daemon.pid(), "VmHWM:");
    std::printf(
        "  peak of a pass over %d receipts %ld KiB above the %ld KiB before it "
        "(goal <= 8192)\n",
        kBacklog, backlogPeak - idleBefore, idleBefore);
}

// One receipt from the post to its deletion, against one curl process
// posting the same body on a fresh connection.
double measureOneReceipt(const LoopbackService& service, Daemon& daemon, Scheme scheme,
                         const char* goal) {
    const bench::TempDir dir("tly-bench-one");
    const std::string text = receiptText(0);
    {
        tallyra::Installation installation;
        installation.config.deviceApiOrigin = service.origin(scheme);
        const tallyra::ferryd::TallyraManager worker(installation);
        const tallyra::json::Value record = {{"retailer_key", std::string(32, 'k')},
                                             {"retailer_id", "R-1"},
                                             {"device_id", "D-1"},
                                             {"device_session", std::string(32, 's')}};
        const auto receipt = tallyra::json::parse(text);
        bench::writeFile(dir.file("body.json"),
                         worker.HTTPRequestWithReceipt(&receipt->begin().value(), &record)->body);
    }
    const std::vector<std::string> curl = {"curl",
                                           "-s",
                                           "--fail",
                                           "--cacert",
                                           service.caFile(),
                                           "-o",
                                           "/dev/null",
                                           "-H",
                                           "Content-Type: application/json",
                                           "--data-binary",
                                           "@" + dir.file("body.json"),
                                           service.uploadUrl(scheme)};
    std::vector<double> passes;
    std::vector<double> curls;
    for (int i = 0; i < 200; ++i) {
        passes.push_back(daemon.onePass(text));
        if (i % 4 == 0) {
            const auto start = Clock::now();
            bench::runOrFail(curl);
            curls.push_back(bench::secondsSince(start));
        }
    }
    const double ratio = bench::median(passes) / bench::median(curls);
    std::printf("one receipt from the notification to its deletion, %s (medians of %zu and %zu):\n",
                nameOf(scheme), passes.size(), curls.size());
    std::printf("  ferryd %6.2f ms, curl on a fresh connection %6.2f ms, ratio %.2f%s\n",
                bench::median(passes) * 1000, bench::median(curls) * 1000, ratio, goal);
    return ratio;
}

void measureWaiting(Daemon& daemon) {
    const long long ticksBefore = cpuTicks(daemon.pid());
    const long switchesBefore = contextSwitches(daemon.pid());
    std::this_thread::sleep_for(30s);
    const long long ticks = cpuTicks(daemon.pid()) - ticksBefore;
    const long switches = contextSwitches(daemon.pid()) - switchesBefore;
    std::printf("ferryd waiting for 30 s:\n");
    std::printf("  CPU time %.0f ms, %ld context switches (goal: none)\n",
                static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)),
                switches);
}

}  // namespace

int main(int argc, char** argv) {
    return bench::runBenchmark([&] {
        // "--pass", "--backlog" or "--process" runs those figures alone; all
        // run by default. "--passes-only http|https [RECEIPTS]" runs the passes alone,
        // for a profiler: seven over 2,000 receipts, or those of the backlog
        // of RECEIPTS (one of the backlog sizes) written out to the disk.
        const std::string only = argc > 1 ? argv[1] : "";
        const std::string scheme = argc > 2 ? argv[2] : "";
        const int size = argc > 3 ? std::atoi(argv[3]) : 0;
        const bool sized = std::any_of(std::begin(kBacklogs), std::end(kBacklogs),
                                       [&](const Backlog& b) { return b.receipts == size; });
        const bool profiling = only == "--passes-only" && (scheme == "http" || scheme == "https") &&
                               (argc <= 3 || sized) && argc <= 4;
        if (!only.empty() && only != "--pass" && only != "--backlog" && only != "--process" &&
            !profiling) {
            std::fprintf(stderr,
                         "usage: bench_ferryd_pass [--pass | --backlog | --process | "
                         "--passes-only http|https [2000|20000|100000]]\n");
            return 2;
        }
        const LoopbackService service;
        if (profiling) {
            const Scheme chosen = scheme == "http" ? Scheme::kHttp : Scheme::kHttps;
            if (sized) {
                compareBacklogs(service, chosen, true, size);
            } else {
                comparePass(service, chosen, false);
            }
            return 0;
        }
        if (only.empty() || only == "--pass") {
            comparePass(service, Scheme::kHttp);
            comparePass(service, Scheme::kHttps);
        }
        if (only.empty() || only == "--backlog") {
            for (const bool writtenOut : {false, true}) {
                compareBacklogs(service, Scheme::kHttp, writtenOut);
                compareBacklogs(service, Scheme::kHttps, writtenOut);
            }
        }
        if (only.empty() || only == "--process") {
            {
                Daemon daemon(service, Scheme::kHttp);
                measureOneReceipt(service, daemon, Scheme::kHttp, "");
                measureMemory(daemon, Scheme::kHttp);
            }
            Daemon daemon(service, Scheme::kHttps);
            measureOneReceipt(service, daemon, Scheme::kHttps, "  (goal <= 0.5)");
            measureMemory(daemon, Scheme::kHttps);
            measureWaiting(daemon);
        }
        return 0;
    });
}
