// Asynchronous URL loading against real loopback servers: where the handler
// runs, that each background request has a thread of its own, redirects per
// request, transport error numbering and the idle timeout.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "Dispatch.h"
#include "HttpAsync.h"
#include "LoopbackServer.h"
#include "TestSupport.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;

// Sends requests through sendAsynchronous to loopback servers and records, for every result, what
// arrived and on which thread. The fixture binds its own event loop as the main queue, so a
// main-queue handler runs only while a test drives that loop, whereas background handlers run by
// themselves and are awaited by polling. Results gather in a mutex-guarded record whose count
// tells a test when the rest may be read. The record must outlive the transfer, because the
// handler holds a reference to it.
struct Delivery {
    std::mutex m;
    std::vector<HttpResult> results;
    std::vector<std::thread::id> threads;
    void add(HttpResult r) {
        std::lock_guard lock(m);
        results.push_back(std::move(r));
        threads.push_back(std::this_thread::get_id());
    }
    // Takes the lock, so it can be polled while a handler is adding. Code that already holds m
    // must not call it, since the mutex is not recursive.
    size_t count() {
        std::lock_guard lock(m);
        return results.size();
    }
};

class HttpAsync : public ::testing::Test {
  protected:
    // Binding comes before any request, so that main-queue handlers are delivered to loop_.
    void SetUp() override { previous_ = setMainQueue(&loop_); }
    // The observer goes first because its callbacks may refer to locals of the finished test. The
    // earlier main queue is bound again before loop_ is destroyed with the fixture.
    void TearDown() override {
        setHttpAsyncObserver({});
        server_.stop();
        setMainQueue(previous_);
    }
    std::string startServer() { return server_.start(); }
    // Captures the record by reference; each test waits for its count before the record leaves
    // scope.
    HttpResponseHandler into(Delivery& d) {
        return [&d](HttpResult r) { d.add(std::move(r)); };
    }
    static HttpRequest get(const std::string& url) {
        HttpRequest r;
        r.url = url;
        r.idleTimeout = 10s;
        return r;
    }

    EventLoopQueue loop_;
    test::LoopbackServer server_;

  private:
    MainQueue* previous_ = nullptr;
};

TEST_F(HttpAsync, MainQueueHandlerRunsOnTheLoopThreadLaterWithTheAnswer) {
    server_.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        // A status other than the usual 200 shows that the value in the result came from the
        // server.
        res.status = 202;
        res.set_content("hi there", "text/plain");
    });
    const std::string origin = startServer();
    Delivery d;
    sendAsynchronous(get(origin + "/hello"), {}, HandlerQueue::kMain, into(d));
    EXPECT_EQ(d.count(), 0u) << "the handler ran inside the call";

    // Until the loop runs, the handler cannot run, however long the transfer takes.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(d.count(), 0u) << "the handler ran off the main queue";
    ASSERT_TRUE(loop_.runUntil([&] { return d.count() == 1; }, 20s));

    EXPECT_EQ(d.threads[0], std::this_thread::get_id());
    ASSERT_TRUE(d.results[0].ok());
    EXPECT_EQ(d.results[0].response().status, 202);
    EXPECT_EQ(d.results[0].response().body, "hi there");
}

// Two background requests in flight at once: the server answers neither
// until both have arrived, so they can only finish if each has its own
// thread; neither handler runs on the main thread.
TEST_F(HttpAsync, EachBackgroundRequestHasAThreadOfItsOwn) {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    server_.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // wait_for releases the lock while it waits, which lets the second request in to raise the
        // count. If none comes within 10 s the predicate is still false and the body says "alone",
        // so the test fails instead of hanging.
        const bool both = cv.wait_for(lock, 10s, [&] { return arrived >= 2; });
        res.set_content(both ? "both" : "alone", "text/plain");
    });
    const std::string origin = startServer();
    Delivery d;
    sendAsynchronous(get(origin + "/slow"), {}, HandlerQueue::kNewBackground, into(d));
    sendAsynchronous(get(origin + "/slow"), {}, HandlerQueue::kNewBackground, into(d));
    ASSERT_TRUE(test::waitFor([&] { return d.count() == 2; }, 20s));

    // Locks the mutex directly, because results and threads are read here without count().
    std::lock_guard lock(d.m);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(d.results[i].ok());
        EXPECT_EQ(d.results[i].response().body, "both");
        EXPECT_NE(d.threads[i], std::this_thread::get_id());
    }
    EXPECT_NE(d.threads[0], d.threads[1]);
}

TEST_F(HttpAsync, RedirectsAreFollowedOrRefusedPerRequest) {
    server_.routes().Get("/from", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/to");
    });
    server_.routes().Get("/to", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("arrived", "text/plain");
    });
    const std::string origin = startServer();
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "followed" : "refused");
        Delivery d;
        HttpRequest request = get(origin + "/from");
        request.followRedirects = follow;
        sendAsynchronous(request, {}, HandlerQueue::kNewBackground, into(d));
        ASSERT_TRUE(test::waitFor([&] { return d.count() == 1; }, 20s));
        ASSERT_TRUE(d.results[0].ok());
        EXPECT_EQ(d.results[0].response().status, follow ? 200 : 302);
        // The 302 route sets no body, so a refused redirect must deliver an empty one.
        EXPECT_EQ(d.results[0].response().body, follow ? "arrived" : "");
    }
}

TEST_F(HttpAsync, TransportErrorsKeepTheUrlErrorNumbering) {
    const int port = test::unusedLoopbackPort();
    ASSERT_NE(port, 0);
    for (const HandlerQueue queue : {HandlerQueue::kMain, HandlerQueue::kNewBackground}) {
        Delivery d;
        sendAsynchronous(get("http://127.0.0.1:" + std::to_string(port) + "/"), {}, queue, into(d));
        // Driving the loop serves both rows: a main-queue handler needs it in order to run, and a
        // background handler is simply noticed when the condition is checked.
        ASSERT_TRUE(loop_.runUntil([&] { return d.count() == 1; }, 20s));
        ASSERT_FALSE(d.results[0].ok());
        EXPECT_EQ(d.results[0].error().domain, "NSURLErrorDomain");
        // In NSURLErrorDomain, -1004 means that the host could not be connected to.
        EXPECT_EQ(d.results[0].error().code, -1004);
    }
}

// A server that accepts the connection and never says a word: the idle
// timeout ends the transfer with "timed out" after about the idle time.
TEST_F(HttpAsync, IdleTimeoutEndsATransferAgainstASilentServer) {
    // The kernel accepts; nobody ever reads or answers.
    test::LoopbackServer silent(test::LoopbackServer::Raw{});
    constexpr auto kIdle = 700ms;
    HttpRequest request = get(silent.start() + "/");
    request.idleTimeout = kIdle;
    Delivery d;
    const auto begin = std::chrono::steady_clock::now();
    sendAsynchronous(request, {}, HandlerQueue::kNewBackground, into(d));
    const bool ended = test::waitFor([&] { return d.count() == 1; }, 20s);
    const auto elapsed = std::chrono::steady_clock::now() - begin;

    ASSERT_TRUE(ended) << "the transfer never ended";
    ASSERT_FALSE(d.results[0].ok());
    // In NSURLErrorDomain, -1001 is the timed-out error.
    EXPECT_EQ(d.results[0].error().code, -1001);
    EXPECT_GE(elapsed, kIdle - 100ms) << "ended before the idle time";
    // The bound of 5.7 s lies below the 10 s that get() sets, so a transfer that ignored the
    // shorter idle time would fail here.
    EXPECT_LT(elapsed, kIdle + 5s) << "the idle time was not what ended it";
}

TEST_F(HttpAsync, ObserverSeesTheRequestAndTheHandlerAroundItsRun) {
    server_.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("x", "text/plain");
    });
    const std::string origin = startServer();
    std::vector<std::string> events;
    std::mutex m;
    // The lock lets the callbacks and the handler add events from whatever thread they run on.
    auto note = [&](std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    };
    setHttpAsyncObserver({[&](const HttpRequest& r) { note("send " + r.url); },
                          [&] { note("handler begins"); }, [&] { note("handler returned"); }});
    Delivery d;
    sendAsynchronous(get(origin + "/x"), {}, HandlerQueue::kMain, [&](HttpResult r) {
        note("handler");
        d.add(std::move(r));
    });
    ASSERT_TRUE(loop_.runUntil([&] { return d.count() == 1; }, 20s));
    // The count reaches 1 inside the handler, before the observer's last callback. Draining lets
    // whatever the loop still holds finish before the events are compared.
    loop_.drain();
    std::lock_guard lock(m);
    EXPECT_EQ(events, (std::vector<std::string>{"send " + origin + "/x", "handler begins",
                                                "handler", "handler returned"}));
}

}  // namespace
}  // namespace tallyra
