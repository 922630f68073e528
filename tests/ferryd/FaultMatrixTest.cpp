// The fault matrix: the real ferryd of this build, one pass per row, against
// a real loopback service that misbehaves in one way per row, or against
// hostile content in its spool directory. Each row says how many receipts
// reached the service and how many spool entries remain; over all rows, no
// receipt may be deleted without an acceptance. Each row is checked and
// reported on its own: a row that goes wrong is named and the rows after it
// still run.
//
// The row of a service that goes silent waits out the upload's idle limit
// (30 s; the daemon has no way to shorten it), so its pass may take up to a
// minute.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "SandboxDaemon.h"
#include "UniqueFd.h"
#include "UploadServer.h"

namespace tallyra {
namespace {

using namespace std::chrono_literals;
using test::exitCode;
using test::kExitTimeout;

// What a raw loopback server does with each connection: reads one request,
// sends the start of an answer and resets the connection.
void answerAndReset(int fd, const std::atomic<bool>&) {
    test::readRequest(fd);
    const std::string start =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"resu";
    if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) {
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Where a row's uploads go.
enum class Service { kLoopback, kDown, kTls, kResetting };

struct Row {
    const char* label;
    Service service;
    // How the loopback service answers; nothing: it accepts.
    std::function<void(httplib::Response&)> answer;
    bool answerAccepts;  // the answer is an acceptance (an object without "error")
    // What the spool holds; nothing: one receipt, a.json.
    std::function<void()> spool;
    std::size_t reached;  // receipts that reached the service
    std::size_t remain;   // ".json" entries left in the spool
    std::string neverLogged = {};
    // How long the pass may take: the daemon's own upload idle limit is
    // 30 s, so a silent service holds one pass that long.
    std::chrono::seconds passLimit = std::chrono::seconds(10);
};

class SandboxFaultMatrix : public test::SandboxDaemonTest {
  protected:
    static void SetUpTestSuite() {
        certificates_ = new test::TempDir();
        // A certificate that ferryd has no reason to trust.
        made_ = test::makeSelfSignedCertificate(certificates_->file("cert.pem"),
                                                certificates_->file("key.pem"), "unknown",
                                                "IP:127.0.0.1");
    }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }

    void writeReceipt(const std::string& name, const std::string& receiptId) {
        writeReceiptFile(name, receiptId, test::sandboxReceipt(receiptId));
    }
    void writeReceiptFile(const std::string& name, const std::string& receiptId,
                          const std::string& content) {
        test::writeFile(spool(name), content);
        std::lock_guard lock(mutex_);
        written_[receiptId] = content;
    }

    // The contents of the regular ".json" files in the spool, and the
    // number of ".json" entries of any kind.
    std::pair<std::set<std::string>, std::size_t> spoolContent() const {
        std::set<std::string> contents;
        std::size_t entries = 0;
        const UniqueDir d(::opendir(installation_.paths.spoolDirectory.c_str()));
        while (const dirent* e = d.valid() ? ::readdir(d.get()) : nullptr) {
            const std::string name = e->d_name;
            if (!name.ends_with(".json")) continue;
            ++entries;
            struct stat st {};
            if (::lstat(spool(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size > (1 << 20)) {
                continue;
            }
            contents.insert(test::readFile(spool(name)));
        }
        return {contents, entries};
    }

    // Receipt IDs of the uploads that the service accepted.
    std::string fileNameOf(const test::RecordedRequest& upload) const {
        const auto body = json::parse(upload.body);
        if (!body || !body->contains("FileName") || !(*body)["FileName"].is_string()) return "?";
        return (*body)["FileName"].get<std::string>();
    }

    static inline test::TempDir* certificates_ = nullptr;
    static inline bool made_ = false;

    std::mutex mutex_;
    std::map<std::string, std::string> written_;  // receipts put into the spool, by ID
    std::set<std::string> accepted_;              // receipts whose upload the service accepted
    std::set<std::string> removedByTest_;         // receipts that the test itself removed
};

std::string acceptance() { return R"({"result":"stored"})"; }

TEST_F(SandboxFaultMatrix, NoReceiptIsDeletedWithoutAnAcceptance) {
    ASSERT_TRUE(made_) << "the openssl tool could not make the test certificate";
    test::UploadServer loopback;
    test::LoopbackServer resetting(test::LoopbackServer::Raw{answerAndReset});
    resetting.start();
    test::LoopbackServer tls(
        test::LoopbackServer::Tls{certificates_->file("cert.pem"), certificates_->file("key.pem")});
    tls.routes().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(acceptance(), "application/json");
    });
    tls.start();

    // Called by the service while it holds an upload (before it answers).
    std::function<void(const std::string&)> duringUpload;

    const std::string outsideReceipt = logs_.file("outside-receipt.json");
    const std::string outsideSecret = logs_.file("outside-secret.json");
    // Set once a row is over: a service that has not answered yet lets go.
    std::atomic<bool> rowOver{false};
    auto answerWith = [](int status, const std::string& body) {
        return [status, body](httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        };
    };
    const std::vector<Row> rows = {
        {"the service accepts", Service::kLoopback, nullptr, true, nullptr, 1, 0},
        {"nothing listens", Service::kDown, nullptr, false, nullptr, 0, 1},
        {"the service refuses", Service::kLoopback,
         answerWith(200, R"({"error":{"code":7,"message":"unknown session"}})"), false, nullptr, 1,
         1},
        {"TLS with an unknown certificate", Service::kTls, nullptr, false, nullptr, 0, 1},
        {"the service says nothing for longer than the idle limit",
         Service::kLoopback,
         [&](httplib::Response& res) {
             for (int i = 0; i < 400 && !rowOver; ++i) std::this_thread::sleep_for(100ms);
             res.set_content(acceptance(), "application/json");
         },
         false,
         nullptr,
         1,
         1,
         {},
         std::chrono::seconds(60)},
        {"3xx to an accepting page", Service::kLoopback,
         [](httplib::Response& res) { res.set_redirect("/accepted", 302); }, false, nullptr, 1, 1},
        {"5xx with HTML", Service::kLoopback,
         answerWith(503, "<html><body>Service Unavailable</body></html>"), false, nullptr, 1, 1},
        {"empty body", Service::kLoopback, answerWith(200, ""), false, nullptr, 1, 1},
        {"error null", Service::kLoopback, answerWith(200, R"({"error":null})"), false, nullptr, 1,
         1},
        {"truncated JSON", Service::kLoopback, answerWith(200, R"({"result":"sto)"), false, nullptr,
         1, 1},
        {"connection reset in the answer", Service::kResetting, nullptr, false, nullptr, 1, 1},
        {"bytes after the JSON", Service::kLoopback, answerWith(200, acceptance() + " trailing"),
         false, nullptr, 1, 1},
        {"an error after a NUL byte", Service::kLoopback,
         answerWith(200, acceptance() + std::string(1, '\0') + R"({"error":1})"), false, nullptr, 1,
         1},
        {"answer of 2 MiB", Service::kLoopback,
         answerWith(200, R"({"result":"stored","padding":")" + std::string(2 << 20, 'A') + "\"}"),
         false, nullptr, 1, 1},
        {"link to a receipt outside the spool", Service::kLoopback, nullptr, true,
         [&] {
             test::writeFile(outsideReceipt, test::sandboxReceipt("outside-1"));
             ASSERT_EQ(::symlink(outsideReceipt.c_str(), spool("x.json").c_str()), 0);
         },
         0, 1},
        {"link to a JSON file outside the spool", Service::kLoopback, nullptr, true,
         [&] {
             test::writeFile(outsideSecret, R"({"outside-secret-name":1})");
             ASSERT_EQ(::symlink(outsideSecret.c_str(), spool("x.json").c_str()), 0);
         },
         0, 1, "outside-secret-name"},
        {"FIFO named x.json", Service::kLoopback, nullptr, true,
         [&] { ::mkfifo(spool("x.json").c_str(), 0600); }, 0, 1},
        {"sparse x.json of 1 GiB", Service::kLoopback, nullptr, true,
         [&] {
             test::writeFile(spool("x.json"), "");
             EXPECT_EQ(::truncate(spool("x.json").c_str(), off_t{1} << 30), 0);
         },
         0, 1},
        {"a new receipt renamed over the name during the upload", Service::kLoopback, nullptr, true,
         [&] {
             writeReceipt("a.json", "old");
             duringUpload = [&](const std::string&) {
                 test::writeFile(spool("a.tmp"), test::sandboxReceipt("new"));
                 ::rename(spool("a.tmp").c_str(), spool("a.json").c_str());
                 std::lock_guard lock(mutex_);
                 written_["new"] = test::sandboxReceipt("new");
                 duringUpload = nullptr;
             };
         },
         1, 1},
        {"a file that vanished before it was read", Service::kLoopback, nullptr, true,
         [&] {
             writeReceipt("a.json", "a-1");
             writeReceipt("b.json", "b-1");
             duringUpload = [&](const std::string& sent) {
                 const std::string other = sent == "a-1" ? "b" : "a";
                 ::unlink(spool(other + ".json").c_str());
                 std::lock_guard lock(mutex_);
                 removedByTest_.insert(other + "-1");
                 duringUpload = nullptr;
             };
         },
         1, 0},
        {"non-ASCII content", Service::kLoopback, nullptr, true,
         [&] {
             writeReceiptFile("x.json", "x-1",
                              "{\"Q1\":{\"content\":\"caf\xC3\xA9\",\"receipt_id\":\"x-1\"}}");
         },
         0, 1},
        {"JSON nested too deep", Service::kLoopback, nullptr, true,
         [&] {
             writeReceiptFile("x.json", "x-1",
                              "{\"Q1\":{\"receipt_id\":\"x-1\",\"content\":" +
                                  std::string(100000, '[') + std::string(100000, ']') + "}}");
         },
         0, 1},
        {"bytes after the receipt", Service::kLoopback, nullptr, true,
         [&] {
             writeReceiptFile(
                 "x.json", "x-1",
                 test::sandboxReceipt("x-1") + std::string(1, '\0') + test::sandboxReceipt("x-2"));
         },
         0, 1},
    };

    std::size_t deletedWithoutAcceptance = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        resetSpool();
        {
            std::lock_guard lock(mutex_);
            written_.clear();
            accepted_.clear();
            removedByTest_.clear();
        }
        duringUpload = nullptr;
        rowOver = false;
        if (row.spool) {
            row.spool();
        } else {
            writeReceipt("a.json", "a-1");
        }
        loopback.setResponder([&](const test::RecordedRequest& upload, httplib::Response& res) {
            const std::string sent = fileNameOf(upload);
            if (duringUpload) duringUpload(sent);
            if (row.answer) {
                row.answer(res);
            } else {
                res.set_content(acceptance(), "application/json");
            }
            if (row.answerAccepts && upload.method == "POST") {
                std::lock_guard lock(mutex_);
                accepted_.insert(sent);
            }
        });
        std::size_t before = 0;
        switch (row.service) {
            case Service::kLoopback:
                setDeviceOrigin(loopback.origin());
                before = loopback.count();
                break;
            case Service::kDown:
                setDeviceOrigin("http://127.0.0.1:" + std::to_string(test::unusedLoopbackPort()));
                break;
            case Service::kTls:
                setDeviceOrigin(tls.origin());
                before = tls.count();
                break;
            case Service::kResetting:
                setDeviceOrigin(resetting.origin());
                before = resetting.count();
                break;
        }

        test::ChildProcess daemon = startFerryd();
        if (!waitUntilIdle(daemon)) {
            ADD_FAILURE() << "ferryd did not start up\n" << errors();
            continue;
        }
        if (post() != kNotifyStatusOK) {
            ADD_FAILURE() << "the notification was not posted";
            continue;
        }
        // The pass has listed the spool, and then ended.
        EXPECT_TRUE(test::waitFor([&] { return errors().find("] [") != std::string::npos; }))
            << errors();
        EXPECT_TRUE(waitUntilIdle(daemon, row.passLimit)) << errors();
        rowOver = true;
        ::kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(exitCode(daemon.wait(kExitTimeout)), 0) << "the daemon did not live on\n"
                                                          << errors();

        std::size_t reached = 0;
        switch (row.service) {
            case Service::kLoopback:
                reached = loopback.count() - before;
                break;
            case Service::kDown:
                break;
            case Service::kTls:
                reached = tls.count() - before;
                break;
            case Service::kResetting:
                reached = resetting.count() - before;
                break;
        }
        const auto [remaining, entries] = spoolContent();
        EXPECT_EQ(reached, row.reached) << errors();
        EXPECT_EQ(entries, row.remain) << errors();
        if (!row.neverLogged.empty()) {
            EXPECT_THAT(errors(), ::testing::Not(::testing::HasSubstr(row.neverLogged)));
        }
        // Each row's daemon writes a standard error of its own.
        test::expectNoSecretInOutput("ferryd", errors());
        std::lock_guard lock(mutex_);
        for (const auto& [id, content] : written_) {
            if (remaining.count(content) || accepted_.count(id) || removedByTest_.count(id))
                continue;
            ADD_FAILURE() << "receipt " << id << " was deleted without an acceptance";
            ++deletedWithoutAcceptance;
        }
    }
    EXPECT_EQ(deletedWithoutAcceptance, 0u);
    EXPECT_EQ(test::readFile(outsideReceipt), test::sandboxReceipt("outside-1"));
    EXPECT_TRUE(test::fileExists(outsideSecret));
}

}  // namespace
}  // namespace tallyra
