// The synchronous Http layer against real servers on loopback (the tests'
// LoopbackServer): cpp-httplib servers (plain and TLS) and raw sockets that
// stay silent, trickle or hang up, a recording proxy, plus network namespaces with and without a
// route to the internet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Http.h"
#include "LoopbackServer.h"
#include "ReadThenCloseServer.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::LoopbackServer;
using test::readHead;

// The client ports of the requests that reached `server`: one per connection.
std::set<int> clientPorts(const LoopbackServer& server) {
    // A client keeps its port for as long as a connection lasts, so requests that share a
    // connection fall together in the set and its size is the number of connections.
    std::set<int> ports;
    for (const auto& r : server.requests()) ports.insert(r.remotePort);
    return ports;
}

// A raw server that follows `script` on each connection, started.
std::unique_ptr<LoopbackServer> rawServer(LoopbackServer::Script script) {
    auto server = std::make_unique<LoopbackServer>(LoopbackServer::Raw{std::move(script)});
    // Started before it is returned, so the caller can ask for origin() at once. The caller owns
    // the server and has to keep it alive while requests are under way.
    server->start();
    return server;
}

// Sleeps, waking early when the server is being stopped.
bool pause(std::chrono::milliseconds time, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + time;
    // Sleeping in steps of 5 ms means a stop is noticed soon, even during a pause of seconds. The
    // result is false only when a stop cut the pause short; a pause of 0 ms returns true without
    // looking at the flag.
    while (Clock::now() < until) {
        if (stop) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The pause is counted from the piece before, not from the start of the answer, so pauses add up
// along the list.
struct Piece {
    std::chrono::milliseconds after;
    std::string bytes;
};

// Sends each piece after its pause; gives up when the client has gone.
LoopbackServer::Script trickle(std::vector<Piece> pieces) {
    // The pieces move into the closure, which then owns them for as long as the server keeps the
    // script. They are only read, so the script can serve more than one connection.
    return [pieces = std::move(pieces)](int fd, const std::atomic<bool>& stop) {
        // The request head is read first, so the pieces arrive as an answer to a request the
        // client has already sent.
        readHead(fd);
        for (const auto& p : pieces) {
            if (!pause(p.after, stop)) return;
            // With MSG_NOSIGNAL a client that has hung up makes send return -1. Without it the
            // write would raise SIGPIPE, which by default ends the whole test process.
            if (send(fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) return;
        }
    };
}

std::vector<Piece> split(const std::string& text, std::size_t size,
                         std::chrono::milliseconds every) {
    std::vector<Piece> pieces;
    // substr stops at the end of the text, so the last piece may be shorter: 10 bytes in pieces of
    // 8 give 8 and 2. An empty text gives no pieces, and size must be above 0 or the loop would
    // not advance.
    for (std::size_t i = 0; i < text.size(); i += size)
        pieces.push_back({every, text.substr(i, size)});
    return pieces;
}

// Builds the head alone. The caller decides how much of the announced length follows and when,
// which is how a body that stalls half-way is made.
std::string head(std::size_t contentLength) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) +
           "\r\nConnection: close\r\n\r\n";
}

HttpRequest request(const std::string& url, const std::string& method = "GET") {
    HttpRequest r;
    r.method = method;
    r.url = url;
    // A default limit for the tests, so that a server that says nothing ends the transfer with an
    // error; the timeout tests replace it with their own.
    r.idleTimeout = 5s;
    return r;
}

// --- What goes out and what comes back --------------------------------------

struct Seen {
    std::string method;
    httplib::Headers headers;
    std::string body;
};

// A result is an answer or a failure, never both and never neither: there is
// no empty one to make, and asking for the alternative it does not hold is
// caught at once.
static_assert(!std::is_default_constructible_v<HttpResult>);

TEST(HttpResultDeathTest, HoldsExactlyTheAnswerOrTheFailureItWasMadeFrom) {
    const HttpResponse answer{404, "not here", "http://127.0.0.1:1/x"};
    const Error failure{kURLErrorDomain, kURLErrorTimedOut, "timed out"};
    // In the "threadsafe" style the death test starts the test program afresh for its child
    // process instead of continuing from a plain fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The named factory and the converting constructor must give the same result, so both go
    // through the same checks.
    for (const HttpResult& r : {HttpResult::success(answer), HttpResult(answer)}) {
        ASSERT_TRUE(r.ok()) << "a 404 is an answer, not a transport failure";
        EXPECT_EQ(r.response().status, 404);
        EXPECT_EQ(r.response().body, "not here");
        EXPECT_EQ(r.response().url, answer.url);
        // The call runs in a child process that is expected to die, and its error output is
        // matched as a regular expression, hence the escaped parentheses.
        EXPECT_DEATH((void)r.error(), "error\\(\\) of a request that was answered");
    }
    for (const HttpResult& r : {HttpResult::failure(failure), HttpResult(failure)}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), failure);
        EXPECT_DEATH((void)r.response(), "response\\(\\) of a failed request");
    }
    // Moving out takes the value whole.
    HttpResult moved = HttpResult::success(answer);
    // response() is called on an rvalue here, which lets the body be moved out; moved is not read
    // again afterwards.
    const HttpResponse taken = std::move(moved).response();
    EXPECT_EQ(taken.body, "not here");
}

// Gives each test a server with an echo route for five methods, a route that answers with the
// status in its path and a route with a body of 1 MiB. The echo handler overwrites seen_ on a
// server thread, so a test takes mutex_ to read it after its request has been answered, and finds
// the last echoed request there.
class HttpExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_ = {req.method, req.headers, req.body};
            res.set_content("echo", "text/plain");
        };
        auto& s = loopback_.routes();
        s.Get("/echo", record);
        s.Post("/echo", record);
        s.Put("/echo", record);
        s.Patch("/echo", record);
        s.Delete("/echo", record);
        s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            // A 204 answer has no body by definition of HTTP, so none is set and the client is
            // expected to report an empty one.
            if (res.status != 204)
                res.set_content("body of " + std::string(req.matches[1]), "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            std::string big(1 << 20, '\0');
            // The pattern includes zero bytes and values above 127, so a body handled as a C
            // string or as text would not survive. The test that fetches it computes the same
            // expression again.
            for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
            res.set_content(big, "application/octet-stream");
        });
        origin_ = loopback_.start();
    }

    LoopbackServer loopback_;
    std::string origin_;
    std::mutex mutex_;
    Seen seen_;
};

TEST_F(HttpExchange, MethodHeadersAndBodyReachTheServerExactly) {
    const std::string json = R"({"Key":"k","Content":"\u00e9t\u00e9","FileName":"r.png"})";
    // The length is given explicitly because the literal holds zero bytes: built from the pointer
    // alone, the string would end after "a".
    const std::string binary("a\0b\xff\xfe\r\n\0z", 9);
    const std::string utf8 = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac";  // 9 bytes, 5 characters
    // In expected, an empty list of values means that the header must not have arrived at all; a
    // list with two values means that it must arrive twice, in that order.
    struct Case {
        const char* what;
        const char* method;
        std::string body;
        std::function<void(HttpRequest&)> headers;
        std::vector<std::pair<std::string, std::vector<std::string>>>
            expected;  // header values seen
    } cases[] = {
        {"GET without a body", "GET", "", {}, {{"Content-Length", {}}}},
        {"the upload's two headers, set as a whole",
         "POST",
         json,
         [&](HttpRequest& r) {
             // setHeaders, called next, replaces the whole list, so this header must not reach the
             // server.
             r.addHeader("X-Dropped", "1");
             r.setHeaders({{"Content-Type", "application/json"},
                           {"Content-Length", std::to_string(json.size())}});
         },
         {{"Content-Type", {"application/json"}},
          {"Content-Length", {std::to_string(json.size())}},
          {"X-Dropped", {}}}},
        {"binary body, length by the layer", "POST", binary, {}, {{"Content-Length", {"9"}}}},
        {"UTF-8 body counts bytes", "PUT", utf8, {}, {{"Content-Length", {"9"}}}},
        {"empty POST, no content type of its own",
         "POST",
         "",
         {},
         {{"Content-Length", {"0"}}, {"Content-Type", {}}}},
        {"PATCH", "PATCH", "p", {}, {{"Content-Length", {"1"}}}},
        {"DELETE", "DELETE", "", {}, {}},
        {"added twice, both sent",
         "GET",
         "",
         [](HttpRequest& r) {
             r.addHeader("User-Agent", "CorvelCloud");
             r.addHeader("X-Twice", "first");
             r.addHeader("X-Twice", "second");
         },
         {{"X-Twice", {"first", "second"}}, {"User-Agent", {"CorvelCloud"}}}},
        {"the same request again carries only its own headers",
         "GET",
         "",
         {},
         {{"X-Twice", {}}, {"User-Agent", {}}}},
        {"set replaces every earlier one, whatever its case",
         "POST",
         "x",
         [](HttpRequest& r) {
             r.addHeader("X-Set", "old");
             r.addHeader("x-set", "older");
             // Header names do not depend on case, so this one call has to replace both entries
             // added above and leave a single value, "new".
             r.setHeader("X-SET", "new");
             r.setHeader("content-type", "application/json");
         },
         {{"X-Set", {"new"}}, {"Content-Type", {"application/json"}}}},
    };
    // One client sends all the rows in turn, so a header that leaked from one request into the
    // next would show up in the row that repeats a plain GET.
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r = request(origin_ + "/echo", c.method);
        r.body = c.body;
        // Rows without headers hold an empty std::function, which tests as false and would throw
        // if called.
        if (c.headers) c.headers(r);
        const auto result = client.send(r);
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(result.response().status, 200);
        EXPECT_EQ(result.response().body, "echo");
        std::lock_guard lock(mutex_);
        EXPECT_EQ(seen_.method, c.method);
        EXPECT_EQ(seen_.body, c.body);
        for (const auto& [name, expected] : c.expected) {
            std::vector<std::string> got;
            // The server library keeps headers in a multimap that ignores case, so equal_range
            // finds each value sent under the name, however it was spelled.
            const auto range = seen_.headers.equal_range(name);
            for (auto it = range.first; it != range.second; ++it) got.push_back(it->second);
            EXPECT_EQ(got, expected) << name;
        }
    }
}

TEST_F(HttpExchange, StatusAndBodyComeBackAsTheServerSentThem) {
    HttpClient client;
    // The 302 is among the plain statuses because the requests here do not ask for redirects to be
    // followed.
    for (const int status : {200, 201, 204, 302, 400, 401, 403, 404, 500}) {
        SCOPED_TRACE(status);
        const std::string url = origin_ + "/status/" + std::to_string(status);
        const auto result = client.send(request(url));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.response().status, status);
        EXPECT_EQ(result.response().body, status == 204 ? "" : "body of " + std::to_string(status));
        EXPECT_EQ(result.response().url, url);
    }
    const auto big = client.send(request(origin_ + "/big"));
    ASSERT_TRUE(big.ok());
    ASSERT_EQ(big.response().body.size(), 1u << 20);
    // Samples the body instead of comparing all of it. The pattern repeats after 256 bytes, and
    // since 4099 is 16 * 256 + 3, neighbouring samples fall on different places in it.
    for (std::size_t i = 0; i < big.response().body.size(); i += 4099) {
        ASSERT_EQ(big.response().body[i], static_cast<char>(i * 7)) << i;
    }
}

TEST_F(HttpExchange, OneClientKeepsOneConnectionAcrossItsRequests) {
    HttpClient client;
    for (int i = 0; i < 4; ++i) {
        // Even rounds are a GET without a body, odd ones a POST, so the connection has to survive
        // changes of method, path, body and limits.
        HttpRequest r =
            request(origin_ + (i % 2 ? "/echo" : "/status/200"), i % 2 ? "POST" : "GET");
        // Gives 1000 bytes in round 1 and 3000 in round 3.
        r.body = i % 2 ? std::string(std::size_t{1000} * i, 'b') : "";
        r.idleTimeout =
            std::chrono::seconds(5 + i);  // limits change per request, the connection stays
        if (i == 3) r.totalTimeout = 10s;
        ASSERT_TRUE(client.send(r).ok()) << i;
    }
    EXPECT_EQ(clientPorts(loopback_).size(), 1u);
    // A second client is a second connection: the count above is real.
    HttpClient other;
    ASSERT_TRUE(other.send(request(origin_ + "/echo")).ok());
    EXPECT_EQ(clientPorts(loopback_).size(), 2u);
}

// A request other than a GET goes out at most once: when the service closes
// a reused connection after it read a request and before it answered, the
// service may have acted on it (a POST without a body too: its query may
// create something), so the client does not send it again on a new
// connection; the transfer ends as a lost connection. The client's next
// request goes out as usual.
TEST(HttpSendOnce, ARequestTheServiceReadIsNotSentAgain) {
    const struct {
        const char* method;
        std::string body;
    } cases[] = {{"POST", "second"}, {"POST", ""}, {"PUT", "second"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " \"" + c.body + "\"");
        // The first request is answered and leaves its connection open. The second goes out over
        // that connection, is read, and then finds it closed without an answer.
        test::ReadThenCloseServer server(1, R"({"result":"ok"})");
        HttpClient client;
        const auto send = [&](const char* method, const std::string& body) {
            HttpRequest r = request(server.origin() + "/upload", method);
            r.body = body;
            return client.send(r);
        };
        ASSERT_TRUE(send("POST", "first").ok());
        const HttpResult lost = send(c.method, c.body);
        ASSERT_FALSE(lost.ok()) << "answered: " << lost.response().body;
        EXPECT_EQ(lost.error().code, kURLErrorNetworkConnectionLost) << lost.error().description;
        // The server lists the bodies it read, so a silent second attempt would show here as
        // c.body appearing twice.
        EXPECT_EQ(server.bodies(), (std::vector<std::string>{"first", c.body}));
        // The lost connection must not leave the client unusable: this request needs a new one and
        // has to be answered.
        const HttpResult next = send("POST", "third");
        ASSERT_TRUE(next.ok()) << next.error().description;
        EXPECT_EQ(server.bodies(), (std::vector<std::string>{"first", c.body, "third"}));
    }
}

// start() returns while the server still holds the request; finish() then
// gets its answer, and the next request goes over the same connection.
TEST_F(HttpExchange, StartReturnsWithTheRequestSentAndFinishTakesTheAnswer) {
    std::mutex gateMutex;
    std::condition_variable gate;
    bool open = false;
    bool openedByTest = false;
    // Atomic because the test polls it without the gate's mutex; open and openedByTest are read
    // and written under that mutex.
    std::atomic<int> arrived{0};
    loopback_.routes().Post("/held", [&](const httplib::Request& req, httplib::Response& res) {
        ++arrived;
        std::unique_lock lock(gateMutex);
        // Opened by the test, which can open it only once start() has returned.
        openedByTest = gate.wait_for(lock, 10s, [&] { return open; });
        res.set_content("held " + req.body, "text/plain");
    });
    HttpClient client;
    // The second round shows that start() and finish() leave the client ready for another pair,
    // over the same connection.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        {
            std::lock_guard lock(gateMutex);
            // Closes the gate again before the request goes out, otherwise the second round would
            // find it open from the first.
            open = false;
            openedByTest = false;
        }
        HttpRequest r = request(origin_ + "/held", "POST");
        r.body = "body " + std::to_string(i);
        client.start(r);
        // Waits until the handler has the request while the gate is still closed, which shows that
        // start() sent it without finish() being called.
        ASSERT_TRUE(test::waitFor([&] { return arrived == i + 1; }, 5s))
            << "the request was not sent";
        {
            std::lock_guard lock(gateMutex);
            open = true;
        }
        gate.notify_all();
        const auto result = client.finish();
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(result.response().body, "held body " + std::to_string(i));
        std::lock_guard lock(gateMutex);
        EXPECT_TRUE(openedByTest) << "start() waited for the answer";
    }
    EXPECT_EQ(clientPorts(loopback_).size(), 1u);
}

TEST_F(HttpExchange, RedirectsAreFollowedOnlyWhenTheRequestSaysSo) {
    std::atomic<int> arrivals{0};
    auto& s = loopback_.routes();
    s.Get("/hop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/final", [&](const httplib::Request&, httplib::Response& res) {
        ++arrivals;
        res.set_content("arrived", "text/plain");
    });
    HttpClient client;
    HttpRequest r = request(origin_ + "/hop");
    const auto refused = client.send(r);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.response().status, 302);
    // The URL in the answer is that of the last request made: the original one here, and the
    // redirect's target once redirects are followed below.
    EXPECT_EQ(refused.response().url, origin_ + "/hop");
    EXPECT_EQ(arrivals, 0) << "a redirect that was not to be followed reached its target";

    r.followRedirects = true;
    const auto followed = client.send(r);
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(followed.response().status, 200);
    EXPECT_EQ(followed.response().body, "arrived");
    EXPECT_EQ(followed.response().url, origin_ + "/final");
    EXPECT_EQ(arrivals, 1);

    // The same client, told again not to follow, does not.
    r.followRedirects = false;
    ASSERT_TRUE(client.send(r).ok());
    EXPECT_EQ(arrivals, 1);

    // This route redirects to itself, so what ends the transfer is the client's own limit on the
    // number of redirects.
    HttpRequest loop = request(origin_ + "/loop");
    loop.followRedirects = true;
    const auto endless = client.send(loop);
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error().code, kURLErrorHTTPTooManyRedirects);

    // A 307 asks for the same request with its body at the new address: the
    // body goes there, once more, as the service asked (no resend of a
    // request that got no answer, see HttpSendOnce).
    s.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/echo");
    });
    HttpRequest moved = request(origin_ + "/moved", "POST");
    moved.body = "the body";
    moved.followRedirects = true;
    const auto resent = client.send(moved);
    ASSERT_TRUE(resent.ok()) << resent.error().description;
    EXPECT_EQ(resent.response().url, origin_ + "/echo");
    // The echo route recorded the request after the redirect, so seen_ shows whether method and
    // body were kept.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_.method, "POST");
    EXPECT_EQ(seen_.body, "the body");
}

// --- Answer size ------------------------------------------------------------

// An answer larger than the request's limit ends the transfer as soon as the
// body passes it, whether its length was announced or it streams without end.
TEST(HttpAnswerSize, AnAnswerPastTheLimitIsATransportFailure) {
    LoopbackServer loopback;
    auto& s = loopback.routes();
    // The number in the path becomes the size of the body, so a row sets the size of its answer
    // through its URL alone.
    s.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    std::atomic<bool> streamEnded{false};
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [chunk = std::string(std::size_t{64} * 1024, 'y')](std::size_t,
                                                               httplib::DataSink& sink) {
                // write returns false once the client is gone. Passing that on ends the stream,
                // after which the second callback runs and sets streamEnded.
                return sink.write(chunk.data(), chunk.size());
            },
            [&](bool) { streamEnded = true; });
    });
    const std::string origin = loopback.start();
    // Also the limit that applies when a request sets none, as the row with exactly this many
    // bytes and the error texts below rely on.
    constexpr std::size_t kMiB = 1 << 20;
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::size_t> limit;  // nullopt: the default
        std::optional<std::size_t> body;   // nullopt: refused as too large
    } cases[] = {
        {"2 MiB with its length announced", "/sized/" + std::to_string(2 * kMiB), std::nullopt,
         std::nullopt},
        {"an endless chunked stream", "/endless", std::nullopt, std::nullopt},
        {"exactly the default limit", "/sized/" + std::to_string(kMiB), std::nullopt, kMiB},
        {"a limit of the caller's own, reached", "/sized/1000", 1000, 1000},
        {"a limit of the caller's own, passed by a byte", "/sized/1001", 1000, std::nullopt},
        {"a larger limit of the caller's own", "/sized/" + std::to_string(2 * kMiB), 3 * kMiB,
         2 * kMiB},
    };
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r = request(origin + c.path);
        // Without a limit in the row the request's own default stays in place, which is what those
        // rows test.
        if (c.limit) r.maxBodyBytes = *c.limit;
        r.totalTimeout = 30s;  // a transfer that is not stopped ends as a timeout, not as a hang
        const auto result = client.send(r);
        // A body exactly as long as the limit is accepted: 1000 bytes pass a limit of 1000, while
        // 1001 bytes do not.
        if (c.body) {
            ASSERT_TRUE(result.ok()) << result.error().description;
            EXPECT_EQ(result.response().body.size(), *c.body);
            continue;
        }
        ASSERT_FALSE(result.ok()) << "held " << result.response().body.size() << " bytes";
        EXPECT_EQ(result.error().domain, "NSURLErrorDomain");
        EXPECT_EQ(result.error().code, kURLErrorDataLengthExceedsMaximum)
            << result.error().description;
        // The error text has to name the limit that was in force, for example "1000 bytes" for the
        // row of 1001 bytes, or "1048576 bytes" where the default applies.
        EXPECT_NE(
            result.error().description.find(std::to_string(c.limit.value_or(kMiB)) + " bytes"),
            std::string::npos)
            << result.error().description;
    }
    // The client hung up: the server's endless stream came to its end.
    EXPECT_TRUE(test::waitFor([&] { return streamEnded.load(); }, 10s));
    // And the same client goes on working.
    const auto after = client.send(request(origin + "/sized/3"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.response().body, "xxx");
}

// --- Time limits ------------------------------------------------------------

struct TimeoutCase {
    const char* name;
    // A function that makes the script, so the pieces are put together when the case runs and not
    // while the table is initialised.
    std::function<LoopbackServer::Script()> script;  // empty script: never accepts, never answers
    std::chrono::milliseconds idle;
    std::optional<std::chrono::milliseconds> total;
    const char* body;                   // nullptr: the transfer times out
    // Set at or somewhat below the time the server or the limit takes, for example 900 ms for an
    // idle limit of 1000 ms, so that small differences in timing do not fail the case.
    std::chrono::milliseconds atLeast;  // it cannot end before this
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name;
// otherwise it would print the bytes of the struct.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

std::vector<Piece> bytesEvery200ms() {
    // The head leaves at once and ten bytes follow 200 ms apart, about 2000 ms in all. That is
    // twice the idle limit of the case that must succeed, yet no single gap comes near it.
    std::vector<Piece> pieces{{0ms, head(10)}};
    for (char c : std::string("0123456789")) pieces.push_back({200ms, std::string(1, c)});
    return pieces;
}

// A head of many short lines, sent in pieces: each line arrives well within
// the idle time, the whole head does not.
std::vector<Piece> slowHead() {
    // The response is 104 bytes: 17 for the status line, 8 lines of 8, and 23 for the length line,
    // the blank line and the body. In pieces of 8 that makes 13, and 13 * 150 ms is 1950 ms, which
    // is why its case expects at least 1900 ms.
    std::string response = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 8; ++i) response += "X-A: " + std::to_string(i) + "\r\n";
    response += "Content-Length: 2\r\n\r\nok";
    return split(response, 8, 150ms);
}

const TimeoutCase kTimeoutCases[] = {
    {"SilentServer", [] { return LoopbackServer::Script(); }, 1000ms, {}, nullptr, 900ms},
    {"HeadThenSilence",
     [] {
         // The head promises five bytes that would come after 3000 ms, far past the idle limit of
         // 1000 ms. The transfer must end as a timeout although an answer had begun.
         return trickle({{0ms, head(5)}, {3000ms, "hello"}});
     },
     1000ms,
     {},
     nullptr,
     900ms},
    {"AByteEvery200ms",
     [] { return trickle(bytesEvery200ms()); },
     1000ms,
     {},
     "0123456789",
     2000ms},
    {"SlowHeadOfQuickLines", [] { return trickle(slowHead()); }, 1000ms, {}, "ok", 1900ms},
    // Less than a byte a second, yet never idle for the idle time.
    {"AByteEvery1200msWithIdle2s",
     [] {
         // Each gap of 1200 ms stays below the idle limit of 2000 ms, and the three together give
         // the 3600 ms expected as the minimum.
         return trickle({{0ms, head(3)}, {1200ms, "a"}, {1200ms, "b"}, {1200ms, "c"}});
     },
     2000ms,
     {},
     "abc",
     3600ms},
    {"TotalEndsATransferThatIsNeverIdle", [] { return trickle(bytesEvery200ms()); }, 1000ms, 700ms,
     nullptr, 650ms},
};

class HttpTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(HttpTimeouts, IdleMeansNoByteMovedAndTotalBoundsTheWhole) {
    const auto& c = GetParam();
    // The server starts before the clock does, so its start-up is not part of the measured time.
    const auto server = rawServer(c.script());
    HttpRequest r = request(server->origin() + "/");
    r.idleTimeout = c.idle;
    r.totalTimeout = c.total;
    HttpClient client;
    const auto begin = Clock::now();
    const auto result = client.send(r);
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, c.atLeast);
    // Well above the longest case, which needs about 3600 ms, so it catches a hang without
    // depending on the speed of the machine.
    EXPECT_LT(elapsed, 10s) << "the transfer hung";
    if (c.body) {
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(result.response().body, c.body);
    } else {
        ASSERT_FALSE(result.ok()) << "answered " << result.response().body;
        EXPECT_EQ(result.error().domain, "NSURLErrorDomain");
        EXPECT_EQ(result.error().code, kURLErrorTimedOut) << result.error().description;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpTimeouts, ::testing::ValuesIn(kTimeoutCases), test::CaseName{});

// --- Transport errors -------------------------------------------------------

TEST(HttpErrors, TransportFailuresUseTheUrlErrorNumbering) {
    // The script returns as soon as it has read the request, and the connection ends without a
    // single byte of answer.
    const auto hangsUp = rawServer([](int fd, const std::atomic<bool>&) { readHead(fd); });
    const auto garbage = rawServer([](int fd, const std::atomic<bool>&) {
        readHead(fd);
        const std::string junk = "SSH-2.0-nonsense\r\n\r\n";
        // The bytes do arrive, but they do not begin with an HTTP status line, so the failure is a
        // bad answer and not a lost connection.
        send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    });
    struct Case {
        const char* what;
        std::string url;
        // An unknown host allows two codes because the outcome depends on the machine that runs
        // the test: without a route to the internet, the missing connection is reported instead of
        // the missing name.
        std::vector<long> codes;  // any of these
    } cases[] = {
        {"connection refused",
         "http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()) + "/",
         {kURLErrorCannotConnectToHost}},
        {"unknown host",
         "http://nonexistent.invalid/",
         {kURLErrorCannotFindHost, kURLErrorNotConnectedToInternet}},
        {"server hangs up without an answer",
         hangsUp->origin() + "/",
         {kURLErrorNetworkConnectionLost}},
        {"not HTTP", garbage->origin() + "/", {kURLErrorBadServerResponse}},
        {"another scheme", "ftp://127.0.0.1/", {kURLErrorUnsupportedURL}},
        {"malformed", "http://[::1/", {kURLErrorBadURL}},
    };
    // The rows share one client, so each failure also has to leave it fit for the next request.
    HttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r = request(c.url);
        r.idleTimeout = 3s;
        const auto result = client.send(r);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().domain, "NSURLErrorDomain");
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), result.error().code), c.codes.end())
            << result.error().code << " " << result.error().description;
        EXPECT_FALSE(result.error().description.empty());
    }
}

// A network namespace of its own, set up as a row says: whether the machine
// has a route to the internet decides "not connected to the internet", not
// whether some interface is up.
struct NamespaceCase {
    const char* what;
    // Run in order through the shell; a command that fails ends the row with a "fail" report.
    std::vector<std::string> setup;  // commands run inside the namespace
    bool privateResolver;            // names resolve through a loopback resolver that refuses
    std::vector<std::pair<std::string, long>> expected;  // URL, error code
};

// A cable with nobody at the other end: a veth pair, both ends up, one with
// a link-local address.
const std::vector<std::string> kLinkLocalOnly{
    "ip link set lo up",    "ip link add veth0 type veth peer name veth1", "ip link set veth1 up",
    "ip link set veth0 up", "ip addr add 169.254.10.10/16 dev veth0",
};

// Takes the list by value and returns the longer copy, so the shared constant it is called with
// stays as it is.
std::vector<std::string> plus(std::vector<std::string> commands, const std::string& more) {
    commands.push_back(more);
    return commands;
}

// Runs the row's requests (login-style POSTs) in a child inside a network
// namespace of its own; the report has a line "URL DOMAIN CODE" per request,
// or starts with "skip " or "fail ".
std::string inNetworkNamespace(const NamespaceCase& c, const std::string& resolvConf) {
    // The pipe carries the report from the child to the parent, since a forked child has its own
    // copy of memory.
    int fds[2];
    if (pipe(fds) != 0) return "fail pipe";
    // unshare changes the network of the process that calls it, so it is done in a child and the
    // test process keeps its own.
    const pid_t pid = fork();
    if (pid < 0) return "fail fork";
    if (pid == 0) {
        close(fds[0]);
        auto run = [&]() -> std::string {
            // A mount namespace is added only when the row replaces the resolver's configuration.
            // Both kinds need privileges that the machine may not grant, so a refusal is reported
            // as "skip" and not as a failure.
            if (unshare(CLONE_NEWNET | (c.privateResolver ? CLONE_NEWNS : 0)) != 0) {
                return std::string("skip unshare: ") + std::strerror(errno);
            }
            // The order matters: the mounts are first made private, so that the bind mount over
            // /etc/resolv.conf stays within this namespace and does not spread to the rest of the
            // system.
            if (c.privateResolver &&
                (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
                return std::string("skip a resolver of its own: ") + std::strerror(errno);
            }
            for (const auto& command : c.setup) {
                const int status = std::system(command.c_str());
                // The shell exits with 127 when it cannot find a command, so a machine without the
                // ip tool skips the test while any other non-zero status is a failure.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "skip no ip tool";
                if (status != 0) return "fail " + command;
            }
            std::string report;
            HttpClient client;
            // The requests go out in the order of the expected list, which lets the parent compare
            // the report as one string. The code itself is not used here.
            for (const auto& [url, code] : c.expected) {
                HttpRequest r = request(url, "POST");
                r.setHeader("Content-Type", "application/json");
                r.body = R"({"UserName":"retailer@example.com","Password":"secret"})";
                r.idleTimeout = 3s;
                const auto result = client.send(r);
                report += url + " " +
                          (result.ok() ? std::string("answered")
                                       : result.error().domain + " " +
                                             std::to_string(result.error().code)) +
                          "\n";
            }
            return report;
        };
        const std::string report = run();
        [[maybe_unused]] const auto written = write(fds[1], report.data(), report.size());
        // _exit leaves at once, without static destructors, exit handlers or a flush of output
        // buffers copied from the parent. A normal return would carry on with the test run in the
        // child.
        _exit(0);
    }
    // The parent must give up its copy of the write end, or read would wait for ever: end of file
    // comes only when no writer is left.
    close(fds[1]);
    std::string report;
    char buffer[512];
    // read may return part of the report, so the loop collects until it gets 0 at end of file, or
    // an error.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Called after the pipe has been emptied, so a child still writing is not left blocked. The
    // exit status is not examined: a child that died early shows up as a report that does not
    // match.
    waitpid(pid, &status, 0);
    return report;
}

TEST(HttpErrors, NotConnectedToTheInternetMeansNoRouteToIt) {
    // An address from a range reserved for documentation, written as numbers so that no name
    // lookup is involved. The other two URLs need a lookup, and names under .invalid are reserved
    // so as not to exist.
    const std::string address = "https://192.0.2.1/v1/login";
    const std::string name = "https://cloud.example.com/v1/login";
    const std::string unknownName = "https://nonexistent.invalid/v1/login";
    // The first two rows show that an interface being up makes no difference without a route. The
    // last has a default route for IPv6 alone, so the missing name is reported as such while the
    // IPv4 address still counts as not connected.
    const NamespaceCase cases[] = {
        {"no network at all",
         {},
         false,
         {{address, kURLErrorNotConnectedToInternet}, {name, kURLErrorNotConnectedToInternet}}},
        {"an interface up with a link-local address only",
         kLinkLocalOnly,
         false,
         {{address, kURLErrorNotConnectedToInternet}, {name, kURLErrorNotConnectedToInternet}}},
        {"a default route: a name that is not found",
         plus(kLinkLocalOnly, "ip route add default dev veth0"),
         true,
         {{unknownName, kURLErrorCannotFindHost}}},
        {"an IPv6 default route only",
         plus(kLinkLocalOnly, "ip -6 route add default dev veth0"),
         true,
         {{unknownName, kURLErrorCannotFindHost}, {address, kURLErrorNotConnectedToInternet}}},
    };
    test::TempDir dir;
    const std::string resolvConf = dir.file("resolv.conf");
    // The loopback address of the new namespace has no resolver behind it, and one attempt with a
    // timeout of one second keeps the failing lookup short.
    test::writeFile(resolvConf, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string report = inNetworkNamespace(c, resolvConf);
        // rfind with position 0 matches only at the start of the report, and substr(5) removes the
        // five characters of "skip ". The return leaves the whole test, so the remaining rows are
        // not run either.
        if (report.rfind("skip ", 0) == 0) return test::skipOrFail(report.substr(5));
        std::string expected;
        for (const auto& [url, code] : c.expected)
            expected += url + " NSURLErrorDomain " + std::to_string(code) + "\n";
        EXPECT_EQ(report, expected);
    }
}

// --- TLS --------------------------------------------------------------------

// Self-signed certificates made once for the suite with the openssl tool;
// each serves as its own CA.
class HttpTls : public ::testing::Test {
  protected:
    // HttpProxy derives from this class, so this pair of functions runs once for each of the two
    // suites and uses the same static members. The teardown resets the pointer so that the next
    // suite starts with a directory of its own.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        // If the first certificate cannot be made the second is not tried, and made_ is false for
        // the whole suite.
        made_ = makeCertificate("local", "IP:127.0.0.1,DNS:localhost") &&
                makeCertificate("elsewhere", "DNS:elsewhere.invalid");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with
        // certificate files that were not made.
        ASSERT_TRUE(made_) << "the openssl tool could not make the test certificates";
    }

    static bool makeCertificate(const std::string& name, const std::string& altNames) {
        return test::makeSelfSignedCertificate(cert(name), key(name), name, altNames);
    }
    static std::string cert(const std::string& name) { return dir_->file(name + ".pem"); }
    static std::string key(const std::string& name) { return dir_->file(name + ".key"); }
    static LoopbackServer::Tls tlsServer(const std::string& name) {
        return {cert(name), key(name)};
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(HttpTls, PeerAndHostAreAlwaysVerifiedAndTheCaFileAddsTrust) {
    struct Case {
        const char* what;
        const char* served;                 // certificate the server presents
        // When set, this is the file the client trusts in addition. The row for "elsewhere" trusts
        // the very certificate that is served, so only the host name is left to fail: it does not
        // cover 127.0.0.1.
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
        LoopbackServer loopback(tlsServer(c.served));
        loopback.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "text/plain");
        });
        const std::string origin = loopback.start();
        // The CA file belongs to the client's options, so each row needs a client of its own. The
        // second option, the proxy, is not set.
        HttpClient client(HttpOptions{c.caFile, std::nullopt});
        const auto result = client.send(request(origin + "/"));
        if (c.succeeds) {
            ASSERT_TRUE(result.ok()) << result.error().description;
            EXPECT_EQ(result.response().body, "secure");
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().domain, "NSURLErrorDomain");
            // The four failing rows share one code, including the CA file that does not exist: it
            // must fail the request and not be passed over.
            EXPECT_EQ(result.error().code, kURLErrorSecureConnectionFailed)
                << result.error().description;
        }
    }
}

TEST_F(HttpTls, AFollowedRedirectNeverLeavesHttps) {
    std::atomic<int> plainArrivals{0};
    LoopbackServer plain;
    plain.routes().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
        ++plainArrivals;
        res.set_content("plain", "text/plain");
    });
    const std::string plainOrigin = plain.start();
    LoopbackServer secure(tlsServer("local"));
    secure.routes().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        // Points at a route that really exists on the plain server, so a client that followed the
        // redirect would be counted there.
        res.set_redirect(plainOrigin + "/target?key=secret");
    });
    secure.routes().Get("/to-https", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/final");
    });
    secure.routes().Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("still secure", "text/plain");
    });
    const std::string origin = secure.start();
    // "https" has five characters, so substr(5) keeps everything from "://" on. URL schemes do not
    // depend on case, and the rule has to hold for the upper-case spelling as well.
    const std::string upper = "HTTPS" + origin.substr(5);

    HttpClient client(HttpOptions{cert("local"), std::nullopt});
    for (const std::string& url : {origin + "/to-http", upper + "/to-http"}) {
        SCOPED_TRACE(url);
        HttpRequest r = request(url);
        r.followRedirects = true;
        const auto result = client.send(r);
        ASSERT_FALSE(result.ok()) << result.response().body;
        // Only the domain is checked, not the code: what matters is that the transfer fails and
        // that the plain server saw nothing.
        EXPECT_EQ(result.error().domain, "NSURLErrorDomain");
    }
    EXPECT_EQ(plainArrivals, 0) << "a redirect took the request from https to http";

    // The counterpart on the same client: a redirect that stays on https is followed, so the
    // failures above do not come from redirects in general.
    HttpRequest r = request(origin + "/to-https");
    r.followRedirects = true;
    const auto result = client.send(r);
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result.response().body, "still secure");
}

// --- Proxies ----------------------------------------------------------------

// Sets (or, with nullopt, unsets) environment variables and puts back what
// was there before on destruction.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied into a string before the variable is changed, because the
            // pointer from getenv may no longer be valid after setenv. A nullopt records that the
            // variable did not exist, which is different from an empty one.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ~ScopedEnvironment() {
        // The values go back in the order they were saved. Names must therefore be distinct: one
        // listed twice would end with the first value set here instead of its original one.
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    // A copy would put the saved values back a second time, at a moment when the variables may
    // have been changed again.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A forward proxy on loopback that notes the head of every request reaching
// it (a CONNECT as well) and answers each as a proxy would, with its own body.
class RecordingProxy {
  public:
    RecordingProxy()
        : server_(LoopbackServer::Raw{[this](int fd, const std::atomic<bool>&) {
              const std::string head = readHead(fd);
              {
                  // The lock covers the record alone and is released before the answer is sent, so
                  // a slow client cannot hold up heads(). The head is noted before the answer, so
                  // it is in the list by the time a client has its result.
                  std::lock_guard lock(mutex_);
                  heads_.push_back(head);
              }
              const std::string answer =
                  "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
              send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          }}) {
        server_.start();
    }
    std::string origin() const { return server_.origin(); }
    std::vector<std::string> heads() {
        // Returns a copy made under the lock, so the caller can read it while the server's thread
        // goes on adding.
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> heads_;
    LoopbackServer server_;  // last: its thread stops before the record goes
};

// Uses the certificates and helpers of HttpTls, since one of the rows needs an https target.
class HttpProxy : public HttpTls {};

TEST_F(HttpProxy, TheEnvironmentsProxyVariablesAreNeverReadOnlyTheOptionsProxyIsUsed) {
    RecordingProxy proxy;
    std::atomic<int> direct{0};
    // Makes a handler that counts its calls in direct and answers with body. The pointer is kept
    // as it is, so the text must live as long as the server; the calls here pass string literals.
    auto answer = [&](const char* body) {
        return [&direct, body](const httplib::Request&, httplib::Response& res) {
            ++direct;
            res.set_content(body, "text/plain");
        };
    };
    LoopbackServer plain;
    plain.routes().Get("/target", answer("direct"));
    const std::string plainOrigin = plain.start();
    LoopbackServer secure(tlsServer("local"));
    secure.routes().Get("/target", answer("secure"));
    const std::string secureOrigin = secure.start();

    // The two exemption variables are removed, because an inherited value that covers loopback
    // would keep a client from the proxy even if it did read the environment, and the test would
    // then prove nothing.
    std::vector<std::pair<std::string, std::optional<std::string>>> variables{
        {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        variables.emplace_back(name, proxy.origin());
    }
    // In force before the first client is made and until the test ends, so each transfer below
    // runs with the variables set.
    const ScopedEnvironment environment(variables);

    struct Case {
        const char* what;
        std::string url;
        std::optional<std::string> proxy;  // HttpOptions::proxy
        const char* body;
        // Both counts are running totals over the rows. In the third row the direct count stays at
        // 2 because the request went to the proxy, whose own count rises to 1.
        int directArrivals;   // requests that reached the target itself, so far
        std::size_t proxied;  // requests that reached the proxy, so far
    } cases[] = {
        {"http, proxy variables set", plainOrigin + "/target", std::nullopt, "direct", 1, 0},
        {"https, proxy variables set", secureOrigin + "/target", std::nullopt, "secure", 2, 0},
        {"http, the options' proxy", plainOrigin + "/target", proxy.origin(), "via proxy", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The proxy comes from the options or is absent; the certificate is passed in every row,
        // although only the https row needs it.
        HttpClient client(HttpOptions{cert("local"), c.proxy});
        const auto result = client.send(request(c.url));
        ASSERT_TRUE(result.ok()) << result.error().description;
        EXPECT_EQ(result.response().body, c.body);
        EXPECT_EQ(direct, c.directArrivals);
        EXPECT_EQ(proxy.heads().size(), c.proxied);
    }
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    // A request sent to a proxy names the whole URL in its first line, whereas one sent straight
    // to the server carries the path alone. This shows that the client knew it was talking to a
    // proxy.
    EXPECT_EQ(heads[0].rfind("GET " + plainOrigin + "/target HTTP/1.1\r\n", 0), 0u) << heads[0];
}

}  // namespace
}  // namespace tallyra
