// A cloud of the test's own for the window's flows: it answers the sign-in,
// the device creation and the connection as the service does, but each
// answer waits while the gate is closed, so that a test can act while an
// attempt runs.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "FlowTestSupport.h"
#include "LoopbackServer.h"

namespace tallyra::test {

inline constexpr char kGoodLogin[] =
    R"({"result":{"key":"k1","name":"Own Shop","retailer_id":"r1","session":"s1"}})";
inline constexpr char kGoodCreation[] =
    R"({"result":{"device_id":"d1","name":"Counter 1","session":"ds1"}})";
inline constexpr char kGoodConnection[] = R"({"result":{"name":"Counter 1","session":"ds2"}})";

// A cloud of the test's own whose answers wait while the gate is closed, so
// that the test can act while an attempt runs. The gate opens for good when
// the cloud goes, so that no answer is left waiting.
class GatedCloud {
  public:
    explicit GatedCloud(std::string login = kGoodLogin, std::string creation = kGoodCreation)
        : login_(std::move(login)), creation_(std::move(creation)) {
        auto answer = [this](const std::string& body) {
            return [this, body](const httplib::Request&, httplib::Response& res) {
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
                while (!open_ && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                res.set_content(body, "application/json");
            };
        };
        server_.routes().Get(kLoginPath, answer(login_));
        server_.routes().Post(kDevicesPath, answer(creation_));
        server_.routes().Post(kConnectPath, answer(kGoodConnection));
        server_.start();
    }
    ~GatedCloud() { open_ = true; }

    void close() { open_ = false; }
    void open() { open_ = true; }
    std::string origin() const { return server_.origin(); }
    std::size_t countTo(const std::string& path) const { return server_.countTo(path); }

  private:
    std::string login_, creation_;
    std::atomic<bool> open_{true};
    LoopbackServer server_;
};

}  // namespace tallyra::test
