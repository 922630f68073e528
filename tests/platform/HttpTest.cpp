// The synchronous Http layer against real servers on loopback: cpp-httplib
// servers (plain and TLS) and raw sockets that stay silent, trickle or hang
// up, plus a network namespace that has no network at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Http.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cpp-httplib server (plain or TLS) on 127.0.0.1 that notes the client port
// of every request, so tests can count connections.
class Loopback {
public:
    explicit Loopback(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->set_keep_alive_max_count(1000);
        server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            ports_.insert(req.remote_port);
            ++requests_;
        });
    }
    ~Loopback() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::Server& server() { return *server_; }

    // Starts serving; the origin, e.g. "http://127.0.0.1:4711".
    std::string start(const char* scheme = "http") {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        EXPECT_TRUE(test::waitFor([this] { return server_->is_running(); }, 5s));
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }
    // Client ports seen, once `requests` requests have been logged (the log
    // entry is written after the answer has gone out).
    std::set<int> portsAfter(int requests) {
        test::waitFor([&] {
            std::lock_guard lock(mutex_);
            return requests_ >= requests;
        }, 5s);
        std::lock_guard lock(mutex_);
        return ports_;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::set<int> ports_;
    int requests_ = 0;
};

// A TCP listener on 127.0.0.1 whose connections follow a script. Without a
// script nobody ever accepts: the kernel completes the handshake and the
// request sits unread.
class RawServer {
public:
    using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

    explicit RawServer(Script script = {}) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
        }
        port_ = ntohs(addr.sin_port);
        if (script) thread_ = std::thread([this, script] { serve(script); });
    }
    ~RawServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve(const Script& script) {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            script(client, stop_);
            close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads a request's head (up to the blank line).
void readHead(int fd) {
    std::string head;
    const auto deadline = Clock::now() + 5s;
    while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[1024];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
}

// Sleeps, waking early when the server is being stopped.
bool pause(std::chrono::milliseconds time, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + time;
    while (Clock::now() < until) {
        if (stop) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Piece {
    std::chrono::milliseconds after;
    std::string bytes;
};

// Sends each piece after its pause; gives up when the client has gone.
RawServer::Script trickle(std::vector<Piece> pieces) {
    return [pieces](int fd, const std::atomic<bool>& stop) {
        readHead(fd);
        for (const auto& p : pieces) {
            if (!pause(p.after, stop)) return;
            if (send(fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) return;
        }
    };
}

std::vector<Piece> split(const std::string& text, std::size_t size, std::chrono::milliseconds every) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < text.size(); i += size) pieces.push_back({every, text.substr(i, size)});
    return pieces;
}

std::string head(std::size_t contentLength) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\nConnection: close\r\n\r\n";
}

HttpRequest request(const std::string& url, const std::string& method = "GET") {
    HttpRequest r;
    r.method = method;
    r.url = url;
    r.idleTimeout = 5s;
    return r;
}


// --- What goes out and what comes back --------------------------------------

struct Seen {
    std::string method;
    httplib::Headers headers;
    std::string body;
};

class HttpExchange : public ::testing::Test {
protected:
    void SetUp() override {
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_ = {req.method, req.headers, req.body};
            res.set_content("echo", "text/plain");
        };
        auto& s = loopback_.server();
        s.Get("/echo", record);
        s.Post("/echo", record);
        s.Put("/echo", record);
        s.Patch("/echo", record);
        s.Delete("/echo", record);
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            if (res.status != 204) res.set_content("body of " + std::string(req.matches[1]), "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            std::string big(1 << 20, '\0');
            for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
            res.set_content(big, "application/octet-stream");
        });
        origin_ = loopback_.start();
    }

    Loopback loopback_;
    std::string origin_;
    std::mutex mutex_;
    Seen seen_;
};

TEST_F(HttpExchange, MethodHeadersAndBodyReachTheServerExactly) {
    const std::string json = R"({"Key":"k","Content":"\u00e9t\u00e9","FileName":"r.png"})";
    const std::string binary("a\0b\xff\xfe\r\n\0z", 9);
    const std::string utf8 = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac";  // 9 bytes, 5 characters
    struct Case {
        const char* what;
        const char* method;
        std::string body;
        std::function<void(HttpRequest&)> headers;
        std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // header values seen
    } cases[] = {
        {"GET without a body", "GET", "", {}, {{"Content-Length", {}}}},
        {"the upload's two headers, set as a whole", "POST", json,
         [&](HttpRequest& r) {
             r.addHeader("X-Dropped", "1");
             r.setHeaders({{"Content-Type", "application/json"}, {"Content-Length", std::to_string(json.size())}});
         },
         {{"Content-Type", {"application/json"}}, {"Content-Length", {std::to_string(json.size())}}, {"X-Dropped", {}}}},
        {"binary body, length by the layer", "POST", binary, {}, {{"Content-Length", {"9"}}}},
        {"UTF-8 body counts bytes", "PUT", utf8, {}, {{"Content-Length", {"9"}}}},
        {"empty POST, no content type of its own", "POST", "", {},
         {{"Content-Length", {"0"}}, {"Content-Type", {}}}},
        {"PATCH", "PATCH", "p", {}, {{"Content-Length", {"1"}}}},
        {"DELETE", "DELETE", "", {}, {}},
        {"added twice, both sent", "GET", "",
         [](HttpRequest& r) {
             r.addHeader("User-Agent", "CorvelCloud");
             r.addHeader("X-Twice", "first");
             r.addHeader("X-Twice", "second");
         },
         {{"X-Twice", {"first", "second"}}, {"User-Agent", {"CorvelCloud"}}}},
        {"set replaces every earlier one, whatever its case", "POST", "x",
         [](HttpRequest& r) {
             r.addHeader("X-Set", "old");
             r.addHeader("x-set", "older");
             r.setHeader("X-SET", "new");
             r.setHeader("content-type", "application/json");
         },
         {{"X-Set", {"new"}}, {"Content-Type", {"application/json"}}}},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r = request(origin_ + "/echo", c.method);
        r.body = c.body;
        if (c.headers) c.headers(r);
        const auto result = client.send(r);
        ASSERT_TRUE(result.response) << result.error->description;
        EXPECT_EQ(result.response->status, 200);
        EXPECT_EQ(result.response->body, "echo");
        std::lock_guard lock(mutex_);
        EXPECT_EQ(seen_.method, c.method);
        EXPECT_EQ(seen_.body, c.body);
        for (const auto& [name, expected] : c.expected) {
            std::vector<std::string> got;
            const auto range = seen_.headers.equal_range(name);
            for (auto it = range.first; it != range.second; ++it) got.push_back(it->second);
            EXPECT_EQ(got, expected) << name;
        }
    }
}

TEST_F(HttpExchange, StatusAndBodyComeBackAsTheServerSentThem) {
    HttpClient client;
    for (const int status : {200, 201, 204, 302, 400, 401, 403, 404, 500}) {
        SCOPED_TRACE(status);
        const std::string url = origin_ + "/status/" + std::to_string(status);
        const auto result = client.send(request(url));
        ASSERT_TRUE(result.response);
        EXPECT_FALSE(result.error);
        EXPECT_EQ(result.response->status, status);
        EXPECT_EQ(result.response->body, status == 204 ? "" : "body of " + std::to_string(status));
        EXPECT_EQ(result.response->url, url);
    }
    const auto big = client.send(request(origin_ + "/big"));
    ASSERT_TRUE(big.response);
    ASSERT_EQ(big.response->body.size(), 1u << 20);
    for (std::size_t i = 0; i < big.response->body.size(); i += 4099) {
        ASSERT_EQ(big.response->body[i], static_cast<char>(i * 7)) << i;
    }
}

TEST_F(HttpExchange, OneClientKeepsOneConnectionAcrossItsRequests) {
    HttpClient client;
    for (int i = 0; i < 4; ++i) {
        HttpRequest r = request(origin_ + (i % 2 ? "/echo" : "/status/200"), i % 2 ? "POST" : "GET");
        r.body = i % 2 ? std::string(1000 * i, 'b') : "";
        r.idleTimeout = std::chrono::seconds(5 + i);  // limits change per request, the connection stays
        if (i == 3) r.totalTimeout = 10s;
        ASSERT_TRUE(client.send(r).response) << i;
    }
    EXPECT_EQ(loopback_.portsAfter(4).size(), 1u);
    // A second client is a second connection: the count above is real.
    HttpClient other;
    ASSERT_TRUE(other.send(request(origin_ + "/echo")).response);
    EXPECT_EQ(loopback_.portsAfter(5).size(), 2u);
}

TEST_F(HttpExchange, RedirectsAreFollowedOnlyWhenTheRequestSaysSo) {
    std::atomic<int> arrivals{0};
    auto& s = loopback_.server();
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/final", [&](const httplib::Request&, httplib::Response& res) {
        ++arrivals;
        res.set_content("arrived", "text/plain");
    });
    HttpClient client;
    HttpRequest r = request(origin_ + "/hop");
    const auto refused = client.send(r);
    ASSERT_TRUE(refused.response);
    EXPECT_EQ(refused.response->status, 302);
    EXPECT_EQ(refused.response->url, origin_ + "/hop");
    EXPECT_EQ(arrivals, 0) << "a redirect that was not to be followed reached its target";

    r.followRedirects = true;
    const auto followed = client.send(r);
    ASSERT_TRUE(followed.response);
    EXPECT_EQ(followed.response->status, 200);
    EXPECT_EQ(followed.response->body, "arrived");
    EXPECT_EQ(followed.response->url, origin_ + "/final");
    EXPECT_EQ(arrivals, 1);

    // The same client, told again not to follow, does not.
    r.followRedirects = false;
    ASSERT_TRUE(client.send(r).response);
    EXPECT_EQ(arrivals, 1);

    HttpRequest loop = request(origin_ + "/loop");
    loop.followRedirects = true;
    const auto endless = client.send(loop);
    ASSERT_TRUE(endless.error);
    EXPECT_EQ(endless.error->code, kURLErrorHTTPTooManyRedirects);
}

// --- Time limits ------------------------------------------------------------

struct TimeoutCase {
    const char* name;
    std::function<RawServer::Script()> script;  // empty script: never accepts, never answers
    std::chrono::milliseconds idle;
    std::optional<std::chrono::milliseconds> total;
    const char* body;                   // nullptr: the transfer times out
    std::chrono::milliseconds atLeast;  // it cannot end before this
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

std::vector<Piece> bytesEvery200ms() {
    std::vector<Piece> pieces{{0ms, head(10)}};
    for (char c : std::string("0123456789")) pieces.push_back({200ms, std::string(1, c)});
    return pieces;
}

// A head of many short lines, sent in pieces: each line arrives well within
// the idle time, the whole head does not.
std::vector<Piece> slowHead() {
    std::string response = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 8; ++i) response += "X-A: " + std::to_string(i) + "\r\n";
    response += "Content-Length: 2\r\n\r\nok";
    return split(response, 8, 150ms);
}

const TimeoutCase kTimeoutCases[] = {
    {"SilentServer", [] { return RawServer::Script(); }, 1000ms, {}, nullptr, 900ms},
    {"HeadThenSilence", [] { return trickle({{0ms, head(5)}, {3000ms, "hello"}}); }, 1000ms, {}, nullptr, 900ms},
    {"AByteEvery200ms", [] { return trickle(bytesEvery200ms()); }, 1000ms, {}, "0123456789", 2000ms},
    {"SlowHeadOfQuickLines", [] { return trickle(slowHead()); }, 1000ms, {}, "ok", 1900ms},
    // Less than a byte a second, yet never idle for the idle time.
    {"AByteEvery1200msWithIdle2s",
     [] { return trickle({{0ms, head(3)}, {1200ms, "a"}, {1200ms, "b"}, {1200ms, "c"}}); }, 2000ms, {}, "abc",
     3600ms},
    {"TotalEndsATransferThatIsNeverIdle", [] { return trickle(bytesEvery200ms()); }, 1000ms, 700ms, nullptr, 650ms},
};

class HttpTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HttpTimeouts, IdleMeansNoByteMovedAndTotalBoundsTheWhole) {
    const auto& c = GetParam();
    RawServer server(c.script());
    HttpRequest r = request(server.origin() + "/");
    r.idleTimeout = c.idle;
    r.totalTimeout = c.total;
    HttpClient client;
    const auto begin = Clock::now();
    const auto result = client.send(r);
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, 10s) << "the transfer hung";
    if (c.body) {
        ASSERT_TRUE(result.response) << result.error->description;
        EXPECT_EQ(result.response->body, c.body);
    } else {
        ASSERT_TRUE(result.error) << "answered " << result.response->body;
        EXPECT_EQ(result.error->domain, "NSURLErrorDomain");
        EXPECT_EQ(result.error->code, kURLErrorTimedOut) << result.error->description;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpTimeouts, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Transport errors -------------------------------------------------------

TEST(HttpErrors, TransportFailuresUseTheUrlErrorNumbering) {
    RawServer hangsUp([](int fd, const std::atomic<bool>&) { readHead(fd); });
    RawServer garbage([](int fd, const std::atomic<bool>&) {
        readHead(fd);
        const std::string junk = "SSH-2.0-nonsense\r\n\r\n";
        send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    });
    struct Case {
        const char* what;
        std::string url;
        std::vector<long> codes;  // any of these
    } cases[] = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/", {kURLErrorCannotConnectToHost}},
        {"unknown host", "http://nonexistent.invalid/", {kURLErrorCannotFindHost, kURLErrorNotConnectedToInternet}},
        {"server hangs up without an answer", hangsUp.origin() + "/", {kURLErrorNetworkConnectionLost}},
        {"not HTTP", garbage.origin() + "/", {kURLErrorBadServerResponse}},
        {"another scheme", "ftp://127.0.0.1/", {kURLErrorUnsupportedURL}},
        {"malformed", "http://[::1/", {kURLErrorBadURL}},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r = request(c.url);
        r.idleTimeout = 3s;
        const auto result = client.send(r);
        EXPECT_FALSE(result.response);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->domain, "NSURLErrorDomain");
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), result.error->code), c.codes.end())
            << result.error->code << " " << result.error->description;
        EXPECT_FALSE(result.error->description.empty());
    }
}

// Inside a network namespace of its own the process has no network at all:
// that is "not connected to the internet", for an address and for a name.
TEST(HttpErrors, NoNetworkAtAllIsNotConnectedToTheInternet) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        if (unshare(CLONE_NEWNET) != 0) {
            report = std::string("skip unshare(CLONE_NEWNET): ") + std::strerror(errno);
        } else {
            HttpClient client;
            for (const char* url : {"http://192.0.2.1/", "https://example.com/"}) {
                HttpRequest r = request(url);
                r.idleTimeout = 3s;
                const auto result = client.send(r);
                report += std::string(url) + " " +
                          (result.error ? result.error->domain + " " + std::to_string(result.error->code)
                                        : std::string("answered")) +
                          "\n";
            }
        }
        [[maybe_unused]] const auto written = write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (report.rfind("skip ", 0) == 0) GTEST_SKIP() << report.substr(5);
    EXPECT_EQ(report,
              "http://192.0.2.1/ NSURLErrorDomain -1009\n"
              "https://example.com/ NSURLErrorDomain -1009\n");
}

// --- TLS --------------------------------------------------------------------

// Self-signed certificates made once for the suite with the openssl tool;
// each serves as its own CA.
class HttpTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        made_ = makeCertificate("local", "IP:127.0.0.1,DNS:localhost") &&
                makeCertificate("elsewhere", "DNS:elsewhere.invalid");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(made_) << "the openssl tool could not make the test certificates"; }

    static bool makeCertificate(const std::string& name, const std::string& altNames) {
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                                    " -days 2 -subj /CN=" + name + " -addext subjectAltName=" + altNames +
                                    " -keyout " + key(name) + " -out " + cert(name) + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    static std::string cert(const std::string& name) { return dir_->file(name + ".pem"); }
    static std::string key(const std::string& name) { return dir_->file(name + ".key"); }
    static std::unique_ptr<httplib::Server> tlsServer(const std::string& name) {
        return std::make_unique<httplib::SSLServer>(cert(name).c_str(), key(name).c_str());
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(HttpTls, PeerAndHostAreAlwaysVerifiedAndTheCaFileAddsTrust) {
    struct Case {
        const char* what;
        const char* served;                 // certificate the server presents
        std::optional<std::string> caFile;  // the client's extra CA
        bool succeeds;
    } cases[] = {
        {"untrusted certificate", "local", std::nullopt, false},
        {"trusted through the CA file", "local", cert("local"), true},
        {"trusted, but for another host", "elsewhere", cert("elsewhere"), false},
        {"a CA file of another CA", "local", cert("elsewhere"), false},
        {"a CA file that does not exist", "local", dir_->file("missing.pem"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loopback loopback(tlsServer(c.served));
        loopback.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "text/plain");
        });
        const std::string origin = loopback.start("https");
        HttpClient client(HttpOptions{c.caFile, std::nullopt});
        const auto result = client.send(request(origin + "/"));
        if (c.succeeds) {
            ASSERT_TRUE(result.response) << result.error->description;
            EXPECT_EQ(result.response->body, "secure");
        } else {
            EXPECT_FALSE(result.response);
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->domain, "NSURLErrorDomain");
            EXPECT_EQ(result.error->code, kURLErrorSecureConnectionFailed) << result.error->description;
        }
    }
}

TEST_F(HttpTls, AFollowedRedirectNeverLeavesHttps) {
    std::atomic<int> plainArrivals{0};
    Loopback plain;
    plain.server().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
        ++plainArrivals;
        res.set_content("plain", "text/plain");
    });
    const std::string plainOrigin = plain.start();
    Loopback secure(tlsServer("local"));
    secure.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plainOrigin + "/target?key=secret");
    });
    secure.server().Get("/to-https", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/final");
    });
    secure.server().Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("still secure", "text/plain");
    });
    const std::string origin = secure.start("https");
    const std::string upper = "HTTPS" + origin.substr(5);

    HttpClient client(HttpOptions{cert("local"), std::nullopt});
    for (const std::string& url : {origin + "/to-http", upper + "/to-http"}) {
        SCOPED_TRACE(url);
        HttpRequest r = request(url);
        r.followRedirects = true;
        const auto result = client.send(r);
        EXPECT_FALSE(result.response) << result.response->body;
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->domain, "NSURLErrorDomain");
    }
    EXPECT_EQ(plainArrivals, 0) << "a redirect took the request from https to http";

    HttpRequest r = request(origin + "/to-https");
    r.followRedirects = true;
    const auto result = client.send(r);
    ASSERT_TRUE(result.response) << result.error->description;
    EXPECT_EQ(result.response->body, "still secure");
}

}  // namespace
}  // namespace tallyra
