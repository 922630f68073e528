// Helpers for the cloud client tests: a cpp-httplib server on loopback that
// records what reaches it, a plain event loop bound as the main queue, a
// capture of the diagnostic log, and snapshots of the client's seven
// properties.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DiagnosticLog.h"
#include "Dispatch.h"
#include "HttpAsync.h"
#include "TallyraManager.h"
#include "TestSupport.h"

namespace tallyra::test {

// What one request looked like when it reached the server.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;  // path and query exactly as sent
    std::string body;
    httplib::Headers headers;
    httplib::Params params;  // the query, decoded by the server
    bool hasParam(const std::string& k) const { return params.count(k) != 0; }
    std::string param(const std::string& k) const {
        const auto it = params.find(k);
        return it == params.end() ? std::string() : it->second;
    }
    std::optional<std::string> header(const std::string& k) const {
        const auto it = headers.find(k);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// A cpp-httplib server on 127.0.0.1 and a port of its own, running on a
// thread of the test. Routes are added before start().
class LoopbackServer {
  public:
    LoopbackServer() {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            RecordedRequest r{req.method, req.path, req.target, req.body, req.headers, req.params};
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(r));
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& routes() { return server_; }

    void start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0) << "cannot bind a loopback port";
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        ASSERT_TRUE(waitFor([this] { return server_.is_running(); }, std::chrono::seconds(5)));
    }
    void stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t countTo(const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : requests_) n += r.path == path ? 1 : 0;
        return n;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

// LogCapture and unusedLoopbackPort live in TestSupport.h.

// The seven properties of a client, to compare before and after a call.
struct Identity {
    std::optional<std::string> retailerSession, retailerKey, retailerId, retailerName, deviceId,
        deviceName, deviceSession;

    static Identity of(const TallyraManager& m) {
        return {m.retailerSession(), m.retailerKey(), m.retailerId(),   m.retailerName(),
                m.deviceId(),        m.deviceName(),  m.deviceSession()};
    }
    void applyTo(TallyraManager& m) const {
        m.setRetailerSession(retailerSession);
        m.setRetailerKey(retailerKey);
        m.setRetailerId(retailerId);
        m.setRetailerName(retailerName);
        m.setDeviceId(deviceId);
        m.setDeviceName(deviceName);
        m.setDeviceSession(deviceSession);
    }
    friend bool operator==(const Identity&, const Identity&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Identity& i) {
        auto s = [](const std::optional<std::string>& v) {
            return v ? "\"" + *v + "\"" : std::string("(absent)");
        };
        return os << "{retailerSession=" << s(i.retailerSession)
                  << " retailerKey=" << s(i.retailerKey) << " retailerId=" << s(i.retailerId)
                  << " retailerName=" << s(i.retailerName) << " deviceId=" << s(i.deviceId)
                  << " deviceName=" << s(i.deviceName) << " deviceSession=" << s(i.deviceSession)
                  << "}";
    }
};

// What a completion received, and where it ran.
struct Outcome {
    int calls = 0;
    std::optional<json::Value> result;
    std::optional<Error> error;
    std::thread::id thread;
};

// Binds a plain event loop as the main queue (the test's own thread runs it)
// and puts the previous binding back afterwards; also removes any test
// observer of the asynchronous Http layer.
class CloudClientTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = setMainQueue(&loop_); }
    void TearDown() override {
        setHttpAsyncObserver({});
        setMainQueue(previous_);
    }

    std::shared_ptr<TallyraManager> clientFor(const std::string& origin) {
        Installation inst = installationUnder(dir_.path());
        inst.config.cloudApiOrigin = origin;
        return TallyraManager::create(inst);
    }

    // A completion that records into `outcome`.
    static CloudCompletion recordInto(std::shared_ptr<Outcome> outcome) {
        return [outcome](std::optional<json::Value> result, std::optional<Error> error) {
            ++outcome->calls;
            outcome->result = std::move(result);
            outcome->error = std::move(error);
            outcome->thread = std::this_thread::get_id();
        };
    }

    // Runs the main loop until the completion has run (at most `limit`), then
    // a little longer, so that a second invocation would be seen too.
    bool waitForCompletion(const std::shared_ptr<Outcome>& outcome,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const bool ran = loop_.runUntil([&] { return outcome->calls > 0; }, limit);
        loop_.runFor(std::chrono::milliseconds(50));
        return ran;
    }

    EventLoopQueue loop_;
    TempDir dir_;

  private:
    MainQueue* previous_ = nullptr;
};

inline json::Value parsed(const std::string& text) { return json::Value::parse(text); }

// An error, or the lack of one, for a failure message.
inline std::string describe(const std::optional<Error>& error) {
    if (!error) return "no error either";
    return error->domain + " " + std::to_string(error->code) + ": " + error->description;
}

}  // namespace tallyra::test
