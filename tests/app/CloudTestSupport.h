// Helpers for the cloud client tests: a plain event loop bound as the main
// queue, a capture of the diagnostic log, snapshots of the client's seven
// properties, and the loopback server that records what reaches it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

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
#include "LoopbackServer.h"
#include "TallyraManager.h"
#include "TestSupport.h"

namespace tallyra::test {

// RecordedRequest and LoopbackServer live in LoopbackServer.h.
// LogCapture and unusedLoopbackPort live in TestSupport.h.

// The seven properties of a client, to compare before and after a call.
struct Identity {
    std::optional<std::string> retailerSession, retailerKey, retailerId, retailerName, deviceId,
        deviceName, deviceSession;

    static Identity of(const app::TallyraManager& m) {
        return {m.retailerSession(), m.retailerKey(), m.retailerId(),   m.retailerName(),
                m.deviceId(),        m.deviceName(),  m.deviceSession()};
    }
    void applyTo(app::TallyraManager& m) const {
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

    std::shared_ptr<app::TallyraManager> clientFor(const std::string& origin) {
        Installation inst = installationUnder(dir_.path());
        inst.config.cloudApiOrigin = origin;
        return app::TallyraManager::create(inst);
    }

    // A completion that records into `outcome`.
    static app::CloudCompletion recordInto(std::shared_ptr<Outcome> outcome) {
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
